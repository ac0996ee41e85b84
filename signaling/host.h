#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/settings.h"
#include "signaling/host_deps.h"
#include "signaling/login_guard.h"
#include "ui/host_actions.h"

namespace qel {

class UI;

// The signaling address: $QEL_SERVER when non-empty, else the configured
// one (useHostConfig), else the default.
std::string serverURL();
// The default for code that runs without a loaded configuration (tests); a
// reserved name that resolves nowhere. The program itself refuses to start
// without a configured server (loadHostConfig).
inline constexpr const char* kDefaultServerURL = "wss://signal.temrik.example/ws";

// The central controller: registers with the signaling server, challenges
// and authenticates viewers, owns the one current session and carries out the
// user's actions from the window.
//
// Threads:
// - onOpen/onMessage/onClose run on the signaling thread (started by Start),
//   one at a time, so decisions about viewers are serial.
// - The HostActions run on the window's thread (NewPassword, Disconnect,
//   SendChat, CancelTransfer, HasSession) or on worker tasks of the window's
//   (SendFiles, Unblock, InstallUpdate, StopUpdate).
// - sessionEnded runs on whatever thread ended the session.
// mu_ guards only the fields marked so and is never held while calling out.
//
//   Host host(loadSettings(argc, argv), webui, std::move(deps));
//   host.Start();
//   ... window loop ...
//   host.Disconnect();
class Host : public HostActions, public SessionHost, public SessionGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // How long an unanswered challenge is kept, and how long a session that
  // is not connected protects itself from being taken over.
  static constexpr std::chrono::seconds kChallengeLife{60};
  // Unanswered challenges kept at most; beyond it the oldest goes first.
  static constexpr size_t kMaxPending = 4096;
  static constexpr std::chrono::seconds kTakeOverAfter{20};

  // Picks the password (the handoff password, else a random one) and makes
  // the signaling connection for serverURL(). ui must outlive the
  // Host. Missing deps are filled by fillUnavailable.
  Host(Settings settings, UI& ui, HostDeps deps);
  // Stops signaling and the update loop and joins their threads; a session
  // still running is ended with "host-closed" (sessions must not outlive
  // their Host), and a session ending on another thread meanwhile is waited
  // for until it has told the Host (sessionEnded returned).
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Shows ID, password and "connecting", then starts the signaling and
  // update threads. Once.
  void Start();

  // The Signal's callbacks (signaling thread).
  void onOpen();
  void onMessage(const json& msg);
  void onClose();

  // Whether a viewer with this technician identifier may connect now.
  bool canReplace(const std::string& tech);
  std::shared_ptr<Session> currentSession();
  std::string password();

  // HostActions.
  void NewPassword() override;
  void Disconnect() override;
  void SendChat(const std::string& text) override;
  void SendFiles() override;
  void CancelTransfer(const std::string& dir, uint32_t id) override;
  void Unblock() override;
  void InstallUpdate() override;
  void StopUpdate() override;
  bool HasSession() override;

  // SessionHost.
  bool SendSignal(const json& msg) override;
  UI& ui() override { return ui_; }
  void sessionEnded(Session& s, const std::string& reason) override;

  // SessionGate: a session is current, or one viewer is taking over from
  // another.
  bool sessionBusy() override;

  // The signaling connection (for tests and diagnostics).
  SignalLink& signal() { return *sig_; }
  // The device ID as last registered (signaling thread).
  const std::string& id() const { return id_; }

 private:
  // Challenges by issue time, oldest first, so that the purge at each
  // "incoming" touches only what it removes.
  using ByTime = std::multimap<TimePoint, std::string>;
  struct PendingAuth {
    std::string nonce;
    std::string from;  // display name
    std::string tech;
    TimePoint t;
    ByTime::iterator byTime;  // its entry in pendingByTime_
  };

  void onRegistered(const json& msg);
  void onIncoming(const json& msg);
  void onAuth(const json& msg);
  void onSignal(const json& msg);
  void onBye(const json& msg);
  void onError(const json& msg);
  void dropPendingLocked(std::map<std::string, PendingAuth>::iterator it);
  TimePoint now() const;

  Settings settings_;  // signaling thread once Start ran
  UI& ui_;
  HostDeps deps_;
  std::unique_ptr<SignalLink> sig_;
  std::string id_;  // signaling thread once Start ran

  std::mutex mu_;
  std::string password_;                        // guarded by mu_
  std::map<std::string, PendingAuth> pending_;  // guarded by mu_
  ByTime pendingByTime_;                        // guarded by mu_; the same challenges
  std::shared_ptr<Session> session_;            // guarded by mu_
  std::string sessionTech_;                     // guarded by mu_; tech of session_
  bool takingOver_ = false;                     // guarded by mu_
  const Session* endedEarly_ = nullptr;         // guarded by mu_; ended while taking over
  bool closing_ = false;                        // guarded by mu_; destructor running
  int endsRunning_ = 0;                         // guarded by mu_; sessionEnded calls under way
  std::condition_variable endsDone_;            // with mu_: an end reported, a call done
  LoginGuard guard_;                            // guarded by mu_

  std::jthread sigThread_;
  // The update schedule's own sequence, unless deps_ names one.
  std::unique_ptr<ThreadSequence> updSeq_;
};

}  // namespace qel
