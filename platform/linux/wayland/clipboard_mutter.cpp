#include "platform/linux/wayland/clipboard_mutter.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_names.h"
#include "platform/linux/wayland/mutter_session.h"
#include "shell/log.h"

namespace qel::wayland {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// What we offer for a text, the preferred first; programs ask for one of
// them (GTK for the first, older X programs through XWayland for the last).
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"};
constexpr const char* kPngType = "image/png";

// Requests for our content answered at once at most; more are refused.
constexpr int kMaxTransfers = 16;

std::unexpected<Error> expired() {
  return std::unexpected(Error("pano: süre doldu"));
}

// Milliseconds left until the deadline; 0 when it has passed.
int msLeft(ClipDeadline deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

bool isTextType(std::string_view mime) {
  return std::find(std::begin(kTextTypes), std::end(kTextTypes), mime) != std::end(kTextTypes);
}

// Reads the pipe to its end, up to `max` bytes, until the deadline. Closes
// the descriptor.
Result<std::string> drain(int fd, size_t max, ClipDeadline deadline) {
  std::string out;
  Result<std::string> result = fail("pano: okunamadı");
  for (;;) {
    const int left = msLeft(deadline);
    if (left == 0) {
      result = expired();
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;  // the deadline is checked above
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    if (n == 0) {
      result = std::move(out);
      break;
    }
    if (out.size() + static_cast<size_t>(n) > max) {
      result = fail("pano: içerik çok büyük");
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

// One request for our content, answered on `qel-mutter`: SelectionWrite
// gives a pipe, the bytes go in as the reader takes them (a non-blocking
// descriptor watched by the loop, so a slow reader holds nothing up), then
// SelectionWriteDone says how it went.
struct Transfer;
// The clipboard's transfers in flight, so that its end can end them: a
// transfer holds the bus, whose context holds the transfer's sources, which
// hold the transfer, so none of them would ever be freed. Touched on
// qel-mutter only.
using Live = std::set<Transfer*>;

struct Transfer {
  GDBusConnection* bus = nullptr;  // a reference of its own
  std::string path;
  uint32_t serial = 0;
  std::shared_ptr<const std::string> data;  // null: refused
  std::shared_ptr<Live> live;
  GCancellable* cancel = g_cancellable_new();  // of SelectionWrite
  size_t off = 0;
  int fd = -1;
  GSource* io = nullptr;
  GSource* timer = nullptr;
};

void notifyDone(GDBusConnection* bus, const std::string& path, uint32_t serial, bool ok) {
  g_dbus_connection_call(bus, kRemoteDesktopName, path.c_str(), kRemoteSessionIface,
                         "SelectionWriteDone", g_variant_new("(ub)", serial, ok ? TRUE : FALSE),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

// qel-mutter
void finish(Transfer* t, bool ok) {
  for (GSource* s : {t->io, t->timer}) {
    if (!s) continue;
    g_source_destroy(s);
    g_source_unref(s);
  }
  if (t->fd >= 0) ::close(t->fd);
  notifyDone(t->bus, t->path, t->serial, ok);
  t->live->erase(t);
  g_object_unref(t->cancel);
  g_object_unref(t->bus);
  delete t;
}

// Writes what the pipe takes now. A reader that closed its end gives EPIPE,
// and SIGPIPE, which would end the process: it is blocked on this thread
// around the write and a pending one is taken back.
enum class Wrote { More, Done, Failed };
Wrote writeSome(Transfer* t) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Wrote result = Wrote::More;
  while (t->off < t->data->size()) {
    const ssize_t n = ::write(t->fd, t->data->data() + t->off, t->data->size() - t->off);
    if (n > 0) {
      t->off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0 && errno == EPIPE) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
      }
    }
    result = Wrote::Failed;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (result == Wrote::More && t->off == t->data->size()) result = Wrote::Done;
  return result;
}

// qel-mutter
gboolean onWritable(gint, GIOCondition, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  switch (writeSome(t)) {
    case Wrote::More:
      return G_SOURCE_CONTINUE;
    case Wrote::Done:
      finish(t, true);
      return G_SOURCE_REMOVE;  // finish destroyed the source already
    case Wrote::Failed:
      finish(t, false);
      return G_SOURCE_REMOVE;
  }
  return G_SOURCE_REMOVE;
}

// qel-mutter
gboolean onTransferTimeout(gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  logf("pano: içerik isteği %u okunmadı, bırakıldı", t->serial);
  finish(t, false);
  return G_SOURCE_REMOVE;
}

// qel-mutter: SelectionWrite answered.
void onWriteFd(GObject* source, GAsyncResult* res, gpointer data) {
  auto* t = static_cast<Transfer*>(data);
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, res, &err);
  if (!reply) {
    logf("pano: SelectionWrite başarısız: %s", err ? err->message : "?");
    g_clear_error(&err);
    finish(t, false);
    return;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  t->fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds) g_object_unref(fds);
  if (t->fd < 0) {
    finish(t, false);
    return;
  }
  ::fcntl(t->fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(t->fd, F_SETFL, ::fcntl(t->fd, F_GETFL) | O_NONBLOCK);
  switch (writeSome(t)) {
    case Wrote::Done:
      return finish(t, true);
    case Wrote::Failed:
      return finish(t, false);
    case Wrote::More:
      break;
  }
  GMainContext* ctx = g_main_context_get_thread_default();
  t->io = g_unix_fd_source_new(t->fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP));
  g_source_set_callback(t->io, G_SOURCE_FUNC(onWritable), t, nullptr);
  g_source_attach(t->io, ctx);
  t->timer = g_timeout_source_new(kTransferTimeoutMs);
  g_source_set_callback(t->timer, onTransferTimeout, t, nullptr);
  g_source_attach(t->timer, ctx);
}

// What the signal handlers and the operations share.
struct State {
  std::mutex mu;
  bool owned = false;                      // guarded by mu: our content is the clipboard's
  bool ownIsText = false;                  // guarded by mu
  std::shared_ptr<const std::string> own;  // guarded by mu: what we offer
  bool known = false;                      // guarded by mu: an owner change came since binding
  std::vector<std::string> offered;        // guarded by mu: the local owner's types
};

// qel-mutter
void onOwnerChanged(const std::shared_ptr<State>& st, GVariant* params) {
  GVariant* opts = nullptr;
  g_variant_get(params, "(@a{sv})", &opts);
  gboolean ours = FALSE;
  g_variant_lookup(opts, "session-is-owner", "b", &ours);
  std::vector<std::string> types;
  // The compositor sends the list inside a tuple, "(as)"; a bare "as" is
  // taken as well.
  if (GVariant* value = g_variant_lookup_value(opts, "mime-types", nullptr)) {
    GVariant* list = g_variant_is_of_type(value, G_VARIANT_TYPE("(as)"))
                         ? g_variant_get_child_value(value, 0)
                         : g_variant_ref(value);
    if (g_variant_is_of_type(list, G_VARIANT_TYPE("as"))) {
      // A list of any length may arrive; only the first few names matter.
      const gsize n = std::min<gsize>(g_variant_n_children(list), 64);
      for (gsize i = 0; i < n; ++i) {
        const char* s = nullptr;
        g_variant_get_child(list, i, "&s", &s);
        types.emplace_back(s);
      }
    }
    g_variant_unref(list);
    g_variant_unref(value);
  }
  g_variant_unref(opts);
  std::lock_guard lock(st->mu);
  st->known = true;
  if (ours) return;  // our own SetSelection coming back
  st->owned = false;
  st->own.reset();
  st->offered = std::move(types);
}

// qel-mutter
void onTransfer(const std::shared_ptr<State>& st, const std::shared_ptr<Live>& live,
                GDBusConnection* bus, const std::string& path, GVariant* params) {
  const char* mime = nullptr;
  guint32 serial = 0;
  g_variant_get(params, "(&su)", &mime, &serial);
  std::shared_ptr<const std::string> data;
  {
    std::lock_guard lock(st->mu);
    const bool wanted = st->ownIsText ? isTextType(mime) : std::string_view(mime) == kPngType;
    if (st->owned && wanted) data = st->own;
  }
  if (!data || live->size() >= kMaxTransfers) {
    notifyDone(bus, path, serial, false);
    return;
  }
  auto* t = new Transfer{static_cast<GDBusConnection*>(g_object_ref(bus)), path, serial,
                         std::move(data), live};
  live->insert(t);
  g_dbus_connection_call_with_unix_fd_list(
      bus, kRemoteDesktopName, path.c_str(), kRemoteSessionIface, "SelectionWrite",
      g_variant_new("(u)", serial), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
      nullptr, t->cancel, onWriteFd, t);
}

class MutterClipboard : public Clipboard {
 public:
  explicit MutterClipboard(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}

  ~MutterClipboard() override {
    unbind();
    // Transfers still in flight end now: one that waits on the reader is
    // finished; one whose SelectionWrite is still on its way is cancelled
    // and finished by its answer, which comes on qel-mutter (or while the
    // desktop's context is drained at its end).
    desktop_->Invoke([live = live_] {
      const Live now = *live;
      for (Transfer* t : now) {
        if (t->io)
          finish(t, false);
        else
          g_cancellable_cancel(t->cancel);
      }
    });
  }

  Result<std::string> ReadText(ClipDeadline deadline) override { return read(true, deadline); }
  Result<std::string> ReadPNG(ClipDeadline deadline) override { return read(false, deadline); }

  Result<void> WriteText(const std::string& text, ClipDeadline deadline) override {
    return write(true, text, deadline);
  }
  Result<void> WritePNG(const std::string& png, ClipDeadline deadline) override {
    if (png.size() > kMaxClipImage) return fail("pano: görüntü çok büyük");
    return write(false, png, deadline);
  }

 private:
  Result<std::string> read(bool text, ClipDeadline deadline) {
    std::unique_lock serial(readMu_, std::defer_lock);
    if (!serial.try_lock_until(deadline)) return expired();
    auto b = bind(deadline);
    if (!b) return std::unexpected(b.error());
    const auto& [s, st] = *b;
    std::string mime;
    {
      std::lock_guard lock(st->mu);
      // Our own content is not read back through the compositor, which
      // refuses a session reading its own selection.
      if (st->owned) return st->ownIsText == text ? *st->own : std::string();
      if (!st->known) {
        mime = text ? kTextTypes[0] : kPngType;  // nothing heard yet: ask
      } else {
        for (const std::string& m : st->offered) {
          if (text ? isTextType(m) : m == kPngType) {
            if (mime.empty() || m == kTextTypes[0]) mime = m;
          }
        }
        if (mime.empty()) return std::string();  // nothing of this kind
      }
    }
    const int left = msLeft(deadline);
    if (left == 0) return expired();
    GUnixFDList* fds = nullptr;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        s->bus(), kRemoteDesktopName, s->sessionPath().c_str(), kRemoteSessionIface,
        "SelectionRead", g_variant_new("(s)", mime.c_str()), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, left, nullptr, &fds, nullptr, &err);
    if (!reply) {
      std::string msg = err ? err->message : "?";
      g_clear_error(&err);
      return fail("pano: okunamadı: " + msg);
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return fail("pano: okunamadı");
    return drain(fd, text ? kMaxClipText : kMaxClipImage, deadline);
  }

  Result<void> write(bool text, const std::string& bytes, ClipDeadline deadline) {
    auto b = bind(deadline);
    if (!b) return std::unexpected(b.error());
    const auto& [s, st] = *b;
    {
      std::lock_guard lock(st->mu);
      st->owned = true;
      st->ownIsText = text;
      st->own = std::make_shared<const std::string>(bytes);
    }
    const int left = msLeft(deadline);
    Result<Variant> r = expired();
    if (left > 0) {
      GVariantBuilder types;
      g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
      if (text) {
        for (const char* t : kTextTypes) g_variant_builder_add(&types, "s", t);
      } else {
        g_variant_builder_add(&types, "s", kPngType);
      }
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&opts, "{sv}", "mime-types", g_variant_builder_end(&types));
      r = callSync(s->bus(), kRemoteDesktopName, s->sessionPath(), kRemoteSessionIface,
                   "SetSelection", g_variant_new("(a{sv})", &opts), nullptr, left);
    }
    if (!r) {
      std::lock_guard lock(st->mu);
      st->owned = false;
      st->own.reset();
      return std::unexpected(r.error());
    }
    return ok();
  }

  struct Bound {
    std::shared_ptr<MutterSession> session;
    std::shared_ptr<State> state;
  };

  // The current session with its clipboard enabled and its signals heard.
  Result<Bound> bind(ClipDeadline deadline) {
    std::lock_guard lock(bindMu_);
    auto s = desktop_->Current();
    if (!s) return fail("pano: masaüstü oturumu yok");
    if (s == bound_.lock()) return Bound{s, state_};
    unbindLocked();
    state_ = std::make_shared<State>();
    const std::string path = s->sessionPath();
    GDBusConnection* bus = s->bus();
    auto st = state_;
    ownerSub_ = desktop_->Subscribe(kRemoteDesktopName, kRemoteSessionIface,
                                    "SelectionOwnerChanged", path.c_str(), nullptr,
                                    [st](const char*, GVariant* p) { onOwnerChanged(st, p); });
    transferSub_ = desktop_->Subscribe(kRemoteDesktopName, kRemoteSessionIface, "SelectionTransfer",
                                       path.c_str(), nullptr,
                                       [st, live = live_, bus, path](const char*, GVariant* p) {
                                         onTransfer(st, live, bus, path, p);
                                       });
    const int left = msLeft(deadline);
    if (left == 0) return expired();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    Result<Variant> r = callSync(bus, kRemoteDesktopName, path, kRemoteSessionIface,
                                 "EnableClipboard", g_variant_new("(a{sv})", &opts), nullptr, left);
    // An earlier attempt that ran out of time may have enabled it already.
    if (!r && r.error().message().find("Already enabled") == std::string::npos) {
      unbindLocked();
      return std::unexpected(r.error());
    }
    bound_ = s;
    return Bound{s, state_};
  }

  void unbind() {
    std::lock_guard lock(bindMu_);
    unbindLocked();
  }
  void unbindLocked() {
    desktop_->Unsubscribe(ownerSub_);
    desktop_->Unsubscribe(transferSub_);
    ownerSub_ = transferSub_ = 0;
    bound_.reset();
  }

  const std::shared_ptr<MutterDesktop> desktop_;
  std::timed_mutex readMu_;  // one read at a time, across the whole transfer
  std::mutex bindMu_;
  std::weak_ptr<MutterSession> bound_;                           // guarded by bindMu_
  std::shared_ptr<State> state_ = std::make_shared<State>();     // guarded by bindMu_
  unsigned ownerSub_ = 0, transferSub_ = 0;                      // guarded by bindMu_
  const std::shared_ptr<Live> live_ = std::make_shared<Live>();  // qel-mutter
};

}  // namespace

Result<std::shared_ptr<Clipboard>> newClipboard(std::shared_ptr<MutterDesktop> desktop) {
  if (!desktop) return fail("pano: masaüstü yok");
  return std::make_shared<MutterClipboard>(std::move(desktop));
}

}  // namespace qel::wayland
