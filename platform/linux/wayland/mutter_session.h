#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/error.h"
#include "shell/geometry.h"

namespace qel::wayland {

class MutterDesktop;

// One screencast stream of a session: its object path on the bus, the
// PipeWire node that carries its frames, and the monitor's rectangle in
// the desktop's global coordinates.
struct MutterStream {
  std::string objectPath;
  uint32_t node = 0;
  Rect bounds;
};

// One remote-desktop session of the compositor (with its screencast
// session), made by MutterDesktop::OpenSession for one viewer session.
// Pointer motion is given relative to the stream recorded last. Thread-safe:
// any thread may call any member (none on `qel-mutter` that blocks: Record,
// Stop and the destructor wait for the compositor).
class MutterSession {
 public:
  ~MutterSession();  // Stop()
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // Stops the remote-desktop session (which ends its screencast streams),
  // so nothing of it is left in the compositor. Idempotent.
  void Stop();

  // True once Stop ran, the compositor closed the session (its Closed
  // signal) or the compositor left the bus.
  bool Closed() const;

  // Called once on `qel-mutter` when the compositor closes the session or
  // leaves the bus (not on Stop). Set it before it can fire; it must not
  // block.
  void SetClosedHandler(std::function<void()> handler);

  // Records the monitor with the given connector, cursor embedded in the
  // frames, starts the stream and waits up to `timeout` for its PipeWire
  // node. Replaces the stream recorded before: the new one is what pointer
  // motion is relative to from now on. The compositor cannot stop one
  // stream of a running session, so the replaced one stays there, idle
  // without a consumer, until the session stops.
  Result<MutterStream> Record(const std::string& connector,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Forgets the given stream if it is still the current one: its capturer
  // reports the stream ended, and pointer motion has no stream until the
  // next Record. The session goes on. Idempotent.
  void StopStream(const std::string& objectPath);

  // What the injector and the clipboard call the session's methods with
  // (org.gnome.Mutter.RemoteDesktop.Session on sessionPath()).
  GDBusConnection* bus() const { return bus_; }
  const std::string& sessionPath() const { return sessionPath_; }
  const std::string& screenCastPath() const { return screenCastPath_; }
  // The context `qel-mutter` iterates; subscribe to the session's signals
  // with desktop().Subscribe.
  GMainContext* signalContext() const { return ctx_; }
  MutterDesktop& desktop() const { return *desktop_; }
  // The current stream's object path ("" before the first Record) and its
  // monitor's rectangle.
  std::string streamPath() const;
  Rect streamBounds() const;
  // The rectangle the viewer's pointer positions are given in for the
  // current stream: the screen as the viewer knows it, which keeps its
  // listed size after the monitor changed size. Empty: the stream's own.
  void SetShownBounds(const Rect& shown);
  Rect shownBounds() const;
  // The current stream's PipeWire node (0 before the first Record).
  uint32_t streamNode() const;
  // Counts streams recorded so far: a capturer whose stream was replaced
  // sees it change.
  uint64_t streamGeneration() const;

 private:
  friend class MutterDesktop;
  struct Signals;  // what the signal callbacks touch, shared with them
  MutterSession(std::shared_ptr<MutterDesktop> desktop, std::string sessionPath,
                std::string screenCastPath);
  void stopStreamLocked(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<MutterDesktop> desktop_;
  GDBusConnection* const bus_;
  GMainContext* const ctx_;
  const std::string sessionPath_;
  const std::string screenCastPath_;
  std::shared_ptr<Signals> signals_;

  // Record, StopStream and Stop one at a time.
  std::mutex callMu_;
  bool stopped_ = false;  // guarded by callMu_
};

}  // namespace qel::wayland
