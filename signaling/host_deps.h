#pragma once

// The pieces the Host drives but does not own the making of. The main
// sequence fills HostDeps; a piece it leaves empty is replaced by one that
// says in the log that the feature is missing from this build (see
// unavailable.h), never by a silent stand-in.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "shell/task.h"

#include "signaling/session.h"
#include "signaling/signal_link.h"

namespace qel {

class FilePicker;

// What the Host needs of the shared input dispatcher. The real dispatcher
// implements it, and the session factory is given the same object for the
// sessions' input events.
class InputReleaser {
 public:
  virtual ~InputReleaser() = default;
  // Lets go of every key and button still held down. Any thread.
  virtual void ReleaseAll() = 0;
};

// Lets the update machinery ask whether a session is running. Also true
// while one viewer takes over from another, between the end of the old
// session and the recording of the new one: no update may start then.
class SessionGate {
 public:
  virtual ~SessionGate() = default;
  virtual bool sessionBusy() = 0;
};

// The update hooks the Host calls. Update state lives in the implementation.
class Updater {
 public:
  virtual ~Updater() = default;
  // The periodic check; runs on the update thread that Start creates, until
  // stop is requested.
  virtual void updateLoop(std::stop_token stop, SessionGate& gate) = 0;
  // Starts an automatic attempt when allowed; called after a session ended
  // (on the thread that ended it).
  virtual void autoUpdate(SessionGate& gate) = 0;
  // The user's "install" and "stop", each on a task of the window's.
  virtual void InstallUpdate(SessionGate& gate) = 0;
  virtual void StopUpdate() = 0;
};

struct HostDeps {
  std::shared_ptr<SessionFactory> sessions;
  std::shared_ptr<InputReleaser> input;
  std::shared_ptr<Updater> updater;
  // The native multi-file dialog, owned by the window, which outlives the
  // Host; null means none in this build.
  FilePicker* picker = nullptr;
  // Keeps the display awake while a session runs (on) or lets it sleep.
  std::function<void(bool on)> keepAwake;

  // Seams for tests. Empty means the product's behaviour.
  // Makes the signaling connection for an address (default: Signal).
  std::function<std::unique_ptr<SignalLink>(const std::string& url)> makeSignal;
  // Picks the first password (default: the handoff password, else a random one).
  std::function<std::string()> firstPassword;
  // The clock of challenge ages, the take-over rule and the login guard
  // (default: SystemClock()); must outlive the Host.
  const Clock* clock = nullptr;
};

}  // namespace qel
