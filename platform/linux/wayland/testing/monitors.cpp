/*
 * Turns one monitor by reading the compositor's whole layout, building a complete new one and
 * applying it. The compositor takes a full configuration, not a change to one monitor, so the
 * other monitors are sent back with their current mode, scale and turn. Positions are not carried
 * over: they are computed afresh from left to right, because a turned monitor changes the room it
 * takes.
 */
#include "platform/linux/wayland/testing/monitors.h"

#include <gio/gio.h>

#include <utility>
#include <vector>

#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/mutter_names.h"

namespace qel::wayland::testing {

namespace {

// Applies to each of the two calls, so turnMonitor can wait about twice this long.
constexpr int kTimeoutMs = 5000;

// Size and mode as GetCurrentState lists them, before any turn is applied.
struct Monitor {
  std::string connector;
  std::string mode;  // the current mode's id
  int width = 0;
  int height = 0;
};

// The monitors of GetCurrentState with their current modes.
std::vector<Monitor> currentModes(GVariant* monitors) {
  std::vector<Monitor> out;
  for (gsize i = 0; i < g_variant_n_children(monitors); ++i) {
    Variant monitor(g_variant_get_child_value(monitors, i));
    Variant id(g_variant_get_child_value(monitor.get(), 0));
    Variant modes(g_variant_get_child_value(monitor.get(), 1));
    // Borrowed from the variant's data, as "&s" does not copy; push_back below makes the copies
    // that outlive it.
    const char* connector = nullptr;
    g_variant_get_child(id.get(), 0, "&s", &connector);
    for (gsize k = 0; k < g_variant_n_children(modes.get()); ++k) {
      Variant mode(g_variant_get_child_value(modes.get(), k));
      Variant props(g_variant_get_child_value(mode.get(), 6));
      gboolean current = FALSE;
      // A missing property counts as not current, so a monitor that is switched off adds no entry.
      if (!g_variant_lookup(props.get(), "is-current", "b", &current) || !current) continue;
      const char* modeId = nullptr;
      gint32 w = 0, h = 0;
      g_variant_get_child(mode.get(), 0, "&s", &modeId);
      g_variant_get_child(mode.get(), 1, "i", &w);
      g_variant_get_child(mode.get(), 2, "i", &h);
      out.push_back({connector, modeId, w, h});
    }
  }
  return out;
}

}  // namespace

Result<void> turnMonitor(const std::string& connector, uint32_t transform) {
  Result<GDBusConnection*> bus = connectSessionBus();
  if (!bus) return std::unexpected(bus.error());
  // Closes and releases the connection on every way out, early returns included.
  struct Close {
    GDBusConnection* bus;
    ~Close() {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  } closer{*bus};

  Result<Variant> state =
      callSync(*bus, kDisplayConfigName, kDisplayConfigPath, kDisplayConfigIface, "GetCurrentState",
               nullptr, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", kTimeoutMs);
  if (!state) return std::unexpected(state.error());
  // Sent back with the new layout: it identifies the state the layout was built from, and the
  // compositor refuses an outdated one.
  guint32 serial = 0;
  g_variant_get_child(state->get(), 0, "u", &serial);
  Variant monitors(g_variant_get_child_value(state->get(), 1));
  Variant logical(g_variant_get_child_value(state->get(), 2));
  const std::vector<Monitor> modes = currentModes(monitors.get());

  GVariantBuilder config;
  g_variant_builder_init(&config, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
  // The left edge of the next monitor; the top edge is 0 for all of them.
  int x = 0;
  bool found = false;
  for (gsize i = 0; i < g_variant_n_children(logical.get()); ++i) {
    Variant lm(g_variant_get_child_value(logical.get(), i));
    gdouble scale = 1;
    guint32 turn = 0;
    gboolean primary = FALSE;
    g_variant_get_child(lm.get(), 2, "d", &scale);
    g_variant_get_child(lm.get(), 3, "u", &turn);
    g_variant_get_child(lm.get(), 4, "b", &primary);
    Variant ids(g_variant_get_child_value(lm.get(), 5));
    if (g_variant_n_children(ids.get()) == 0) continue;
    Variant id(g_variant_get_child_value(ids.get(), 0));
    const char* conn = nullptr;
    g_variant_get_child(id.get(), 0, "&s", &conn);
    const Monitor* m = nullptr;
    for (const Monitor& c : modes)
      if (c.connector == conn) m = &c;
    if (!m) return fail(std::string("no current mode for ") + conn);
    // Only the named monitor gets the new transform; the others keep the turn just read.
    if (m->connector == connector) {
      turn = transform;
      found = true;
    }
    GVariantBuilder members;
    g_variant_builder_init(&members, G_VARIANT_TYPE("a(ssa{sv})"));
    g_variant_builder_add(&members, "(ss@a{sv})", m->connector.c_str(), m->mode.c_str(),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    g_variant_builder_add(&config, "(iidub@a(ssa{sv}))", x, 0, scale, turn, primary,
                          g_variant_builder_end(&members));
    // Odd transforms are the quarter turns, where width and height swap. With a 1920x1080 monitor
    // first, transform 1 moves the next one to x = 1080, while transform 2 leaves it at 1920.
    x += turn % 2 == 1 ? m->height : m->width;
  }
  if (!found) {
    // The builder was never ended, so what it holds must be freed by hand. Nothing has been
    // applied at this point.
    g_variant_builder_clear(&config);
    return fail("no monitor " + connector);
  }
  // Method 1: temporary (applied, not stored).
  Result<Variant> applied = callSync(
      *bus, kDisplayConfigName, kDisplayConfigPath, kDisplayConfigIface, "ApplyMonitorsConfig",
      g_variant_new("(uu@a(iiduba(ssa{sv}))@a{sv})", serial, 1u, g_variant_builder_end(&config),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr, kTimeoutMs);
  if (!applied) return std::unexpected(applied.error());
  return ok();
}

}  // namespace qel::wayland::testing
