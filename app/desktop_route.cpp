/*
 * Turns the option, the variable and the session's environment into one route plus the reason for
 * it. chooseRoute tries them in falling precedence and returns at the first that decides. Wherever
 * the answer is Wayland it hands over to one helper, which alone asks about GNOME. Nothing is kept
 * between calls.
 */
#include "app/desktop_route.h"

namespace qel::app {
namespace {

RouteChoice wayland(const std::function<bool()>& gnomeAvailable, const std::string& why) {
  // An empty function counts as no service, so the portal is chosen.
  if (gnomeAvailable && gnomeAvailable())
    return {Route::kGnome, why + ", GNOME uzak masaüstü servisi var"};
  return {Route::kPortal, why + ", GNOME uzak masaüstü servisi yok"};
}

}  // namespace

const char* routeName(Route r) {
  switch (r) {
    case Route::kX11:
      return "x11";
    case Route::kGnome:
      return "gnome";
    case Route::kPortal:
      return "portal";
    case Route::kNone:
      break;
  }
  return "none";
}

RouteChoice chooseRoute(const RouteInputs& in, const std::function<bool()>& gnomeAvailable) {
  std::string note;
  for (const auto& [value, source] :
       {std::pair{in.option, "--desktop"}, std::pair{in.override, "QEL_DESKTOP"}}) {
    if (value.empty() || value == "auto") continue;
    const std::string given = std::string(source) + "=" + value;
    if (value == "x11") return {Route::kX11, given};
    if (value == "gnome") return {Route::kGnome, given};
    if (value == "portal") return {Route::kPortal, given};
    if (value == "wayland") return wayland(gnomeAvailable, given);
    note += given + " tanınmadı; ";
  }
  if (in.sessionType == "wayland") return wayland(gnomeAvailable, note + "Wayland oturumu");
  if (in.sessionType == "x11") return {Route::kX11, note + "X11 oturumu"};
  // Tested before DISPLAY, since a Wayland session can set both: wayland-0 with :0 must not end on
  // X11.
  if (!in.waylandDisplay.empty())
    return wayland(gnomeAvailable, note + "WAYLAND_DISPLAY=" + in.waylandDisplay);
  if (!in.display.empty()) return {Route::kX11, note + "DISPLAY=" + in.display};
  return {Route::kNone, note + "ne Wayland ne X11 oturumu"};
}

}  // namespace qel::app
