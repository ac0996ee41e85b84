#pragma once

// The GNOME compositor's route for sessions (Wayland): what the composition
// root gives the session factory when the compositor's remote-desktop
// service is on the session bus. Apart from MakePlatform, the end-to-end
// tests use it to run the route's sessions without the host's window.

#include <memory>

#include "input/input.h"
#include "session/session.h"
#include "shell/task.h"

namespace qel::wayland {
class MutterDesktop;
}

namespace qel::app {

// Why local input cannot be locked on Wayland, as the viewer reads it:
// neither the compositor's API nor the portal gives a program the physical
// devices.
inline constexpr const char* kWaylandLockReason =
    "Wayland masaüstünde yerel fare ve klavye kilitlenemiyor";

// Sets the sessions' hold (one remote-desktop session in the compositor per
// viewer session, its input warmed up, opened again after a monitor change
// and stopped at the session's end), screens, capture and clipboard (its
// polling timer on `clipTimer`, its reads and the reopening on `blocking`;
// both must outlive every session) over `desktop`, and
// returns the input dispatcher over the compositor's injector. The lock is
// left to the caller.
std::shared_ptr<Input> composeGnomeSessions(const std::shared_ptr<wayland::MutterDesktop>& desktop,
                                            SessionDeps& sessions, Sequence& clipTimer,
                                            BlockingPool& blocking);

}  // namespace qel::app
