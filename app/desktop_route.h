#pragma once

// Which desktop route the host uses, chosen once at start from the session's
// environment and the command line.

#include <functional>
#include <string>

namespace qel::app {

enum class Route {
  kX11,     // an X11 session: X capture, XTest, XInput2 lock
  kGnome,   // Wayland with the GNOME compositor's own remote-desktop API
  kPortal,  // Wayland through the desktop portal (the person's permission asked)
  kNone,    // no desktop the host can show
};

// What the choice is made from: the environment variables and the
// "--desktop=" option, as read at start.
struct RouteInputs {
  std::string option;       // --desktop=x11|gnome|portal|wayland|auto
  std::string override;     // QEL_DESKTOP, same values; the option wins
  std::string sessionType;  // XDG_SESSION_TYPE
  std::string waylandDisplay;
  std::string display;
};

struct RouteChoice {
  Route route = Route::kNone;
  // Why, for the start log line ("QEL_DESKTOP=gnome", "Wayland oturumu, ...").
  std::string why;
};

// A Wayland session (XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set when
// the type says nothing) takes the GNOME route when gnomeAvailable() says
// the compositor's service is on the session bus, else the portal; an X11
// session (or DISPLAY alone) takes X11; otherwise none. "x11", "gnome" and
// "portal" force a route; "wayland" forces the Wayland choice; "auto" or
// empty leaves it to the session; an unknown value is ignored (and said so
// in `why`). gnomeAvailable is asked only when the choice depends on it.
RouteChoice chooseRoute(const RouteInputs& in, const std::function<bool()>& gnomeAvailable);

// The route's name in the log and in options: "x11", "gnome", "portal", "none".
const char* routeName(Route r);

}  // namespace qel::app
