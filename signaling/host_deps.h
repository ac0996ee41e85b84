#pragma once

// The pieces the Host drives but does not own the making of. The main
// sequence fills HostDeps; a piece it leaves empty is replaced by one that
// says in the log that the feature is missing from this build (see
// unavailable.h), never by a silent stand-in.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "input/input_releaser.h"
#include "shell/task.h"
#include "signaling/session.h"
#include "signaling/signal_link.h"
#include "ui/file_picker.h"

namespace qel {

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
  // Starts the periodic check and returns: its waits and rounds are delayed
  // tasks on seq (the update sequence, whose clock times them), so they end
  // when the Host stops seq at its end, which cancels what is scheduled and
  // waits for a round in progress (a round must therefore bound its own
  // network time). Called once, from Host::Start.
  virtual void updateLoop(Sequence& seq, SessionGate& gate) = 0;
  // Starts an automatic attempt when allowed; called after a session ended
  // (on the thread that ended it).
  virtual void autoUpdate(SessionGate& gate) = 0;
  // The user's "install" and "stop", each on a task of the window's.
  virtual void InstallUpdate(SessionGate& gate) = 0;
  virtual void StopUpdate() = 0;
  // Cancels an attempt under way and starts no other: the Host is closing.
  // Called by the Host before it stops the update sequence, so that a
  // download in progress does not hold up its end.
  virtual void Close() {}
};

// Keeps the display awake while a session runs (on) or lets it sleep (off).
// Returns at once; called on whatever thread starts or ends a session.
using KeepAwake = std::function<void(bool on)>;

// Shared pieces are shared with the composition root, which may keep using
// them (the session factory gets the same input dispatcher).
struct HostDeps {
  std::shared_ptr<SessionFactory> sessions;
  std::shared_ptr<InputReleaser> input;
  std::shared_ptr<Updater> updater;
  // The native multi-file dialog; null means none in this build.
  std::shared_ptr<FilePicker> picker;
  KeepAwake keepAwake;

  // Seams for tests. Empty means the product's behaviour.
  // Makes the signaling connection for an address (default: Signal).
  std::function<std::unique_ptr<SignalLink>(const std::string& url)> makeSignal;
  // Picks the first password (default: the handoff password, else a random one).
  std::function<std::string()> firstPassword;
  // The clock of challenge ages, the take-over rule and the login guard
  // (default: SystemClock()); must outlive the Host.
  const Clock* clock = nullptr;
  // The sequence the update schedule runs on (default: a "qel-update"
  // thread of the Host's own); must outlive the Host.
  Sequence* updateSequence = nullptr;
};

}  // namespace qel
