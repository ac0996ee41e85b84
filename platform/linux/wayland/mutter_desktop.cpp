#include "platform/linux/wayland/mutter_desktop.h"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/mutter_names.h"
#include "platform/linux/wayland/mutter_session.h"
#include "shell/log.h"
#include "shell/task.h"

namespace qel::wayland {

namespace {

// Applies to one call, not to a whole operation: OpenSession makes four in a row when all goes
// well, so its worst case is about 20 seconds.
constexpr int kCallTimeoutMs = 5000;
// Screens remembered across listings (see Screens).
constexpr size_t kMaxListed = 32;

// One logical monitor of GetCurrentState, before it becomes a Screen.
struct Logical {
  Rect bounds;
  bool primary = false;
  std::string connector;
};

// The current mode's size of the monitor with the given connector.
bool currentModeSize(GVariant* monitors, const char* connector, int& w, int& h) {
  for (gsize i = 0; i < g_variant_n_children(monitors); ++i) {
    Variant monitor(g_variant_get_child_value(monitors, i));
    Variant monitorId(g_variant_get_child_value(monitor.get(), 0));
    const char* conn = nullptr;
    // The `&` borrows the text from the variant's data: nothing to free, but the pointer must not
    // outlive that data.
    g_variant_get_child(monitorId.get(), 0, "&s", &conn);
    if (g_strcmp0(conn, connector) != 0) continue;
    Variant modes(g_variant_get_child_value(monitor.get(), 1));
    for (gsize k = 0; k < g_variant_n_children(modes.get()); ++k) {
      Variant mode(g_variant_get_child_value(modes.get(), k));
      Variant props(g_variant_get_child_value(mode.get(), 6));
      gboolean current = FALSE;
      // Child 6 is the mode's property dictionary. A mode without the key leaves `current` false
      // and is passed over.
      if (g_variant_lookup(props.get(), "is-current", "b", &current) && current) {
        gint32 mw = 0, mh = 0;
        g_variant_get_child(mode.get(), 1, "i", &mw);
        g_variant_get_child(mode.get(), 2, "i", &mh);
        w = mw;
        h = mh;
        return true;
      }
    }
  }
  // Reached for an unknown connector and for a monitor with no current mode; `w` and `h` are then
  // untouched.
  return false;
}

// Joins each logical monitor to the mode of its physical one. The child numbers follow the reply
// type that Screens passes to callSync, so the two must change together.
std::vector<Logical> parseState(GVariant* state) {
  std::vector<Logical> out;
  Variant monitors(g_variant_get_child_value(state, 1));
  Variant logical(g_variant_get_child_value(state, 2));
  Variant props(g_variant_get_child_value(state, 3));
  // In the logical layout (the default) a monitor's rectangle is its mode
  // divided by its scale; in the physical layout it is the mode itself.
  guint32 layout = 1;
  // When the compositor leaves the property out, `layout` keeps its initial 1, the logical layout.
  g_variant_lookup(props.get(), "layout-mode", "u", &layout);
  for (gsize i = 0; i < g_variant_n_children(logical.get()); ++i) {
    Variant lm(g_variant_get_child_value(logical.get(), i));
    gint32 x = 0, y = 0;
    gdouble scale = 1;
    guint32 transform = 0;
    gboolean primary = FALSE;
    g_variant_get_child(lm.get(), 0, "i", &x);
    g_variant_get_child(lm.get(), 1, "i", &y);
    g_variant_get_child(lm.get(), 2, "d", &scale);
    g_variant_get_child(lm.get(), 3, "u", &transform);
    g_variant_get_child(lm.get(), 4, "b", &primary);
    Variant monitorIds(g_variant_get_child_value(lm.get(), 5));
    // A logical monitor can stand for several mirrored physical ones. The first gives the
    // connector and the size; with none there is nothing to record, so it is skipped.
    if (g_variant_n_children(monitorIds.get()) == 0) continue;
    Variant monitorId(g_variant_get_child_value(monitorIds.get(), 0));
    const char* connector = nullptr;
    g_variant_get_child(monitorId.get(), 0, "&s", &connector);
    int w = 0, h = 0;
    if (!currentModeSize(monitors.get(), connector, w, h)) continue;
    if (transform % 2 == 1) std::swap(w, h);  // turned by 90 or 270 degrees
    // For example, a 3840x2160 mode turned by 90 degrees at scale 1.5 is swapped to 2160x3840 and
    // then becomes 1440x2560. The test on `scale` keeps a zero from being divided by.
    if (layout == 1 && scale > 0) {
      w = static_cast<int>(std::lround(w / scale));
      h = static_cast<int>(std::lround(h / scale));
    }
    // The connector is copied into a string here, before the variant it points into is released at
    // the end of the pass.
    out.push_back({rectAt(x, y, w, h), primary != FALSE, connector});
  }
  // The primary first, then left to right, top to bottom.
  std::stable_sort(out.begin(), out.end(), [](const Logical& a, const Logical& b) {
    // The resulting position becomes the screen's index in Screens, so changing this order
    // renumbers the monitors.
    if (a.primary != b.primary) return a.primary;
    if (a.bounds.min.x != b.bounds.min.x) return a.bounds.min.x < b.bounds.min.x;
    return a.bounds.min.y < b.bounds.min.y;
  });
  return out;
}

}  // namespace

bool MutterDesktop::Available(std::chrono::milliseconds timeout) {
  Result<GDBusConnection*> bus = connectSessionBus();
  if (!bus) return false;
  const bool owned = nameHasOwner(*bus, kRemoteDesktopName, static_cast<int>(timeout.count()));
  g_dbus_connection_close_sync(*bus, nullptr, nullptr);
  g_object_unref(*bus);
  return owned;
}

Result<std::shared_ptr<MutterDesktop>> MutterDesktop::Connect() {
  std::shared_ptr<MutterDesktop> d(new MutterDesktop());
  auto thread = BusThread::Start("qel-mutter");
  if (!thread) return std::unexpected(thread.error());
  d->thread_ = std::move(*thread);
  if (!nameHasOwner(d->bus(), kRemoteDesktopName, kCallTimeoutMs))
    return fail("masaüstü uzak masaüstü hizmeti sunmuyor (org.gnome.Mutter.RemoteDesktop)");
  // qel-mutter
  d->monitorsSub_ =
      d->Subscribe(kDisplayConfigName, kDisplayConfigIface, "MonitorsChanged", kDisplayConfigPath,
                   nullptr, [watch = d->monitors_](const char*, GVariant*) {
                     {
                       std::lock_guard lock(watch->mu);
                       watch->last = std::chrono::steady_clock::now();
                     }
                     watch->cv.notify_all();
                   });
  return d;
}

bool MutterDesktop::MonitorsChangedSince(std::chrono::steady_clock::time_point since,
                                         std::chrono::milliseconds wait) {
  std::unique_lock lock(monitors_->mu);
  return monitors_->cv.wait_for(lock, wait, [&] {
    // The epoch means no change was ever seen; without the first test, a `since` at the epoch
    // would count as a match. With a zero wait the condition is simply checked at once.
    return monitors_->last != std::chrono::steady_clock::time_point{} && monitors_->last >= since;
  });
}

MutterDesktop::~MutterDesktop() {
  // The thread then stops, and closing the connection ends whatever the
  // compositor still holds for it.
  if (thread_) Unsubscribe(monitorsSub_);
  thread_.reset();
}

std::vector<Screen> MutterDesktop::Screens() {
  Result<Variant> state = callSync(
      bus(), kDisplayConfigName, kDisplayConfigPath, kDisplayConfigIface, "GetCurrentState",
      nullptr, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", kCallTimeoutMs);
  if (!state) {
    logf("wayland: ekranlar okunamadı: %s", state.error().message().c_str());
    return {};
  }
  std::vector<Logical> logical = parseState(state->get());
  std::vector<Screen> screens;
  std::vector<Listed> listed;
  for (size_t i = 0; i < logical.size(); ++i) {
    Screen s = makeScreen(static_cast<int>(i), logical[i].bounds);
    screens.push_back(s);
    listed.push_back({s, logical[i].connector});
  }
  std::lock_guard lock(mu_);
  // Screens of earlier listings keep their monitor after it changed size or
  // place: a pipeline that rebuilds after a resize asks for the screen it
  // was given, and means that monitor. The newest listing comes first.
  for (Listed& old : listed_) {
    if (listed.size() >= kMaxListed) break;
    const bool again = std::any_of(listed.begin(), listed.end(), [&](const Listed& l) {
      return l.screen.index == old.screen.index && l.screen.bounds == old.screen.bounds;
    });
    if (!again) listed.push_back(std::move(old));
  }
  listed_ = std::move(listed);
  return screens;
}

Result<std::string> MutterDesktop::ConnectorFor(const Screen& screen) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lock(mu_);
      // The newest listing is at the front, so the first match is the most recent.
      for (const Listed& l : listed_)
        if (l.screen.index == screen.index && l.screen.bounds == screen.bounds) return l.connector;
    }
    // Called with the lock released, since Screens takes the same non-recursive mutex. A second
    // miss is final.
    if (attempt == 0) (void)Screens();  // not listed yet, or listed before a change
  }
  return fail("ekran bulunamadı: " + screen.id);
}

Result<std::shared_ptr<MutterSession>> MutterDesktop::OpenSession() {
  Result<Variant> created =
      callSync(bus(), kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopIface, "CreateSession",
               nullptr, "(o)", kCallTimeoutMs);
  if (!created) return std::unexpected(created.error());
  const char* path = nullptr;
  g_variant_get(created->get(), "(&o)", &path);
  const std::string sessionPath = path;

  // From here on a failure stops what was made.
  auto stopRemote = [&] {
    (void)callSync(bus(), kRemoteDesktopName, sessionPath, kRemoteSessionIface, "Stop", nullptr,
                   nullptr, kCallTimeoutMs);
  };
  Result<Variant> id = getProperty(bus(), kRemoteDesktopName, sessionPath, kRemoteSessionIface,
                                   "SessionId", kCallTimeoutMs);
  if (!id || !g_variant_is_of_type(id->get(), G_VARIANT_TYPE_STRING)) {
    stopRemote();
    return fail("uzak masaüstü oturumunun kimliği okunamadı");
  }
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "remote-desktop-session-id",
                        g_variant_new_string(g_variant_get_string(id->get(), nullptr)));
  Result<Variant> cast =
      callSync(bus(), kScreenCastName, kScreenCastPath, kScreenCastIface, "CreateSession",
               g_variant_new("(a{sv})", &opts), "(o)", kCallTimeoutMs);
  if (!cast) {
    stopRemote();
    return std::unexpected(cast.error());
  }
  g_variant_get(cast->get(), "(&o)", &path);
  std::shared_ptr<MutterSession> session(new MutterSession(shared_from_this(), sessionPath, path));
  Result<Variant> started = callSync(bus(), kRemoteDesktopName, sessionPath, kRemoteSessionIface,
                                     "Start", nullptr, nullptr, kCallTimeoutMs);
  if (!started) return std::unexpected(started.error());  // the session's destructor stops it
  {
    std::lock_guard lock(mu_);
    current_ = session;
  }
  logf("wayland: uzak masaüstü oturumu açıldı (%s)", sessionPath.c_str());
  return session;
}

std::shared_ptr<MutterSession> MutterDesktop::Current() {
  std::shared_ptr<MutterSession> s;
  {
    std::lock_guard lock(mu_);
    s = current_.lock();
  }
  // Checked after the lock is released. If the owner has let go meanwhile, `s` is the last
  // reference, and the session's destructor then runs outside `mu_` too.
  if (s && s->Closed()) return nullptr;
  return s;
}

}  // namespace qel::wayland
