#pragma once

// The session record behind RtcSessionFactory: one viewer, one peer
// connection. Its definitions are split by concern:
//   session.cpp      construction, the offer and the exchange of
//                    descriptions and candidates;
//   lifecycle.cpp    the control channel's opening, the lock on local
//                    input, the connection's states with the grace period,
//                    the path report, the input log and the single end;
//   ctl_actions.cpp  what each control message from the viewer does.
// The wire format of "ctl" is control_channel.h; the screens are screen_set.h.
//
// Threads. The peer connection's handlers (channel open, close and
// messages, local candidates, state changes) run on the connection's event
// thread. Timers (grace, path report, input log, delayed close) run on the
// session's own sequence. Clipboard calls that may block run on the shared
// blocking pool. The lock's unlock callback (userUnblocked after three local
// Escapes) runs on the lock's own sequence. The Session operations run on
// whatever thread calls them.
// mu_ guards the fields marked so and is never held while calling out.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clip.h"
#include "files/files.h"
#include "session/control_channel.h"
#include "session/screen_set.h"
#include "session/session.h"
#include "shell/task.h"

namespace qel {

// A desktop that asks the person at the computer before it opens: whether
// it is asking, and what the viewer and the person are told meanwhile.
struct DesktopWait {
  bool pending = false;
  std::string viewerText;
  std::string localText;
};

class RtcSession final : public Session,
                         public CtlHandler,
                         public std::enable_shared_from_this<RtcSession> {
 public:
  // `seq` runs the session's timers; `lastTask` (may be empty) runs on it in
  // the delayed close, the last task the session gives it.
  // `desktop` is what SessionDeps::openDesktop made (null when it was not
  // asked for or failed); desktopOk false: it failed, and the session goes
  // on without picture or remote input. `wait`: the desktop asks the person
  // first; `screens` is empty until desktopAnswered.
  RtcSession(SessionHost& host, std::string sid, std::string peer, SessionDeps deps,
             std::shared_ptr<PeerConnection> pc, std::vector<Screen> screens,
             std::shared_ptr<void> desktop, bool desktopOk, DesktopWait wait,
             std::shared_ptr<Sequence> seq, std::weak_ptr<BlockingPool> blocking,
             std::function<void()> lastTask);
  ~RtcSession() override;

  // Adds the track and the channels, registers the handlers and sends the
  // offer. On an error the caller closes the connection.
  Result<void> Build();
  // After a failed Build: the session was never the Host's, so nothing the
  // connection still reports (its close included) ends it towards the Host.
  void Discard();

  // Session
  std::string sid() const override { return sid_; }
  std::chrono::steady_clock::time_point created() const override { return created_; }
  bool connected() override { return pc_->State() == PeerState::Connected; }
  void end(const std::string& reason, bool notify) override;
  void onSignal(const json& data) override;
  bool send(const json& msg) override;
  void userUnblocked() override;

  // The desktop ended the session's hold by itself (the compositor went
  // away): logged, and the session ends. The session's sequence.
  void desktopLost();
  // The person answered the desktop's permission dialog (or did not in
  // time): granted (empty reason) lists the screens and, once the control
  // channel is open, greets the viewer again and starts the picture;
  // anything else ends the session with the reason. The session's sequence.
  void desktopAnswered(const std::string& reason, const std::string& text);
  FileOps& fx() override { return *fx_; }

  // CtlHandler: the connection's event thread.
  void Handle(const CtlInput& m) override;
  void Handle(const CtlBye& m) override;
  void Handle(const CtlChat& m) override;
  void Handle(const CtlClip& m) override;
  void Handle(const CtlClipMode& m) override;
  void Handle(const CtlSelectScreen& m) override;
  void Handle(const CtlRefreshScreens& m) override;
  void Handle(const CtlQuality& m) override;
  void Handle(const CtlRelease& m) override;
  void Handle(const CtlBlockLocal& m) override;

 private:
  // The connection's event thread.
  void onCtlOpen();
  // "hello" with the desktop's state, then the picture, the clipboard and
  // the input log: at the channel's opening, or at the desktop's answer
  // when it came later.
  void greet();
  void onState(PeerState s);
  void onLocalCandidate(const IceCandidate& c);
  void sendCandidate(const IceCandidate& c);
  void startClip();
  void followClipMode(ClipSync& clip);  // the blocking pool
  void startInputLog();
  void startLinkReport();

  // The lock on local input for this session, from any thread: switches it
  // and shows the outcome in the window; the error when it could not lock.
  // A lock switched on after the session ended is lifted at once.
  Result<void> setBlock(bool on);
  bool isBlocked();

  // The session's sequence.
  void reportPath();
  void logInput();
  void reportLink();

  // Runs `task` with the session after `delay` on the session's sequence,
  // unless the session is gone by then.
  TaskHandle later(std::chrono::milliseconds delay, void (RtcSession::*task)());
  std::shared_ptr<ClipSync> clip();

  SessionHost& h_;
  const std::string sid_;
  const std::string peer_;
  const SessionDeps deps_;
  const std::chrono::steady_clock::time_point created_;
  const std::shared_ptr<PeerConnection> pc_;
  const std::shared_ptr<Sequence> seq_;
  // Weak: a task of the pool may drop the last reference to the session,
  // and the pool must never be destroyed by one of its own threads.
  const std::weak_ptr<BlockingPool> blocking_;
  const std::function<void()> lastTask_;
  const bool desktopOk_;
  ScreenSet screens_;

  // Set by Build(), before any handler runs.
  std::shared_ptr<H264Track> track_;
  std::shared_ptr<DataChannel> file_;
  std::unique_ptr<ControlChannel> ctl_;
  std::unique_ptr<VideoPipe> video_;
  std::shared_ptr<FileXfer> fx_;

  std::mutex mu_;
  std::shared_ptr<ClipSync> clip_;  // guarded by mu_; from the control channel's opening
  // The desktop's hold for this session, released at the end (or with the
  // record, after the video thread, when the session never ended).
  std::shared_ptr<void> desktop_;  // guarded by mu_
  DesktopWait wait_;               // guarded by mu_; pending until the answer
  bool ctlOpen_ = false;           // guarded by mu_
  bool greeted_ = false;           // guarded by mu_; the picture started
  json lockError_;                 // guarded by mu_; the opening's lock outcome
  // What the viewer sent before the synchroniser existed: its last
  // "clip-mode" (counted, so that a start racing with a change applies the
  // newer one) and its newest "clip".
  bool clipOn_ = true;                     // guarded by mu_
  uint64_t clipModeGen_ = 0;               // guarded by mu_
  std::shared_ptr<const json> clipEarly_;  // guarded by mu_
  std::vector<IceCandidate> cands_;        // guarded by mu_
  bool remoteSet_ = false;                 // guarded by mu_
  std::vector<IceCandidate> localCands_;   // guarded by mu_; before the offer left
  bool offerSent_ = false;                 // guarded by mu_
  bool ended_ = false;                     // guarded by mu_
  // The end under way: the thread running it, and whether it finished (a
  // second end from another thread waits for it on endDone_).
  std::thread::id endThread_;  // guarded by mu_
  bool endFinished_ = false;   // guarded by mu_
  std::condition_variable endDone_;
  TaskHandle dcTimer_;                 // guarded by mu_
  std::vector<TaskHandle> pathTasks_;  // guarded by mu_
  TaskHandle inputLog_;                // guarded by mu_
  TaskHandle linkTimer_;               // guarded by mu_
  json lastLink_;                      // guarded by mu_; the last "link" sent
  int linkQuiet_ = 0;                  // guarded by mu_; ticks since it was sent
  uint64_t inputSeen_ = 0;             // guarded by mu_; the count at the last log line
  bool blocked_ = false;               // guarded by mu_; this session locked local input
};

}  // namespace qel
