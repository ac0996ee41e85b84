#include "platform/linux/wayland/portal_desktop.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/wayland_capture.h"
#include "shell/log.h"
#include "shell/task.h"

namespace qel::wayland {

namespace {

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteIface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kCastIface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr int kCallTimeoutMs = 5000;
// How long one input event may wait for the portal before the next goes.
constexpr int kNotifyTimeoutMs = 1000;

// Devices and sources as the portal counts them.
constexpr uint32_t kKeyboard = 1, kPointer = 2;
constexpr uint32_t kMonitor = 1;
// Serves both as the bit tested in AvailableCursorModes and as the value sent as cursor_mode.
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;

// Takes ownership of err and frees it; null gives a generic text. The D-Bus error name that GLib
// puts in front is stripped, leaving the portal's own words.
std::string takeError(GError* err) {
  if (!err) return "bilinmeyen hata";
  g_dbus_error_strip_remote_error(err);
  std::string msg = err->message;
  g_error_free(err);
  return msg;
}

// A call to the portal, which the bus may have to start first (it is
// started on demand), so auto-start stays allowed.
Result<Variant> portalCall(GDBusConnection* bus, const std::string& path, const char* iface,
                           const char* method, GVariant* args, const char* replyType,
                           int timeoutMs = kCallTimeoutMs) {
  GError* err = nullptr;
  // A floating args is taken over by the call, so callers do not release it. A null replyType
  // accepts a reply of whatever type.
  GVariant* r = g_dbus_connection_call_sync(bus, kPortalName, path.c_str(), iface, method, args,
                                            replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &err);
  if (!r) return fail(std::string(method) + " başarısız: " + takeError(err));
  return Variant(r);
}

// Sent without waiting for a reply.
void portalSend(GDBusConnection* bus, const std::string& path, const char* iface,
                const char* method, GVariant* args) {
  // With no callback, GLib marks the message as needing no reply and a failure goes unnoticed.
  // Auto-start is off, so a portal that has left is not started merely to be told to close
  // something.
  g_dbus_connection_call(bus, kPortalName, path.c_str(), iface, method, args, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

// Returns a new floating array each time; the g_variant_new call it is passed to takes it over.
GVariant* noOptions() {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

struct Response {
  // Starts as 2, so a response that was not filled in cannot pass for a grant.
  uint32_t code = 2;
  Variant results;
};

// The portal's Response: 0 granted, 1 refused by the person, 2 ended
// otherwise (the dialog closed, the backend gone).
Response readResponse(GVariant* params) {
  Response r;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &r.code, &results);
  r.results = Variant(results);
  return r;
}

// A request whose Response comes at once (no dialog): sends it and waits.
Result<Response> requestSync(PortalDesktop& d, const char* iface, const char* method,
                             const std::function<GVariant*(const std::string& token)>& args) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Response> response;  // guarded by mu
  };
  // Shared with the handler, whose copy lives until GLib frees the subscription's data, which can
  // be after this function has returned.
  auto slot = std::make_shared<Slot>();
  const std::string token = d.nextToken();
  // The path is worked out from the token before the call, so the subscription is in place even if
  // the Response overtakes the method's reply.
  const std::string path = d.requestPath(token);
  // qel-portal
  const unsigned sub = d.Subscribe(nullptr, kRequestIface, "Response", path.c_str(), nullptr,
                                   [slot](const char*, GVariant* params) {
                                     {
                                       std::lock_guard lock(slot->mu);
                                       slot->response = readResponse(params);
                                     }
                                     slot->cv.notify_all();
                                   });
  // args must put this token into handle_token: that is what makes the portal use the path
  // subscribed to above.
  Result<Variant> sent = portalCall(d.bus(), kPortalPath, iface, method, args(token), "(o)");
  std::optional<Response> got;
  if (sent) {
    // Must not run on qel-portal: the handler that fills the slot runs there, and this wait would
    // hold it up until the time-out. The 5000 ms start after the method's reply, so the two waits
    // add up.
    std::unique_lock lock(slot->mu);
    slot->cv.wait_for(lock, std::chrono::milliseconds(kCallTimeoutMs),
                      [&] { return slot->response.has_value(); });
    got = std::move(slot->response);
  }
  d.Unsubscribe(sub);
  if (!sent) return std::unexpected(sent.error());
  if (!got) {
    // The request may still be pending in the portal, so it is told to drop it; nobody listens for
    // its Response now.
    portalSend(d.bus(), path, kRequestIface, "Close", nullptr);
    return fail(std::string(method) + ": portal yanıt vermedi");
  }
  return std::move(*got);
}

}  // namespace

// What the signal handlers and the answer's time-out (on qel-portal) share
// with the session's callers.
struct PortalSession::State {
  // Held just to read or change the fields. Callbacks and bus calls come after it is released, so
  // a callback may call the session's methods without deadlock.
  std::mutex mu;
  bool answered = false;                // guarded by mu: Start's answer came (or was given up)
  bool granted = false;                 // guarded by mu
  bool closed = false;                  // guarded by mu: by its owner, the portal or the answer
  std::string request;                  // guarded by mu: Start's request while it waits
  std::vector<PortalStream> streams;    // guarded by mu
  uint32_t devices = 0;                 // guarded by mu
  // Index into streams, or -1 for none. A grant with at least one stream sets it to 0, so pointer
  // motion has a target even before Show.
  int shown = -1;                       // guarded by mu
  // Raised by each successful index check in Show; a capturer compares it with the value it
  // started with to learn that it was replaced.
  uint64_t generation = 0;              // guarded by mu
  PortalDesktop::Answer answer;         // guarded by mu; taken once
  std::function<void()> onClosed;       // guarded by mu
  GSource* timeout = nullptr;           // guarded by mu; the answer's time-out
  std::vector<unsigned> subscriptions;  // set before Start, ended by Close
};

bool PortalDesktop::Available(std::chrono::milliseconds timeout) {
  Result<GDBusConnection*> bus = connectSessionBus();
  if (!bus) return false;
  // A running portal answers the first question. Otherwise one that the bus can start on demand
  // counts too, since portalCall allows auto-start. Each question gets the whole timeout, so a
  // negative answer can take twice as long.
  bool found = nameHasOwner(*bus, kPortalName, static_cast<int>(timeout.count()));
  if (!found) {
    Result<Variant> names =
        callSync(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "ListActivatableNames", nullptr, "(as)", static_cast<int>(timeout.count()));
    if (names) {
      Variant list(g_variant_get_child_value(names->get(), 0));
      for (gsize i = 0; i < g_variant_n_children(list.get()) && !found; ++i) {
        const char* n = nullptr;
        g_variant_get_child(list.get(), i, "&s", &n);
        found = g_strcmp0(n, kPortalName) == 0;
      }
    }
  }
  g_dbus_connection_close_sync(*bus, nullptr, nullptr);
  g_object_unref(*bus);
  return found;
}

Result<std::shared_ptr<PortalDesktop>> PortalDesktop::Connect(PortalOptions options) {
  std::shared_ptr<PortalDesktop> d(new PortalDesktop(std::move(options)));
  auto thread = BusThread::Start("qel-portal");
  if (!thread) return std::unexpected(thread.error());
  d->thread_ = std::move(*thread);
  return d;
}

PortalDesktop::~PortalDesktop() {
  // The thread is joined before anything it could still reach goes.
  thread_.reset();
}

// Requests and sessions draw from one counter, so tokens do not repeat within a connection: qel1,
// qel2 and so on.
std::string PortalDesktop::nextToken() {
  std::lock_guard lock(mu_);
  return "qel" + std::to_string(++tokens_);
}

std::string PortalDesktop::requestPath(const std::string& token) const {
  // The caller's unique name without ':' and with '.' as '_'.
  std::string sender = g_dbus_connection_get_unique_name(bus());
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

std::shared_ptr<PortalSession> PortalDesktop::Current() {
  std::shared_ptr<PortalSession> s;
  {
    std::lock_guard lock(mu_);
    // The desktop holds the session weakly: it lives as long as its owner keeps it, and a closed
    // one counts as none even while still held.
    s = current_.lock();
  }
  if (s && s->Closed()) return nullptr;
  return s;
}

std::vector<Screen> PortalDesktop::Screens() {
  std::vector<Screen> screens;
  auto s = Current();
  if (!s) return screens;
  std::vector<PortalStream> streams = s->Streams();
  // The screen's index is the stream's position in the portal's answer, and Show takes the same
  // number back. Before a grant there are no streams and the list is empty.
  for (size_t i = 0; i < streams.size(); ++i)
    screens.push_back(makeScreen(static_cast<int>(i), streams[i].bounds));
  return screens;
}

Result<std::shared_ptr<PortalSession>> PortalDesktop::OpenSession(Answer answered) {
  const bool input = options_.input;
  const char* iface = input ? kRemoteIface : kCastIface;
  const std::string sessionToken = nextToken();
  Result<Response> created = requestSync(*this, iface, "CreateSession", [&](const std::string& t) {
    GVariantBuilder o;
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
    g_variant_builder_add(&o, "{sv}", "session_handle_token",
                          g_variant_new_string(sessionToken.c_str()));
    return g_variant_new("(a{sv})", &o);
  });
  if (!created) return std::unexpected(created.error());
  const char* handle = nullptr;
  if (created->code != 0 ||
      !g_variant_lookup(created->results.get(), "session_handle", "&s", &handle))
    return fail("portal oturum açmadı (yanıt " + std::to_string(created->code) + ")");
  std::shared_ptr<PortalSession> session(new PortalSession(shared_from_this(), handle));
  // From here on the session's destructor closes it in the portal.

  std::string token = options_.loadToken ? options_.loadToken() : std::string();
  bool noPersist;
  {
    std::lock_guard lock(mu_);
    noPersist = noPersist_;
  }
  auto persist = [&](GVariantBuilder& o) {
    g_variant_builder_add(&o, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    if (!token.empty())
      g_variant_builder_add(&o, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
  };
  if (input) {
    // Portals that remember a remote-desktop choice take the token here;
    // older ones ignore what they do not know.
    Result<Response> devices =
        requestSync(*this, kRemoteIface, "SelectDevices", [&](const std::string& t) {
          GVariantBuilder o;
          g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
          g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(kKeyboard | kPointer));
          if (!noPersist) persist(o);
          return g_variant_new("(oa{sv})", handle, &o);
        });
    if (!devices) return std::unexpected(devices.error());
    if (devices->code != 0) return fail("portal aygıt seçimini reddetti");
  }
  uint32_t cursorModes = 0;
  if (Result<Variant> modes = getProperty(bus(), kPortalName, kPortalPath, kCastIface,
                                          "AvailableCursorModes", kCallTimeoutMs);
      modes && g_variant_is_of_type(modes->get(), G_VARIANT_TYPE_UINT32))
    cursorModes = g_variant_get_uint32(modes->get());
  auto selectSources = [&](bool withPersist) {
    return requestSync(*this, kCastIface, "SelectSources", [&](const std::string& t) {
      GVariantBuilder o;
      g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&o, "{sv}", "handle_token", g_variant_new_string(t.c_str()));
      g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(kMonitor));
      g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(TRUE));
      // The pointer drawn into the frames, as on the other routes.
      if (cursorModes & kCursorEmbedded)
        g_variant_builder_add(&o, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
      if (withPersist) persist(o);
      return g_variant_new("(oa{sv})", handle, &o);
    });
  };
  Result<Response> sources = selectSources(!noPersist);
  if (!sources && !noPersist && sources.error().message().find("persist") != std::string::npos) {
    // This portal cannot remember this kind of session ("Remote desktop
    // sessions cannot persist"): the person chooses every time.
    logf("portal: seçim hatırlanamıyor (%s); izin her oturumda sorulacak",
         sources.error().message().c_str());
    {
      std::lock_guard lock(mu_);
      noPersist_ = true;
    }
    sources = selectSources(false);
  }
  if (!sources && !token.empty()) {
    // A token the portal does not take ("not a valid UUID", forgotten):
    // the person is asked again, and the new choice is remembered.
    logf("portal: kayıtlı seçim kullanılamadı (%s); izin sorulacak",
         sources.error().message().c_str());
    token.clear();
    sources = selectSources(!noPersist);
  }
  if (!sources) return std::unexpected(sources.error());
  if (sources->code != 0) return fail("portal ekran seçimini reddetti");

  // Start shows the dialog (or uses the remembered choice): its Response
  // comes when the person answers, or never; the time-out ends the wait.
  std::weak_ptr<PortalSession::State> weak = session->state_;
  auto finish = [weak, this, handleStr = std::string(handle)](
                    const std::string& reason, const std::string& text, Response* r) {
    // qel-portal
    auto st = weak.lock();
    if (!st) return;
    PortalDesktop::Answer answer;
    std::string request;
    {
      std::lock_guard lock(st->mu);
      if (st->answered || st->closed) return;
      st->answered = true;
      request = std::exchange(st->request, {});
      if (st->timeout) {
        g_source_destroy(st->timeout);
        g_source_unref(st->timeout);
        st->timeout = nullptr;
      }
      if (reason.empty() && r) {
        st->granted = true;
        g_variant_lookup(r->results.get(), "devices", "u", &st->devices);
        GVariant* streams =
            g_variant_lookup_value(r->results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
        int nextX = 0;
        for (gsize i = 0; streams && i < g_variant_n_children(streams); ++i) {
          Variant stream(g_variant_get_child_value(streams, i));
          guint32 node = 0;
          GVariant* props = nullptr;
          g_variant_get(stream.get(), "(u@a{sv})", &node, &props);
          Variant owned(props);
          gint32 x = nextX, y = 0, w = 0, h = 0;
          g_variant_lookup(props, "position", "(ii)", &x, &y);
          g_variant_lookup(props, "size", "(ii)", &w, &h);
          st->streams.push_back({node, rectAt(x, y, w, h)});
          nextX = x + w;
        }
        if (streams) g_variant_unref(streams);
        // The portal gives the streams in the order the person picked the
        // monitors; the screens go left to right, top to bottom, as on the
        // other routes.
        std::stable_sort(st->streams.begin(), st->streams.end(),
                         [](const PortalStream& a, const PortalStream& b) {
                           if (a.bounds.min.x != b.bounds.min.x)
                             return a.bounds.min.x < b.bounds.min.x;
                           return a.bounds.min.y < b.bounds.min.y;
                         });
        st->shown = st->streams.empty() ? -1 : 0;
      } else {
        st->closed = true;
      }
      answer = std::move(st->answer);
    }
    if (!reason.empty()) {
      // Nothing of it stays in the portal: the dialog (when it still shows)
      // and the session are closed.
      if (!request.empty()) portalSend(bus(), request, kRequestIface, "Close", nullptr);
      portalSend(bus(), handleStr, kSessionIface, "Close", nullptr);
    } else if (r) {
      const char* newToken = nullptr;
      if (g_variant_lookup(r->results.get(), "restore_token", "&s", &newToken) && newToken &&
          *newToken && options_.saveToken)
        options_.saveToken(newToken);
    }
    if (answer) answer(reason, text);
  };

  const std::string startToken = nextToken();
  const std::string startPath = requestPath(startToken);
  {
    std::lock_guard lock(session->state_->mu);
    session->state_->answer = std::move(answered);
    session->state_->request = startPath;
  }
  session->state_->subscriptions.push_back(
      Subscribe(nullptr, kRequestIface, "Response", startPath.c_str(), nullptr,
                [finish](const char*, GVariant* params) {
                  Response r = readResponse(params);
                  if (r.code == 0) {
                    finish("", "", &r);
                  } else if (r.code == 1) {
                    finish("desktop-denied", "ekran paylaşımına izin verilmedi", nullptr);
                  } else {
                    finish("desktop-denied", "izin penceresi kapatıldı", nullptr);
                  }
                }));
  const auto timeoutMs = static_cast<guint>(std::max<int64_t>(1, options_.answerTimeout.count()));
  Invoke([&] {
    GSource* t = g_timeout_source_new(timeoutMs);
    auto* fn = new std::function<void()>([finish, timeoutMs] {
      finish("desktop-timeout",
             "izin penceresi " + std::to_string(timeoutMs / 1000) + " saniyede yanıtlanmadı",
             nullptr);
    });
    g_source_set_callback(
        t,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    std::lock_guard lock(session->state_->mu);
    session->state_->timeout = t;
    g_source_attach(t, context());
  });
  // Current before the answer can come (a remembered choice answers at once).
  {
    std::lock_guard lock(mu_);
    current_ = session;
  }
  Result<Variant> started =
      portalCall(bus(), kPortalPath, iface, "Start",
                 g_variant_new("(os@a{sv})", handle, "",
                               [&] {
                                 GVariantBuilder o;
                                 g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
                                 g_variant_builder_add(&o, "{sv}", "handle_token",
                                                       g_variant_new_string(startToken.c_str()));
                                 return g_variant_builder_end(&o);
                               }()),
                 "(o)");
  if (!started) return std::unexpected(started.error());  // the destructor closes it
  logf("portal: oturum açıldı (%s), kişinin izni bekleniyor", handle);
  return session;
}

PortalSession::PortalSession(std::shared_ptr<PortalDesktop> desktop, std::string handle)
    : desktop_(std::move(desktop)), handle_(std::move(handle)), state_(std::make_shared<State>()) {
  // Handlers hold State weakly, so a signal delivered after the session is gone ends at lock().
  std::weak_ptr<State> weak = state_;
  // qel-portal: the portal closed the session (the person stopped sharing)
  // or left the bus.
  auto closedByPortal = [weak](const char* why) {
    auto st = weak.lock();
    if (!st) return;
    std::function<void()> handler;
    PortalDesktop::Answer answer;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) return;
      st->closed = true;
      // The owner hears of the end once: before a grant through the answer, after it through the
      // closed handler.
      if (st->granted) handler = std::move(st->onClosed);
      if (!st->answered) {
        st->answered = true;
        answer = std::move(st->answer);
      }
      if (st->timeout) {
        g_source_destroy(st->timeout);
        g_source_unref(st->timeout);
        st->timeout = nullptr;
      }
    }
    logf("portal: oturum kapandı: %s", why);
    if (answer) answer("desktop-failed", why);
    if (handler) handler();
  };
  state_->subscriptions.push_back(desktop_->Subscribe(
      nullptr, kSessionIface, "Closed", handle_.c_str(), nullptr,
      [closedByPortal](const char*, GVariant*) { closedByPortal("portal oturumu kapattı"); }));
  state_->subscriptions.push_back(desktop_->Subscribe(
      "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kPortalName, [closedByPortal](const char*, GVariant* params) {
        // The signal carries the name, its old owner and its new one. An empty new owner means the
        // portal left; a non-empty one, as when it starts, is ignored.
        const char* owner = nullptr;
        g_variant_get_child(params, 2, "&s", &owner);
        if (owner && *owner) return;
        closedByPortal("portal veri yolundan ayrıldı");
      }));
}

PortalSession::~PortalSession() {
  Close();
}

void PortalSession::Close() {
  // Held throughout, so a second caller returns only after the first has finished closing.
  std::lock_guard call(callMu_);
  if (closed_) return;
  // Separate from State's closed, which the portal or a refusal can set first; even then the
  // subscriptions still have to be ended below.
  closed_ = true;
  std::string request;
  bool closedAlready;
  {
    std::lock_guard lock(state_->mu);
    closedAlready = state_->closed;
    state_->closed = true;
    state_->answered = true;
    // Dropped without being called: the owner closes the session itself and needs no answer.
    state_->answer = nullptr;
    request = std::exchange(state_->request, {});
    if (state_->timeout) {
      g_source_destroy(state_->timeout);
      g_source_unref(state_->timeout);
      state_->timeout = nullptr;
    }
  }
  // A dialog still open is closed through its request first: the backend
  // then takes it down itself instead of finding its caller gone.
  if (!request.empty()) {
    Result<Variant> r =
        portalCall(desktop_->bus(), request, kRequestIface, "Close", nullptr, nullptr);
    if (!r) logf("portal: izin isteği kapatılamadı: %s", r.error().message().c_str());
  }
  if (!closedAlready) {
    Result<Variant> r =
        portalCall(desktop_->bus(), handle_, kSessionIface, "Close", nullptr, nullptr);
    // Closing the dialog's request may have closed the session already.
    if (!r && request.empty()) logf("portal: oturum kapatılamadı: %s", r.error().message().c_str());
  }
  // Done without State::mu, as Unsubscribe waits for qel-portal, where a handler may want that
  // lock.
  for (unsigned id : state_->subscriptions) desktop_->Unsubscribe(id);
  state_->subscriptions.clear();
}

bool PortalSession::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

bool PortalSession::Granted() const {
  std::lock_guard lock(state_->mu);
  return state_->granted && !state_->closed;
}

void PortalSession::SetClosedHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mu);
  state_->onClosed = std::move(handler);
}

std::vector<PortalStream> PortalSession::Streams() const {
  std::lock_guard lock(state_->mu);
  return state_->streams;
}

// Tells what the person granted, keyboard or pointer or both, and stays true after the session has
// closed.
bool PortalSession::InputAllowed() const {
  std::lock_guard lock(state_->mu);
  return (state_->devices & (kKeyboard | kPointer)) != 0;
}

// Tests everything under one lock, so a close cannot slip in between the grant and the device
// check.
bool PortalSession::inputReady() const {
  std::lock_guard lock(state_->mu);
  return state_->granted && !state_->closed && (state_->devices & (kKeyboard | kPointer)) != 0;
}

uint64_t PortalSession::generation() const {
  std::lock_guard lock(state_->mu);
  return state_->generation;
}

// Makes the stream at index the current one and returns it with a PipeWire descriptor that the
// caller owns and must close.
Result<std::pair<PortalStream, int>> PortalSession::Show(int index) {
  PortalStream stream;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed || !state_->granted) return fail("portal oturumu hazır değil");
    if (index < 0 || index >= static_cast<int>(state_->streams.size()))
      return fail("ekran bulunamadı: " + std::to_string(index));
    // Changed before the connection is opened: an earlier capturer sees its stream replaced even
    // if the call below fails.
    state_->shown = index;
    ++state_->generation;
    stream = state_->streams[static_cast<size_t>(index)];
  }
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  // Descriptors travel beside a D-Bus message, not in it: the reply's h value is an index into the
  // list received in fds.
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      desktop_->bus(), kPortalName, kPortalPath, kCastIface, "OpenPipeWireRemote",
      g_variant_new("(o@a{sv})", handle_.c_str(), noOptions()), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  if (!r) return fail("OpenPipeWireRemote başarısız: " + takeError(err));
  gint32 at = -1;
  g_variant_get(r, "(h)", &at);
  g_variant_unref(r);
  int fd = fds ? g_unix_fd_list_get(fds, at, nullptr) : -1;  // a duplicate of ours
  if (fds) g_object_unref(fds);
  if (fd < 0) return fail("portal PipeWire bağlantısı vermedi");
  return std::pair{stream, fd};
}

void PortalSession::notify(const char* method, GVariant* args) {
  // Each event waits for the portal's reply before the next goes: the
  // portal handles method calls on threads of its own, so events sent
  // without waiting can overtake each other (a click before the motion that
  // should precede it was seen). The reply comes once the portal has passed
  // the event on, in order; the wait is a local round trip, bounded.
  GError* err = nullptr;
  // At most 1000 ms are spent on an event. Auto-start is off, since a newly started portal would
  // not know this session.
  GVariant* r = g_dbus_connection_call_sync(desktop_->bus(), kPortalName, kPortalPath, kRemoteIface,
                                            method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            kNotifyTimeoutMs, nullptr, &err);
  if (r) {
    g_variant_unref(r);
  } else {
    g_clear_error(&err);  // a refused event (input not allowed, session gone) is dropped
  }
}

std::optional<Rect> PortalSession::StreamBounds() {
  std::lock_guard lock(state_->mu);
  // shown is -1 or a valid index: the grant and Show set it within range, and streams are not
  // removed afterwards.
  if (state_->shown < 0) return std::nullopt;
  return state_->streams[static_cast<size_t>(state_->shown)].bounds;
}

void PortalSession::MotionInStream(double x, double y) {
  uint32_t node;
  {
    std::lock_guard lock(state_->mu);
    if (state_->shown < 0) return;
    // Copied out so that the lock is free during the portal's round trip. The node tells the
    // portal which stream x and y are relative to.
    node = state_->streams[static_cast<size_t>(state_->shown)].node;
  }
  notify("NotifyPointerMotionAbsolute",
         g_variant_new("(o@a{sv}udd)", handle_.c_str(), noOptions(), node, x, y));
}

void PortalSession::RelativeMotion(double dx, double dy) {
  notify("NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", handle_.c_str(), noOptions(), dx, dy));
}

void PortalSession::Button(int button, bool down) {
  notify("NotifyPointerButton",
         g_variant_new("(o@a{sv}iu)", handle_.c_str(), noOptions(), button, down ? 1u : 0u));
}

void PortalSession::AxisSteps(uint32_t axis, int steps) {
  notify("NotifyPointerAxisDiscrete",
         g_variant_new("(o@a{sv}ui)", handle_.c_str(), noOptions(), axis, steps));
}

// The code is passed on unchanged as a keycode, not a key symbol, so the desktop's own layout
// decides what it types.
void PortalSession::Key(uint32_t code, bool down) {
  notify("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", handle_.c_str(), noOptions(),
                                                static_cast<gint32>(code), down ? 1u : 0u));
}

// Reads a property just for the round trip, waiting up to 2000 ms; the value and a failure are
// both ignored.
void PortalSession::Sync() {
  (void)getProperty(desktop_->bus(), kPortalName, kPortalPath, kRemoteIface, "version", 2000);
}

Result<std::unique_ptr<Capturer>> createPortalCapturer(
    const std::shared_ptr<PortalDesktop>& desktop, const Screen& screen) {
  if (!desktop) return fail("portal bağlantısı yok");
  std::shared_ptr<PortalSession> session = desktop->Current();
  if (!session || !session->Granted()) return fail("portal oturumu yok");
  // The screen's index selects the stream, and showing it also ends the capturer of an earlier one
  // through the generation.
  auto shown = session->Show(screen.index);
  if (!shown) return std::unexpected(shown.error());
  // Read after Show, which has just raised it; an earlier reading would make the new capturer look
  // replaced from the start.
  const uint64_t generation = session->generation();
  PipeWireSource source;
  source.node = shown->first.node;
  source.bounds = shown->first.bounds;
  source.fd = shown->second;
  // An empty string means the stream goes on; other text is the reason it ended. A closed session
  // is checked first, so that reason wins over a replacement.
  source.ended = [session, generation]() -> std::string {
    if (session->Closed()) return "portal oturumu kapandı";
    if (session->generation() != generation) return "ekran yayını değiştirildi";
    return {};
  };
  // Keeps the session, and through it the bus connection, alive for as long as the source is held.
  source.keep = session;
  return createPipeWireCapturer(std::move(source));
}

std::unique_ptr<Injector> createPortalInjector(const std::shared_ptr<PortalDesktop>& desktop) {
  // Looks up the current session on each call instead of binding to one, so a later session is
  // picked up. Until input is granted, or after a close, it yields null.
  return createInjector([desktop]() -> std::shared_ptr<RemoteInput> {
    auto s = desktop->Current();
    if (!s || !s->inputReady()) return nullptr;
    return s;
  });
}

}  // namespace qel::wayland
