// The headless desktop the Wayland tests run on: it must come up reliably,
// one after another in one process, with the monitors asked for, and leave
// the environment as it found it.
#include "tests/support/wayland_rig.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qel {
namespace {

// Checks a running rig from the outside, as a client of the bus address it reports: the bus is
// asked which names have owners, and the compositor which monitors it has. Each rig gets its own
// connection, because GIO's shared session bus connection is one per process and would not follow
// a rig started later. Such a private connection also doesn't end the process when its bus goes
// away. The caller owns the result and unrefs it; a failed connection gives null, its error text
// dropped.
GDBusConnection* connectTo(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// A failed call, or one unanswered after 2 seconds, counts as "no owner", so only true is firm
// evidence.
bool hasOwner(GDBusConnection* c, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  gboolean b = FALSE;
  g_variant_get(r, "(b)", &b);
  g_variant_unref(r);
  return b;
}

// The logical monitors' sizes, left to right as the compositor lists them.
std::vector<std::pair<int, int>> logicalMonitorSizes(GDBusConnection* c) {
  std::vector<std::pair<int, int>> sizes;
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
      "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  // A failed call gives an empty list, which the callers' comparison then reports as a mismatch.
  if (!r) return sizes;
  GVariant* logical = g_variant_get_child_value(r, 2);
  for (gsize i = 0; i < g_variant_n_children(logical); ++i) {
    GVariant* lm = g_variant_get_child_value(logical, i);
    GVariant* monitors = g_variant_get_child_value(lm, 5);
    // One logical monitor can show several mirrored physical ones; the first stands for them all,
    // so each logical monitor adds at most one size.
    GVariant* monitorId = g_variant_get_child_value(monitors, 0);
    const char* connector = nullptr;
    // "&s" lends the string out of monitorId instead of copying it, so monitorId is released only
    // after the comparisons below.
    g_variant_get_child(monitorId, 0, "&s", &connector);
    // The size is that of the monitor's current mode: find it in the
    // physical monitor list.
    GVariant* physical = g_variant_get_child_value(r, 1);
    for (gsize j = 0; j < g_variant_n_children(physical); ++j) {
      GVariant* pm = g_variant_get_child_value(physical, j);
      GVariant* primaryId = g_variant_get_child_value(pm, 0);
      const char* pconn = nullptr;
      g_variant_get_child(primaryId, 0, "&s", &pconn);
      if (std::string(pconn) == connector) {
        GVariant* modes = g_variant_get_child_value(pm, 1);
        for (gsize k = 0; k < g_variant_n_children(modes); ++k) {
          GVariant* mode = g_variant_get_child_value(modes, k);
          gint32 w = 0, h = 0;
          g_variant_get_child(mode, 1, "i", &w);
          g_variant_get_child(mode, 2, "i", &h);
          GVariant* props = g_variant_get_child_value(mode, 6);
          gboolean current = FALSE;
          // The lookup fails when a mode lacks the property, which leaves that mode out. The size
          // is the mode's own, before scale or rotation: a 1280x720 monitor turned by 90 degrees
          // still gives {1280, 720}.
          if (g_variant_lookup(props, "is-current", "b", &current) && current)
            sizes.emplace_back(w, h);
          g_variant_unref(props);
          g_variant_unref(mode);
        }
        g_variant_unref(modes);
      }
      g_variant_unref(primaryId);
      g_variant_unref(pm);
    }
    g_variant_unref(physical);
    g_variant_unref(monitorId);
    g_variant_unref(monitors);
    g_variant_unref(lm);
  }
  g_variant_unref(logical);
  g_variant_unref(r);
  return sizes;
}

TEST(WaylandRig, StartsAgainAndAgainAndRestoresTheEnvironment) {
  const char* before = std::getenv("WAYLAND_DISPLAY");
  // Copied at once, since changing the environment can invalidate the pointer getenv returned;
  // later, `before` is only compared with null.
  const std::string beforeValue = before ? before : "";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      // The inner scope destroys the rig before the environment is read again below.
      test::WaylandRig rig;
      QEL_REQUIRE_WAYLAND(rig);
      EXPECT_EQ(rig.waylandDisplay(), std::getenv("WAYLAND_DISPLAY"));
      EXPECT_EQ(rig.busAddress(), std::getenv("DBUS_SESSION_BUS_ADDRESS"));
      EXPECT_EQ(nullptr, std::getenv("DISPLAY"));
      GDBusConnection* c = connectTo(rig.busAddress());
      ASSERT_NE(nullptr, c);
      EXPECT_TRUE(hasOwner(c, "org.gnome.Mutter.RemoteDesktop"));
      EXPECT_TRUE(hasOwner(c, "org.gnome.Mutter.ScreenCast"));
      EXPECT_EQ((std::vector<std::pair<int, int>>{{1920, 1080}}), logicalMonitorSizes(c));
      g_object_unref(c);
    }
    const char* after = std::getenv("WAYLAND_DISPLAY");
    EXPECT_EQ(beforeValue, after ? after : "");
    // Tells unset from set but empty, which both compare as "" in the line above.
    EXPECT_EQ(before != nullptr, after != nullptr);
  }
}

TEST(WaylandRig, TwoMonitorsAndAKilledCompositor) {
  test::WaylandRig rig({{1920, 1080}, {1280, 720}});
  QEL_REQUIRE_WAYLAND(rig);
  // Connected before the kill: the peer is the bus daemon, not the compositor, so it can still be
  // asked about names afterwards.
  GDBusConnection* c = connectTo(rig.busAddress());
  ASSERT_NE(nullptr, c);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{1920, 1080}, {1280, 720}}), logicalMonitorSizes(c));

  rig.Kill(test::WaylandRig::Part::Compositor);
  EXPECT_FALSE(rig.Running(test::WaylandRig::Part::Compositor));
  // Asked once, without polling, so Kill has to return only after the bus has dropped the
  // compositor's names.
  EXPECT_FALSE(hasOwner(c, "org.gnome.Mutter.RemoteDesktop"));
  EXPECT_TRUE(rig.Running(test::WaylandRig::Part::PipeWire));
  g_object_unref(c);
}

}  // namespace
}  // namespace qel
