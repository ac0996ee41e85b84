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
#include <memory>
#include <optional>

#include "input/injector.h"
#include "input/keymap.h"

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

// The injector over the desktop's current session (MutterDesktop::Current):
// motion in the coordinates of the stream recorded last, buttons, the wheel
// as discrete steps and keys by evdev code. Without a session (none opened,
// or the compositor closed it) it is unavailable and does nothing. Calls
// are sent without waiting for the compositor, in order, on the
// session's bus connection.
std::unique_ptr<Injector> createInjector(std::shared_ptr<MutterDesktop> desktop);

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
