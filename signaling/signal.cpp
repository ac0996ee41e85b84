#include "signaling/signal.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "shell/context_sequence.h"
#include "shell/log.h"

namespace qel {

std::chrono::milliseconds reconnectDelay(int n) {
  const double ms = std::min(15000.0, 1000.0 * std::pow(1.6, n));
  return std::chrono::milliseconds(static_cast<int64_t>(ms));  // fraction dropped
}

namespace {

std::string envEither(const char* lower, const char* upper) {
  std::string v = env(lower);
  return v.empty() ? env(upper) : v;
}

// "proxy:3128" is commonly written without a scheme; GIO wants a URI.
std::string proxyURI(std::string v) {
  if (!v.empty() && v.find("://") == std::string::npos) v = "http://" + v;
  return v;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

GProxyResolver* proxyResolverFromEnv() {
  const std::string http = proxyURI(envEither("http_proxy", "HTTP_PROXY"));
  const std::string https = proxyURI(envEither("https_proxy", "HTTPS_PROXY"));
  const std::string all = proxyURI(envEither("all_proxy", "ALL_PROXY"));
  if (http.empty() && https.empty() && all.empty()) return nullptr;

  std::vector<std::string> ignore;
  const std::string no = envEither("no_proxy", "NO_PROXY");
  size_t start = 0;
  while (start <= no.size()) {
    size_t comma = no.find(',', start);
    if (comma == std::string::npos) comma = no.size();
    std::string host = trim(std::string_view(no).substr(start, comma - start));
    if (host == "*") return nullptr;  // no proxy for anything
    if (!host.empty()) ignore.push_back(host);
    start = comma + 1;
  }
  std::vector<const char*> ignoreC;
  ignoreC.reserve(ignore.size() + 1);
  for (const auto& h : ignore) ignoreC.push_back(h.c_str());
  ignoreC.push_back(nullptr);

  GProxyResolver* r = g_simple_proxy_resolver_new(all.empty() ? nullptr : all.c_str(),
                                                  const_cast<char**>(ignoreC.data()));
  auto* simple = G_SIMPLE_PROXY_RESOLVER(r);
  // libsoup may ask with either the WebSocket or the HTTP form of the scheme.
  if (!http.empty()) {
    g_simple_proxy_resolver_set_uri_proxy(simple, "http", http.c_str());
    g_simple_proxy_resolver_set_uri_proxy(simple, "ws", http.c_str());
  }
  if (!https.empty()) {
    g_simple_proxy_resolver_set_uri_proxy(simple, "https", https.c_str());
    g_simple_proxy_resolver_set_uri_proxy(simple, "wss", https.c_str());
  }
  return r;
}

Signal::Signal(std::string url, SignalTiming timing)
    : url_(std::move(url)), timing_(std::move(timing)) {}

Signal::~Signal() = default;

void Signal::SetHandlers(Handlers h) {
  h_ = std::move(h);
}

bool Signal::isStopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool Signal::Connected() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

void Signal::callSafely(const char* what, const std::function<void()>& f) {
  if (!f) return;
  // The callbacks run inside libsoup's signal emission: nothing may unwind
  // through C frames.
  try {
    f();
  } catch (const std::exception& e) {
    logf("sinyal: %s işleyicisi hata verdi: %s", what, e.what());
  } catch (...) {
    logf("sinyal: %s işleyicisi hata verdi", what);
  }
}

namespace {

// Runs a function once on a main context, from any thread.
void postTo(GMainContext* ctx, std::function<void()> f) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_HIGH);
  auto* fp = new std::function<void()>(std::move(f));
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      fp, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(src, ctx);
  g_source_unref(src);
}

}  // namespace

bool Signal::Send(const json& msg) {
  std::string text = dumpJSON(msg);
  GMainContext* ctx = nullptr;
  bool here = false;
  {
    std::lock_guard lock(mu_);
    if (!conn_ || !ctx_) return false;
    out_.push_back(std::move(text));
    here = std::this_thread::get_id() == runThread_;
    if (!here && !flushPosted_) {
      flushPosted_ = true;
      ctx = g_main_context_ref(ctx_);
    }
  }
  if (here) {
    flush();
  } else if (ctx) {
    postTo(ctx, [this] { flush(); });
    g_main_context_unref(ctx);
  }
  return true;
}

void Signal::flush() {
  std::deque<std::string> batch;
  SoupWebsocketConnection* conn = nullptr;
  {
    std::lock_guard lock(mu_);
    batch.swap(out_);
    flushPosted_ = false;
    conn = conn_;
  }
  if (!conn) return;
  for (const auto& text : batch) {
    if (soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
    soup_websocket_connection_send_text(conn, text.c_str());
  }
}

void Signal::Stop() {
  GMainContext* ctx = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (ctx_) ctx = g_main_context_ref(ctx_);
  }
  if (!ctx) return;  // not running: Run will see the flag at once
  // libsoup objects belong to the signaling thread: cancel and close there.
  postTo(ctx, [this] {
    GCancellable* c = nullptr;
    {
      std::lock_guard lock(mu_);
      c = static_cast<GCancellable*>(cancel_);
    }
    if (c) g_cancellable_cancel(c);
    closeConn();
  });
  g_main_context_unref(ctx);
}

void Signal::closeConn() {
  SoupWebsocketConnection* conn = nullptr;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (conn && soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
}

namespace {

std::shared_ptr<GMainContext> refContext(GMainContext* ctx) {
  return std::shared_ptr<GMainContext>(g_main_context_ref(ctx), &g_main_context_unref);
}

// The keep-alive of one connection: a chain of delayed tasks, each sending
// one ping and setting the next, until the connection ends.
struct PingChain : std::enable_shared_from_this<PingChain> {
  PingChain(Sequence& seq, std::chrono::milliseconds every, std::function<void()> ping)
      : seq(seq), every(every), ping(std::move(ping)) {}

  void Schedule() {
    TaskHandle h = seq.PostDelayed(every, [self = shared_from_this()] {
      self->ping();
      self->Schedule();
    });
    {
      std::lock_guard lock(mu);
      if (!ended) {
        next = std::move(h);
        return;
      }
    }
    h.Cancel();
  }
  // A ping already under way on another thread still goes out (and finds
  // the connection gone); none is scheduled after it.
  void End() {
    TaskHandle h;
    {
      std::lock_guard lock(mu);
      ended = true;
      h = std::move(next);
    }
    h.Cancel();
  }

  Sequence& seq;
  const std::chrono::milliseconds every;
  const std::function<void()> ping;
  std::mutex mu;
  TaskHandle next;     // guarded by mu
  bool ended = false;  // guarded by mu
};

}  // namespace

void Signal::wait(std::chrono::milliseconds d, const std::function<void()>& first) {
  GMainContext* ctx = g_main_context_get_thread_default();
  // The timer's task may run on another thread (a test's manual sequence):
  // it only raises the flag and wakes this one.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  TaskHandle t = timers_->PostDelayed(d, [fired, ref = refContext(ctx)] {
    *fired = true;
    g_main_context_wakeup(ref.get());
  });
  first();
  while (!*fired && !isStopped()) g_main_context_iteration(ctx, TRUE);
  t.Cancel();
}

struct Signal::Attempt {
  bool done = false;
  bool timedOut = false;
  SoupWebsocketConnection* conn = nullptr;
  GError* err = nullptr;
};

bool Signal::connectOnce(void* sessionPtr, std::string& err) {
  auto* session = static_cast<SoupSession*>(sessionPtr);
  GMainContext* ctx = g_main_context_get_thread_default();
  SoupMessage* msg = soup_message_new("GET", url_.c_str());
  if (!msg) {
    err = "geçersiz adres: " + url_;
    return false;
  }
  GCancellable* cancel = g_cancellable_new();
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
    if (stopped_) g_cancellable_cancel(cancel);
  }

  Attempt a;
  // No origin, no subprotocol.
  soup_session_websocket_connect_async(
      session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, cancel,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* at = static_cast<Attempt*>(p);
        at->conn = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &at->err);
        at->done = true;
      },
      &a);
  // The deadline is on the timers' clock like every other wait here. Its
  // task may run on another thread (a test's manual sequence): it only
  // raises the flag and wakes this thread, which cancels the attempt, since
  // libsoup's objects belong to this thread.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  TaskHandle timer = timers_->PostDelayed(timing_.handshakeTimeout, [fired, ref = refContext(ctx)] {
    *fired = true;
    g_main_context_wakeup(ref.get());
  });
  while (!a.done) {
    if (*fired && !a.timedOut) {
      a.timedOut = true;
      g_cancellable_cancel(cancel);
    }
    g_main_context_iteration(ctx, TRUE);
  }
  timer.Cancel();
  {
    std::lock_guard lock(mu_);
    cancel_ = nullptr;
  }
  g_object_unref(cancel);
  g_object_unref(msg);

  if (a.conn) {
    std::lock_guard lock(mu_);
    conn_ = a.conn;
    return true;
  }
  if (a.timedOut)
    err = "el sıkışma " + std::to_string(timing_.handshakeTimeout.count()) +
          " ms içinde tamamlanmadı";
  else
    err = a.err ? a.err->message : "bilinmeyen hata";
  if (a.err) g_error_free(a.err);
  return false;
}

void Signal::readLoop() {
  GMainContext* ctx = g_main_context_get_thread_default();
  SoupWebsocketConnection* conn = nullptr;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxSignalMessage);
  soup_websocket_connection_set_keepalive_interval(conn, 0);

  bool closed = false;
  g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer p) {
                     *static_cast<bool*>(p) = true;
                   }),
                   &closed);
  g_signal_connect(conn, "message",
                   G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer p) {
                     auto* self = static_cast<Signal*>(p);
                     // The parse too: nothing may unwind into libsoup.
                     self->callSafely("mesaj", [&] {
                       gsize n = 0;
                       const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
                       auto parsed = parseJSON(std::string_view(data ? data : "", n));
                       if (!parsed || !parsed->is_object()) return;  // skipped silently
                       if (self->h_.onMsg) self->h_.onMsg(*parsed);
                     });
                   }),
                   this);

  // The keep-alive counts from the opening of this connection.
  auto ping = std::make_shared<PingChain>(*timers_, timing_.pingEvery, [this] {
    Send(json{{"t", "ping"}});
  });
  ping->Schedule();

  callSafely("açılış", [&] {
    if (h_.onOpen) h_.onOpen();
  });
  if (isStopped()) closeConn();  // Stop raced with the handshake
  while (!closed) g_main_context_iteration(ctx, TRUE);

  ping->End();
  g_signal_handlers_disconnect_by_data(conn, &closed);
  g_signal_handlers_disconnect_by_data(conn, this);
  {
    std::lock_guard lock(mu_);
    conn_ = nullptr;
    out_.clear();
  }
  g_object_unref(conn);
}

void Signal::Run() {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    runThread_ = std::this_thread::get_id();
  }

  SoupSession* session = soup_session_new();
  // No compression, no extensions, no extra request headers.
  soup_session_remove_feature_by_type(session, SOUP_TYPE_WEBSOCKET_EXTENSION_MANAGER);
  soup_session_remove_feature_by_type(session, SOUP_TYPE_CONTENT_DECODER);
  // Proxies come from the environment only; without one, connect directly.
  GProxyResolver* proxy = proxyResolverFromEnv();
  soup_session_set_proxy_resolver(session, proxy);
  if (proxy) g_object_unref(proxy);
  soup_session_set_timeout(session, 0);  // no read time-out
  soup_session_set_idle_timeout(session, 0);

  ContextSequence ownTimers("qel-signal", ctx);
  timers_ = timing_.timers ? timing_.timers : &ownTimers;
  auto onClose = [&] {
    callSafely("kapanış", [&] {
      if (h_.onClose) h_.onClose();
    });
  };

  int n = 0;
  while (!isStopped()) {
    std::string err;
    if (!connectOnce(session, err)) {
      if (!isStopped()) logf("sinyal bağlantı hatası: %s", err.c_str());
      wait(timing_.retryDelay(n), onClose);
      ++n;
      continue;
    }
    readLoop();
    wait(timing_.afterLoss, onClose);
    n = 0;
  }

  ownTimers.Stop();
  timers_ = nullptr;
  g_object_unref(session);
  {
    std::lock_guard lock(mu_);
    ctx_ = nullptr;
    runThread_ = {};
  }
  // Work posted before ctx_ was cleared refers to this object: run it now.
  while (g_main_context_pending(ctx)) g_main_context_iteration(ctx, FALSE);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

}  // namespace qel
