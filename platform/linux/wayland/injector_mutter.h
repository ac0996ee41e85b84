#pragma once

// Remote input on the GNOME compositor through the remote-desktop session's
// own devices (org.gnome.Mutter.RemoteDesktop.Session.Notify*). The
// compositor keeps modifier state, drags and click timing, as the X server
// does for XTest, so the plain presses, releases and moves the dispatcher
// sends are all that is needed.
//
//   auto injector = wayland::createInjector(desktop);   // once, in app/
//   auto session = desktop->OpenSession();               // per viewer session
//   wayland::warmUpInput(**session);                     // before its first event

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "input/injector.h"
#include "input/keymap.h"
#include "shell/geometry.h"

namespace qel::wayland {

class MutterDesktop;
class MutterSession;

// One wheel step per this many of the viewer's pixels, and at most this many
// steps for one event: the same rule as the X11 route, so a notch scrolls as
// far on either desktop.
inline constexpr double kWheelPixelsPerStep = 50;
inline constexpr int kMaxWheelSteps = 20;

// The Linux input event code (linux/input-event-codes.h) of a key position:
// the compositor's keyboard speaks these, and they are the X server's
// keycodes minus 8 wherever X runs on evdev.
uint32_t evdevCode(KeyId key);

// One remote-desktop session's input calls, whichever service carries them
// (the compositor's own API, or the desktop portal's Notify* calls, which
// end in the same compositor). The injector below keeps the semantics (key
// codes, buttons, wheel steps, coordinates) for both. Calls are sent in
// order without waiting for the service.
class RemoteInput {
 public:
  virtual ~RemoteInput() = default;
  // The monitor of the stream pointer motion is given in, in global desktop
  // coordinates; nullopt while there is none.
  virtual std::optional<Rect> StreamBounds() = 0;
  // The rectangle the viewer's positions are given in for that stream,
  // where it differs from StreamBounds (the monitor changed size after the
  // viewer was told its screens); nullopt: the stream's own.
  virtual std::optional<Rect> ShownBounds() { return std::nullopt; }
  // Absolute motion in that stream's own coordinates.
  virtual void MotionInStream(double x, double y) = 0;
  virtual void RelativeMotion(double dx, double dy) = 0;
  virtual void Button(int evdevButton, bool down) = 0;
  // Axis 0 vertical, 1 horizontal.
  virtual void AxisSteps(uint32_t axis, int steps) = 0;
  virtual void Key(uint32_t evdevCode, bool down) = 0;
  // Returns once the service has read what was sent before (bounded).
  virtual void Sync() = 0;
};

// The injector over whatever session `current` gives at each call (null:
// none, and the injector is unavailable and does nothing). `current` is
// called under the input dispatcher's lock; a new object means a new
// session (a wheel remainder does not carry over).
std::unique_ptr<Injector> createInjector(std::function<std::shared_ptr<RemoteInput>()> current);

// The warm-up below over any session's input.
void warmUpInput(RemoteInput& input);

// The injector over the desktop's current session (MutterDesktop::Current):
// motion in the coordinates of the stream recorded last, buttons, the wheel
// as discrete steps and keys by evdev code. Without a session (none opened,
// or the compositor closed it) it is unavailable and does nothing. Calls
// are sent without waiting for the compositor, in order, on the
// session's bus connection.
std::unique_ptr<Injector> createInjector(const std::shared_ptr<MutterDesktop>& desktop);

// The compositor gives its seat a pointer and a keyboard only once a
// session's first pointer or key event arrives, and applications learn of
// them a moment later: that first event, and anything sent in that moment,
// reaches no application. This sends a pointer motion by (0, 0) and a tap of
// Shift, waits until the compositor has read them and lets the applications
// catch up (about 50 ms; more on a loaded machine, which the time until a
// viewer's first event covers). Call right after OpenSession, on any thread
// but `qel-mutter`. Not done by the injector itself: a Shift tap in the
// middle of the viewer's typing would change what is typed.
void warmUpInput(MutterSession& session);

}  // namespace qel::wayland
