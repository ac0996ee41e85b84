#include "platform/linux/wayland/mutter_session.h"

#include <gio/gio.h>

#include <deque>
#include <utility>
#include <vector>

#include "platform/linux/wayland/dbus_util.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_names.h"
#include "shell/log.h"

namespace qel::wayland {

namespace {

constexpr int kCallTimeoutMs = 5000;
// Streams announced on the bus that no Record has claimed yet (other
// clients' included): a few are kept, since the announcement can arrive
// before RecordMonitor's reply.
constexpr size_t kMaxAnnounced = 16;

}  // namespace

// What the signal handlers (on qel-mutter) share with the callers.
struct MutterSession::Signals {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;                                     // guarded by mu
  std::function<void()> onClosed;                          // guarded by mu
  std::deque<std::pair<std::string, uint32_t>> announced;  // guarded by mu
  std::string streamPath;                                  // guarded by mu
  Rect bounds;                                             // guarded by mu
  Rect shown;                                              // guarded by mu
  uint32_t node = 0;                                       // guarded by mu
  uint64_t generation = 0;                                 // guarded by mu
  std::vector<unsigned> subscriptions;                     // set by the constructor, ended by Stop

  // qel-mutter (or Stop's caller): marks the session closed once; runs the
  // handler when the compositor closed it.
  void close(bool byCompositor, const char* why) {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      if (byCompositor) handler = std::move(onClosed);
    }
    cv.notify_all();
    if (byCompositor) logf("wayland: uzak masaüstü oturumu kapandı: %s", why);
    if (handler) handler();
  }
};

MutterSession::MutterSession(std::shared_ptr<MutterDesktop> desktop, std::string sessionPath,
                             std::string screenCastPath)
    : desktop_(std::move(desktop)),
      bus_(desktop_->bus()),
      ctx_(desktop_->signalContext()),
      sessionPath_(std::move(sessionPath)),
      screenCastPath_(std::move(screenCastPath)),
      signals_(std::make_shared<Signals>()) {
  std::weak_ptr<Signals> weak = signals_;
  // qel-mutter
  auto closed = [weak](const char*, GVariant*) {
    if (auto s = weak.lock()) s->close(true, "masaüstü oturumu kapattı");
  };
  signals_->subscriptions.push_back(desktop_->Subscribe(
      kRemoteDesktopName, kRemoteSessionIface, "Closed", sessionPath_.c_str(), nullptr, closed));
  signals_->subscriptions.push_back(desktop_->Subscribe(
      kScreenCastName, kCastSessionIface, "Closed", screenCastPath_.c_str(), nullptr, closed));
  // qel-mutter: the compositor left the bus (ended or crashed); it drops
  // every session with it and says nothing on the session's path.
  signals_->subscriptions.push_back(desktop_->Subscribe(
      "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      kRemoteDesktopName, [weak](const char*, GVariant* params) {
        const char* owner = nullptr;
        g_variant_get_child(params, 2, "&s", &owner);
        if (owner && *owner) return;
        if (auto s = weak.lock()) s->close(true, "masaüstü veri yolundan ayrıldı");
      }));
  // qel-mutter: a stream's PipeWire node is ready.
  signals_->subscriptions.push_back(desktop_->Subscribe(kScreenCastName, kCastStreamIface,
                                                        "PipeWireStreamAdded", nullptr, nullptr,
                                                        [weak](const char* path, GVariant* params) {
                                                          guint32 node = 0;
                                                          g_variant_get(params, "(u)", &node);
                                                          auto s = weak.lock();
                                                          if (!s) return;
                                                          {
                                                            std::lock_guard lock(s->mu);
                                                            s->announced.emplace_back(path, node);
                                                            if (s->announced.size() > kMaxAnnounced)
                                                              s->announced.pop_front();
                                                          }
                                                          s->cv.notify_all();
                                                        }));
}

MutterSession::~MutterSession() {
  Stop();
}

void MutterSession::Stop() {
  std::unique_lock call(callMu_);
  if (stopped_) return;
  stopped_ = true;
  bool closedAlready;
  {
    std::lock_guard lock(signals_->mu);
    closedAlready = signals_->closed;
  }
  signals_->close(false, "");
  if (!closedAlready) {
    Result<Variant> r = callSync(bus_, kRemoteDesktopName, sessionPath_, kRemoteSessionIface,
                                 "Stop", nullptr, nullptr, kCallTimeoutMs);
    if (!r) logf("wayland: oturum durdurulamadı: %s", r.error().message().c_str());
  }
  for (unsigned id : signals_->subscriptions) desktop_->Unsubscribe(id);
  signals_->subscriptions.clear();
}

bool MutterSession::Closed() const {
  std::lock_guard lock(signals_->mu);
  return signals_->closed;
}

void MutterSession::SetClosedHandler(std::function<void()> handler) {
  std::lock_guard lock(signals_->mu);
  signals_->onClosed = std::move(handler);
}

std::string MutterSession::streamPath() const {
  std::lock_guard lock(signals_->mu);
  return signals_->streamPath;
}

uint32_t MutterSession::streamNode() const {
  std::lock_guard lock(signals_->mu);
  return signals_->node;
}

Rect MutterSession::streamBounds() const {
  std::lock_guard lock(signals_->mu);
  return signals_->bounds;
}

void MutterSession::SetShownBounds(const Rect& shown) {
  std::lock_guard lock(signals_->mu);
  signals_->shown = shown;
}

Rect MutterSession::shownBounds() const {
  std::lock_guard lock(signals_->mu);
  return signals_->shown;
}

uint64_t MutterSession::streamGeneration() const {
  std::lock_guard lock(signals_->mu);
  return signals_->generation;
}

Result<MutterStream> MutterSession::Record(const std::string& connector,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock call(callMu_);
  if (stopped_ || Closed()) return fail("uzak masaüstü oturumu kapalı");
  stopStreamLocked(call);

  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  // 1: the pointer drawn into the frames.
  g_variant_builder_add(&opts, "{sv}", "cursor-mode", g_variant_new_uint32(1));
  Result<Variant> rec =
      callSync(bus_, kScreenCastName, screenCastPath_, kCastSessionIface, "RecordMonitor",
               g_variant_new("(sa{sv})", connector.c_str(), &opts), "(o)", kCallTimeoutMs);
  if (!rec) return std::unexpected(rec.error());
  const char* p = nullptr;
  g_variant_get(rec->get(), "(&o)", &p);
  MutterStream stream;
  stream.objectPath = p;
  // The session runs already (started when it was opened): a stream added
  // to a running session is started on its own.
  Result<Variant> started = callSync(bus_, kScreenCastName, stream.objectPath, kCastStreamIface,
                                     "Start", nullptr, nullptr, kCallTimeoutMs);
  if (!started) return std::unexpected(started.error());

  {
    std::unique_lock lock(signals_->mu);
    bool found = false;
    signals_->cv.wait_for(lock, timeout, [&] {
      if (signals_->closed) return true;
      for (auto& [path, node] : signals_->announced) {
        if (path == stream.objectPath) {
          stream.node = node;
          found = true;
        }
      }
      return found;
    });
    if (!found) {
      const bool closed = signals_->closed;
      lock.unlock();
      if (closed) return fail("uzak masaüstü oturumu kapandı");
      return fail("ekran yayını başlamadı (" + connector + ")");
    }
  }

  Result<Variant> params = getProperty(bus_, kScreenCastName, stream.objectPath, kCastStreamIface,
                                       "Parameters", kCallTimeoutMs);
  if (params) {
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_lookup(params->get(), "position", "(ii)", &x, &y);
    if (g_variant_lookup(params->get(), "size", "(ii)", &w, &h)) stream.bounds = rectAt(x, y, w, h);
  }
  {
    std::lock_guard lock(signals_->mu);
    signals_->streamPath = stream.objectPath;
    signals_->bounds = stream.bounds;
    signals_->shown = {};
    signals_->node = stream.node;
    ++signals_->generation;
    std::erase_if(signals_->announced, [&](const auto& a) { return a.first == stream.objectPath; });
  }
  return stream;
}

void MutterSession::StopStream(const std::string& objectPath) {
  std::unique_lock call(callMu_);
  if (streamPath() != objectPath) return;
  stopStreamLocked(call);
}

void MutterSession::stopStreamLocked(std::unique_lock<std::mutex>&) {
  std::string path;
  {
    std::lock_guard lock(signals_->mu);
    path = std::exchange(signals_->streamPath, {});
    signals_->bounds = {};
    signals_->shown = {};
    signals_->node = 0;
    if (!path.empty()) ++signals_->generation;
  }
  // The compositor (43) has no way to stop one stream of a running
  // session: the replaced one idles without a consumer (it renders nothing
  // then) until the session stops.
  (void)path;
}

}  // namespace qel::wayland
