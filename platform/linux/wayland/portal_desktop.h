#pragma once

// The desktop portal's route on Wayland (org.freedesktop.portal.ScreenCast
// and RemoteDesktop): what KDE Plasma and other Wayland desktops offer, and
// GNOME too where its own remote-desktop API is not reachable. The person at
// the computer answers the desktop's own permission dialog; the screens are
// the monitors they chose, frames come through a PipeWire connection the
// portal opens for us, input through the portal's Notify* calls.
//
//   auto desktop = wayland::PortalDesktop::Connect(options);      // once, in app/
//   auto session = (*desktop)->OpenSession(answered);             // per viewer session
//   ... answered("", "") on qel-portal: the streams are there ...
//   session->Close();                                             // at its end

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input/injector.h"
#include "platform/linux/wayland/bus_thread.h"
#include "platform/linux/wayland/injector_mutter.h"
#include "shell/error.h"
#include "shell/geometry.h"
#include "video/capturer.h"
#include "video/screen.h"

namespace qel::wayland {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

struct PortalOptions {
  // Screen and input (a remote-desktop session); false: the screen only (a
  // screen-cast session, which every portal lets remember its choice).
  bool input = true;
  // How long the person has to answer the dialog before the session ends.
  std::chrono::milliseconds answerTimeout{60000};
  // The restore token kept between runs (the settings file): read before
  // each session, written when the portal hands out a new one.
  std::function<std::string()> loadToken;
  std::function<void(const std::string&)> saveToken;
};

// One stream the person chose: its PipeWire node and its monitor's
// rectangle in the desktop's coordinates.
struct PortalStream {
  uint32_t node = 0;
  Rect bounds;
};

class PortalSession;

// The portal on the session bus, one per run. Holds a bus connection of its
// own and the thread `qel-portal`, which iterates a private GMainContext:
// every signal of the route (a request's Response, the session's Closed,
// the portal leaving the bus) and the answer's time-out run there. The
// thread is joined by the destructor, which must not run on it.
class PortalDesktop : public std::enable_shared_from_this<PortalDesktop> {
 public:
  // Whether the portal is on the session bus or can be started there.
  // Bounded by `timeout`; any thread.
  static bool Available(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

  static Result<std::shared_ptr<PortalDesktop>> Connect(PortalOptions options);

  ~PortalDesktop();
  PortalDesktop(const PortalDesktop&) = delete;
  PortalDesktop& operator=(const PortalDesktop&) = delete;

  // The answer to a session's Start: an empty reason when granted, else
  // "desktop-denied" (refused or closed), "desktop-timeout" (no answer in
  // time) or "desktop-failed", with a Turkish text. Once, on `qel-portal`,
  // not after the session was closed by its owner; must not block.
  using Answer = std::function<void(const std::string& reason, const std::string& text)>;

  // Creates a session, selects devices (with input) and monitors (several,
  // cursor embedded, remembered where the portal allows it with the stored
  // token) and sends Start, whose answer comes later through `answered`.
  // The session becomes Current(). Blocks for the calls before the dialog
  // (seconds at most); any thread but `qel-portal`.
  Result<std::shared_ptr<PortalSession>> OpenSession(Answer answered);

  // The session opened last, unless it was closed. Any thread.
  std::shared_ptr<PortalSession> Current();

  // The current session's chosen monitors as screens, left to right, top
  // to bottom (in the portal's order, laid side by side, where it gives no
  // positions); empty before the answer. Any thread.
  std::vector<Screen> Screens();

  const PortalOptions& options() const { return options_; }

  // Runs `fn` on `qel-portal` and waits for it (inline when called there).
  void Invoke(const std::function<void()>& fn) { thread_->Invoke(fn); }
  using SignalHandler = BusThread::SignalHandler;
  // A signal subscription dispatched on `qel-portal`; its id. Any thread.
  unsigned Subscribe(const char* sender, const char* iface, const char* member, const char* path,
                     const char* arg0, SignalHandler handler) {
    return thread_->Subscribe(sender, iface, member, path, arg0, std::move(handler));
  }
  void Unsubscribe(unsigned id) { thread_->Unsubscribe(id); }
  GDBusConnection* bus() const { return thread_->bus(); }
  GMainContext* context() const { return thread_->context(); }

  // The object path a request with this handle token will have.
  std::string requestPath(const std::string& token) const;
  // A handle token unique in this process.
  std::string nextToken();

 private:
  explicit PortalDesktop(PortalOptions options) : options_(std::move(options)) {}

  // qel-portal
  std::unique_ptr<BusThread> thread_;
  const PortalOptions options_;

  std::mutex mu_;
  std::weak_ptr<PortalSession> current_;  // guarded by mu_
  uint64_t tokens_ = 0;                   // guarded by mu_
  // The portal refused persistence for this kind of session once: later
  // sessions ask without it.
  bool noPersist_ = false;  // guarded by mu_
};

// One portal session (a viewer session's hold). Thread-safe; Close and the
// destructor may block a few seconds, never on `qel-portal`.
class PortalSession : public RemoteInput {
 public:
  ~PortalSession() override;  // Close()
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Closes the dialog if it is still open (the request's Close) and the
  // session, so that nothing is left in the portal or its backend.
  // Idempotent.
  void Close();
  bool Closed() const;
  // Granted: the streams are known.
  bool Granted() const;
  // Called once on `qel-portal` when the portal closes a granted session
  // (the person stopped sharing) or leaves the bus; not on Close. Set it
  // before it can fire; it must not block.
  void SetClosedHandler(std::function<void()> handler);

  std::vector<PortalStream> Streams() const;
  // Whether the person allowed input (keyboard and pointer).
  bool InputAllowed() const;
  // Granted, not closed, and input allowed.
  bool inputReady() const;

  // Makes the stream of the `index`th screen the one pointer motion is
  // given in, and opens a PipeWire connection that reaches it (the caller
  // owns the descriptor). Counts a generation: a capture of an earlier
  // choice learns that it was replaced.
  Result<std::pair<PortalStream, int>> Show(int index);
  uint64_t generation() const;

  // RemoteInput: the portal's Notify* calls on this session, each one
  // waiting for the portal's reply (the portal may reorder calls that do
  // not wait).
  std::optional<Rect> StreamBounds() override;
  void MotionInStream(double x, double y) override;
  void RelativeMotion(double dx, double dy) override;
  void Button(int evdevButton, bool down) override;
  void AxisSteps(uint32_t axis, int steps) override;
  void Key(uint32_t evdevCode, bool down) override;
  void Sync() override;

 private:
  friend class PortalDesktop;
  struct State;  // what the signal handlers and the time-out share
  PortalSession(std::shared_ptr<PortalDesktop> desktop, std::string handle);
  void notify(const char* method, GVariant* args);

  const std::shared_ptr<PortalDesktop> desktop_;
  const std::string handle_;
  std::shared_ptr<State> state_;
  std::mutex callMu_;    // Close one at a time
  bool closed_ = false;  // guarded by callMu_
};

// Frames of the `screen`'s stream of the desktop's current session, through
// the portal's PipeWire connection (the same capturer as the GNOME route).
Result<std::unique_ptr<Capturer>> createPortalCapturer(
    const std::shared_ptr<PortalDesktop>& desktop, const Screen& screen);

// Remote input through the current session (unavailable before the answer
// or when the person did not allow input).
std::unique_ptr<Injector> createPortalInjector(const std::shared_ptr<PortalDesktop>& desktop);

}  // namespace qel::wayland
