#pragma once

// A small signaling server for tests and local runs, not part of the host.
// It listens on loopback only, assigns nine-digit device IDs, remembers a
// device by its secret for as long as it runs, and relays one viewer's
// messages to and from the host it asked for, keyed by the session id it
// hands out.
//
// Host side (what the product speaks):
//   -> {"t":"hello-host","deviceId","deviceSecret",...}
//   <- {"t":"registered","id":"123456789"}
//   A second host with the same secret takes the ID over; the first one gets
//   {"t":"error","code":"replaced"}.
//
// Viewer side (ours to choose, kept small):
//   -> {"t":"connect","id":"123456789","name":"Ayşe","tech":"t-17"}
//   <- {"t":"session","sid":"<16 hex>"}, or {"t":"error","code":"offline"}
//   The host then receives "incoming" for that sid. After that the viewer
//   sends "auth", "signal" and "bye" with the sid and receives the host's
//   "challenge", "auth-result", "signal", "path" and "bye" unchanged.
//   A viewer that disconnects becomes "bye" "peer-disconnected" to the host;
//   a host that disconnects becomes "bye" "host-offline" to its viewers.
//
// Both sides: {"t":"ping"} is answered with {"t":"pong"}. Every connection
// uses the path "/ws".

#include <cstdint>
#include <memory>
#include <string>

#include "shell/error.h"

namespace qel {

class SignalServer {
 public:
  // Starts listening on 127.0.0.1:port (0: a free port) on a thread of its
  // own. verbose: log registrations and sessions.
  static Result<std::unique_ptr<SignalServer>> start(uint16_t port = 0, bool verbose = false);
  // Stops listening, closes every connection and joins the thread.
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>/ws"
  std::string url() const;

  struct Impl;

 private:
  explicit SignalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel
