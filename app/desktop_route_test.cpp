/*
 * Checks the route choice on made-up environments with a counting lambda as the bus query, so
 * neither a desktop nor a bus is needed. The first test runs a table of inputs and compares the
 * route and the number of queries. The second pins the exact wording of the reason and passes a
 * null query.
 */
#include "app/desktop_route.h"

#include <gtest/gtest.h>

namespace qel::app {
namespace {

TEST(DesktopRoute, ChosenFromTheSessionUnlessOverridden) {
  struct Case {
    const char* name;
    // Filled by position: option, variable, session type, Wayland display, X display. With {"",
    // "wayland", "x11", "", ":0"} the variable decides before the x11 type is read, and one query
    // answering true gives GNOME.
    RouteInputs in;
    bool gnome;  // the compositor's service is on the bus
    Route want;
    bool asksBus;  // whether the choice had to look at the bus
  } const kCases[] = {
      {"x11 session", {"", "", "x11", "", ":0"}, true, Route::kX11, false},
      {"GNOME on Wayland", {"", "", "wayland", "wayland-0", ":0"}, true, Route::kGnome, true},
      {"other Wayland compositor",
       {"", "", "wayland", "wayland-0", ""},
       false,
       Route::kPortal,
       true},
      {"type unset, Wayland display", {"", "", "", "wayland-0", ":0"}, true, Route::kGnome, true},
      {"type unset, X display", {"", "", "", "", ":1"}, true, Route::kX11, false},
      {"type says x11 over a Wayland display",
       {"", "", "x11", "wayland-0", ":0"},
       true,
       Route::kX11,
       false},
      {"tty", {"", "", "tty", "", ""}, true, Route::kNone, false},
      {"nothing", {}, true, Route::kNone, false},
      {"option forces x11", {"x11", "", "wayland", "wayland-0", ""}, true, Route::kX11, false},
      {"option forces gnome without the service",
       {"gnome", "", "x11", "", ":0"},
       false,
       Route::kGnome,
       false},
      {"variable forces portal",
       {"", "portal", "wayland", "wayland-0", ""},
       true,
       Route::kPortal,
       false},
      {"option wins over the variable", {"x11", "gnome", "", "", ""}, true, Route::kX11, false},
      {"wayland asks the bus", {"", "wayland", "x11", "", ":0"}, true, Route::kGnome, true},
      {"auto leaves it to the session", {"auto", "", "x11", "", ":0"}, true, Route::kX11, false},
      {"unknown value ignored", {"weston", "", "x11", "", ":0"}, true, Route::kX11, false},
      {"unknown option, variable used",
       {"WAYLAND", "gnome", "x11", "", ":0"},
       false,
       Route::kGnome,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    RouteChoice got = chooseRoute(c.in, [&] {
      ++asked;
      return c.gnome;
    });
    // Compared by name so that a failure prints "gnome" rather than a number; the std::string
    // makes it compare text, not pointers.
    EXPECT_EQ(routeName(got.route), std::string(routeName(c.want)));
    // An exact count, so a needless or repeated query fails the row.
    EXPECT_EQ(asked, c.asksBus ? 1 : 0);
    EXPECT_FALSE(got.why.empty());
  }
}

TEST(DesktopRoute, WhySaysWhatDecided) {
  // A forced route returns before any query, so null is never called.
  EXPECT_EQ(chooseRoute({"", "gnome", "", "", ""}, nullptr).why, "QEL_DESKTOP=gnome");
  EXPECT_EQ(chooseRoute({"weston", "", "x11", "", ""}, nullptr).why,
            "--desktop=weston tanınmadı; X11 oturumu");
  // No way to ask the bus: the Wayland choice cannot be GNOME's.
  EXPECT_EQ(chooseRoute({"", "", "wayland", "w", ""}, nullptr).route, Route::kPortal);
}

}  // namespace
}  // namespace qel::app
