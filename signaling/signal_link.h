#pragma once

#include <functional>

#include "shell/util.h"

namespace qel {

// The host's connection to the signaling server as the Host sees it: one
// address, kept up for the whole run. `Signal` is the real one; tests use
// tests/support/fake_signal.h.
class SignalLink {
 public:
  // All three run on the signaling thread (the one inside Run), one at a
  // time, in the order things happened.
  struct Handlers {
    std::function<void()> onOpen;            // a connection was established
    std::function<void(const json&)> onMsg;  // one message object
    std::function<void()> onClose;           // an attempt failed or a connection ended
  };

  virtual ~SignalLink() = default;

  // Set once, before Run.
  virtual void SetHandlers(Handlers h) = 0;
  // The connection loop; blocks the calling thread until Stop.
  virtual void Run() = 0;
  // Writes msg as one text message. False while disconnected; nothing is
  // queued for a later connection. Any thread.
  virtual bool Send(const json& msg) = 0;
  // Stops for good: closes the connection, Run returns. Any thread.
  virtual void Stop() = 0;
  virtual bool isStopped() const = 0;
  // A connection is held (handshake done, read loop not yet ended).
  virtual bool Connected() const = 0;
};

}  // namespace qel
