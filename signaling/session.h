#pragma once

// What the Host needs of a remote session, and what a session needs of its
// Host. The WebRTC session implements Session and SessionFactory; tests use
// tests/support/fake_session.h.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/error.h"
#include "shell/util.h"
#include "signaling/protocol.h"

namespace qel {

class UI;
class Session;

// The session's file transfer engine, as far as the Host drives it.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Sends one file; returns when it finished, failed or was cancelled.
  // Called on a worker thread of the window, never on the UI thread.
  virtual void Send(const std::string& path) = 0;
  // dir "in" names an incoming transfer, anything else an outgoing one.
  virtual void Cancel(const std::string& dir, uint32_t id) = 0;
};

// One authenticated viewer's session. Shared between the Host and the
// session's own tasks; every operation may be called from any thread.
class Session {
 public:
  virtual ~Session() = default;

  virtual std::string sid() const = 0;
  // When the session was made; the Host's take-over rule compares it with
  // its own clock (steady_clock).
  virtual std::chrono::steady_clock::time_point created() const = 0;
  // The peer connection's state is "connected".
  virtual bool connected() = 0;
  // Ends the session once (later calls do nothing). notify: tell the viewer
  // and the server with "bye". Calls SessionHost::sessionEnded exactly once,
  // before returning when this call is the one that ended it.
  virtual void end(const std::string& reason, bool notify) = 0;
  // The viewer's description or candidate ("data" of a server "signal").
  virtual void onSignal(const json& data) = 0;
  // A message on the control channel; false when it could not be sent.
  virtual bool send(const json& msg) = 0;
  // The local user takes mouse and keyboard back.
  virtual void userUnblocked() = 0;
  virtual FileOps& fx() = 0;
};

// What a session uses of its Host. The Host outlives its sessions.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // Sends a message to the signaling server ("signal", "path", "bye").
  // False while the connection is down. Any thread.
  virtual bool SendSignal(const json& msg) = 0;
  virtual UI& ui() = 0;
  // The session has ended; called once per session, on whatever thread
  // ended it, never with the session's own lock held.
  virtual void sessionEnded(Session& s, const std::string& reason) = 0;
};

// Makes a session for an accepted viewer. Runs on the signaling thread
// inside the handling of "auth"; on success the offer has already gone out.
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual Result<std::shared_ptr<Session>> newSession(SessionHost& host, const std::string& sid,
                                                      const std::string& peer,
                                                      const std::vector<IceServer>& ice) = 0;
};

}  // namespace qel
