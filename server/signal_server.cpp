#include "server/signal_server.h"

#include <glib.h>
#include <libsoup/soup.h>
#include <pthread.h>

#include <future>
#include <thread>

#include "server/backend.h"
#include "server/conn_guard.h"
#include "server/http.h"
#include "server/hub.h"
#include "server/limits.h"
#include "shell/log.h"

namespace qel {

using server::ServerConfig;

namespace {

// Connections that queue while the server thread is busy (a burst of hosts
// reconnecting after a restart); the kernel caps it at net.core.somaxconn.
constexpr int kListenBacklog = 4096;
// Connections taken from that queue in one turn of the event loop: all that
// wait, up to a queue's worth. Each turn polls every open connection, so
// taking one per turn (as GSocketService does) costs a turn per client: with
// thousands connected, a burst was taken so slowly that most clients had
// given up before their turn came, and the server answered the dead ones
// while the live ones timed out in the queue behind them.
constexpr int kAcceptBatch = kListenBacklog;
// After an accept error other than an empty queue (out of descriptors), a
// pause before the next try instead of a busy loop.
constexpr guint kAcceptPauseMs = 100;

// Plain HTTP connections (before any upgrade to a WebSocket), per client
// address and in all. Outlives the server while accepted streams still
// release their places.
struct HttpPlaces {
  explicit HttpPlaces(const server::Limits& l)
      : perAddress(l.connectionsPerAddress), total(l.maxConnections) {}
  server::AddressCounter perAddress;
  server::AddressCounter total;
};

}  // namespace

// Everything but start and the destructor runs on the server's own thread.
struct SignalServer::Impl {
  ServerConfig config;
  std::thread thread;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  GSocket* listener = nullptr;
  GSource* acceptable = nullptr;  // the listener has connections waiting
  GSource* acceptPause = nullptr;
  GTlsCertificate* cert = nullptr;
  std::shared_ptr<HttpPlaces> places;
  std::unique_ptr<server::Backend> backend;
  std::unique_ptr<server::Hub> hub;
  uint16_t port = 0;

  std::string host() const {
    if (config.address == "0.0.0.0") return "127.0.0.1";
    if (config.address == "::") return "[::1]";
    if (config.address.find(':') != std::string::npos) return "[" + config.address + "]";
    return config.address;
  }
  bool tls() const { return !config.certFile.empty(); }

  // The client's address: the socket's peer, or behind a trusted reverse
  // proxy the last address it appended to X-Forwarded-For.
  static std::string clientAddress(SoupServerMessage* msg, bool trustProxy) {
    if (trustProxy) {
      const char* fwd = soup_message_headers_get_list(soup_server_message_get_request_headers(msg),
                                                      "X-Forwarded-For");
      if (fwd) {
        std::string s = fwd;
        const auto comma = s.rfind(',');
        if (comma != std::string::npos) s = s.substr(comma + 1);
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t") + 1);
        if (!s.empty() && s.size() < 64) return s;
      }
    }
    const char* host = soup_server_message_get_remote_host(msg);
    return host ? host : "?";
  }

  // Server thread: a connection finished its upgrade at "/ws".
  static void onWebsocket(SoupServer*, SoupServerMessage* msg, const char*,
                          SoupWebsocketConnection* ws, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    self->hub->Accept(ws, clientAddress(msg, self->config.trustProxy),
                      server::GuardOf(soup_server_message_get_remote_address(msg)));
  }

  // Server thread: a request's headers are in. None of the endpoints takes a
  // body, so one announced is refused before it is read: the connection is
  // taken from libsoup, answered 413 and closed.
  static void onGotHeaders(SoupServerMessage* msg, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
    const SoupEncoding enc = soup_message_headers_get_encoding(h);
    const bool body =
        enc == SOUP_ENCODING_CHUNKED || enc == SOUP_ENCODING_EOF ||
        (enc == SOUP_ENCODING_CONTENT_LENGTH && soup_message_headers_get_content_length(h) > 0);
    if (!body) return;
    logLine("sinyal sunucusu: sınır: istek gövdesi (" +
            clientAddress(msg, self->config.trustProxy) + ")");
    GIOStream* s = soup_server_message_steal_connection(msg);
    if (!s) return;
    static constexpr char kAnswer[] =
        "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    GOutputStream* out = g_io_stream_get_output_stream(s);
    if (G_IS_POLLABLE_OUTPUT_STREAM(out))
      g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(out), kAnswer,
                                                 sizeof kAnswer - 1, nullptr, nullptr);
    g_io_stream_close(s, nullptr, nullptr);
    g_object_unref(s);
  }

  // Server thread: libsoup starts reading a request.
  static void onRequestStarted(SoupServer*, SoupServerMessage* msg, gpointer p) {
    g_signal_connect(msg, "got-headers", G_CALLBACK(&Impl::onGotHeaders), p);
  }

  // Server thread: a client connected. Past its address's share of plain
  // connections it is closed at once; else it reaches libsoup through its
  // guard (and its TLS layer, with a certificate).
  static void onIncoming(GSocketConnection* conn, Impl* self) {
    GSocketAddress* remote = g_socket_connection_get_remote_address(conn, nullptr);
    GSocketAddress* local = g_socket_connection_get_local_address(conn, nullptr);
    if (!remote || !local) {
      if (remote) g_object_unref(remote);
      if (local) g_object_unref(local);
      g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
      return;
    }
    std::string key = "*";
    if (G_IS_INET_SOCKET_ADDRESS(remote)) {
      char* ip = g_inet_address_to_string(
          g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
      key = server::LimitKey(ip);
      g_free(ip);
    }
    // Behind a reverse proxy every client shares the proxy's address: only
    // the total counts then (the proxy bounds its clients itself).
    if (self->config.trustProxy) key.clear();
    auto& places = *self->places;
    bool admitted = places.total.Acquire("*");
    if (admitted && !key.empty() && !places.perAddress.Acquire(key)) {
      places.total.Release("*");
      admitted = false;
    }
    GIOStream* base = G_IO_STREAM(g_object_ref(conn));
    if (admitted && self->cert) {
      GError* err = nullptr;
      // No client certificates are asked for, so no CA database is loaded
      // for each connection.
      GIOStream* tls = G_IO_STREAM(
          g_initable_new(g_tls_backend_get_server_connection_type(g_tls_backend_get_default()),
                         nullptr, &err, "base-io-stream", base, "certificate", self->cert,
                         "database", nullptr, "authentication-mode", G_TLS_AUTHENTICATION_NONE,
                         "require-close-notify", FALSE, nullptr));
      g_object_unref(base);
      base = tls;
      if (err) g_error_free(err);
    }
    if (!admitted || !base) {
      if (!admitted)
        logLine("sinyal sunucusu: sınır: http bağlantısı (" + (key.empty() ? "vekil" : key) + ")");
      if (admitted) {
        if (!key.empty()) places.perAddress.Release(key);
        places.total.Release("*");
      }
      if (base) g_object_unref(base);
      g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
      g_object_unref(remote);
      g_object_unref(local);
      return;
    }
    server::GuardLimits gl;
    gl.maxMessage = self->config.limits.maxMessage;
    gl.headerTimeoutMs = self->config.limits.headerTimeoutMs;
    GIOStream* guarded =
        server::NewGuardedStream(base, gl, [weak = std::weak_ptr<HttpPlaces>(self->places), key] {
          if (auto pl = weak.lock()) {
            if (!key.empty()) pl->perAddress.Release(key);
            pl->total.Release("*");
          }
        });
    g_object_unref(base);
    server::AttachGuard(remote, guarded);
    soup_server_accept_iostream(self->server, guarded, local, remote, nullptr);
    g_object_unref(guarded);
    g_object_unref(remote);
    g_object_unref(local);
    return;
  }

  // Server thread: takes what waits in the listen queue, a batch at a time.
  static gboolean onAcceptable(GSocket*, GIOCondition, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    for (int i = 0; i < kAcceptBatch; ++i) {
      GError* err = nullptr;
      GSocket* s = g_socket_accept(self->listener, nullptr, &err);
      if (!s) {
        const bool empty = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        if (!empty) {
          logLine(std::string("sinyal sunucusu: bağlantı kabul edilemedi: ") + err->message);
          self->pauseAccepting();
        }
        g_error_free(err);
        return self->acceptable ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      }
      GSocketConnection* conn = g_socket_connection_factory_create_connection(s);
      g_object_unref(s);
      onIncoming(conn, self);
      g_object_unref(conn);
    }
    return G_SOURCE_CONTINUE;
  }

  void startAccepting() {
    acceptable = g_socket_create_source(listener, G_IO_IN, nullptr);
    g_source_set_callback(acceptable, G_SOURCE_FUNC(&Impl::onAcceptable), this, nullptr);
    g_source_attach(acceptable, ctx);
  }

  void stopAccepting() {
    for (GSource** src : {&acceptable, &acceptPause}) {
      if (*src) {
        g_source_destroy(*src);
        g_source_unref(*src);
        *src = nullptr;
      }
    }
  }

  void pauseAccepting() {
    stopAccepting();
    acceptPause = g_timeout_source_new(kAcceptPauseMs);
    g_source_set_callback(
        acceptPause,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Impl*>(p);
          g_source_unref(self->acceptPause);
          self->acceptPause = nullptr;
          self->startAccepting();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(acceptPause, ctx);
  }

  Result<void> listen() {
    GError* err = nullptr;
    if (tls()) {
      cert =
          g_tls_certificate_new_from_files(config.certFile.c_str(), config.keyFile.c_str(), &err);
      if (!cert) {
        std::string m = err ? err->message : "sertifika okunamadı";
        if (err) g_error_free(err);
        return fail("sertifika: " + m);
      }
    }
    // This side accepts connections (and does TLS) itself, so that every
    // byte passes a guard before libsoup buffers it.
    server = soup_server_new(nullptr, nullptr);
    // Compressed messages could inflate far past the size limit.
    soup_server_remove_websocket_extension(server, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
    server::AddHttpHandlers(server, config);
    soup_server_add_websocket_handler(server, "/ws", nullptr, nullptr, &Impl::onWebsocket, this,
                                      nullptr);
    g_signal_connect(server, "request-started", G_CALLBACK(&Impl::onRequestStarted), this);
    places = std::make_shared<HttpPlaces>(config.limits);

    GInetAddress* ia = g_inet_address_new_from_string(config.address.c_str());
    GSocketAddress* sa = g_inet_socket_address_new(ia, config.port);
    g_object_unref(ia);
    listener = g_socket_new(g_socket_address_get_family(sa), G_SOCKET_TYPE_STREAM,
                            G_SOCKET_PROTOCOL_TCP, &err);
    bool listening = listener != nullptr;
    if (listening) {
      g_socket_set_blocking(listener, FALSE);
      g_socket_set_listen_backlog(listener, kListenBacklog);
      listening = g_socket_bind(listener, sa, TRUE, &err) && g_socket_listen(listener, &err);
    }
    g_object_unref(sa);
    GSocketAddress* effective = listening ? g_socket_get_local_address(listener, &err) : nullptr;
    if (!effective) {
      std::string m = err ? err->message : "dinlenemedi";
      if (err) g_error_free(err);
      return fail(m);
    }
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
    g_object_unref(effective);
    startAccepting();
    return ok();
  }

  Result<void> setUp() {
    auto b = config.redis.empty() ? server::NewMemoryBackend(config)
                                  : server::NewRedisBackend(config, ctx);
    if (!b) return std::unexpected(b.error());
    backend = std::move(*b);
    hub = std::make_unique<server::Hub>(config, *backend);
    return listen();
  }

  void run(std::promise<Result<uint16_t>> ready) {
    pthread_setname_np(pthread_self(), "qel-signal");
    g_main_context_push_thread_default(ctx);
    loop = g_main_loop_new(ctx, FALSE);
    auto up = setUp();
    if (!up) {
      ready.set_value(std::unexpected(up.error()));
    } else {
      GSource* sweep = g_timeout_source_new(static_cast<guint>(config.sweepMs));
      g_source_set_callback(
          sweep,
          [](gpointer p) -> gboolean {
            static_cast<Impl*>(p)->hub->Sweep();
            return G_SOURCE_CONTINUE;
          },
          this, nullptr);
      g_source_attach(sweep, ctx);
      ready.set_value(port);
      g_main_loop_run(loop);
      g_source_destroy(sweep);
      g_source_unref(sweep);
    }
    // Shut down on this thread: close what is open and let the closes finish.
    stopAccepting();
    if (listener) g_socket_close(listener, nullptr);
    if (hub) hub->CloseAll();
    if (server) soup_server_disconnect(server);
    const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (hub && hub->Connections() > 0 && g_get_monotonic_time() < deadline)
      g_main_context_iteration(ctx, FALSE);
    hub.reset();
    if (server) g_object_unref(server);
    if (listener) g_object_unref(listener);
    if (cert) g_object_unref(cert);
    backend.reset();
    while (g_main_context_pending(ctx)) g_main_context_iteration(ctx, FALSE);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(ctx);
  }
};

SignalServer::SignalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<SignalServer>> SignalServer::Start(uint16_t port, bool verbose) {
  ServerConfig config;
  config.port = port;
  config.verbose = verbose;
  return Start(config);
}

Result<std::unique_ptr<SignalServer>> SignalServer::Start(const ServerConfig& config) {
  if (auto v = server::Validate(config); !v) return std::unexpected(v.error());
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->ctx = g_main_context_new();
  std::promise<Result<uint16_t>> ready;
  auto fut = ready.get_future();
  Impl* raw = impl.get();
  impl->thread =
      std::thread([raw, ready = std::move(ready)]() mutable { raw->run(std::move(ready)); });
  auto got = fut.get();
  if (!got) {
    impl->thread.join();
    g_main_context_unref(impl->ctx);
    return std::unexpected(got.error());
  }
  return std::unique_ptr<SignalServer>(new SignalServer(std::move(impl)));
}

SignalServer::~SignalServer() {
  g_main_context_invoke(
      impl_->ctx,
      [](gpointer p) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(p));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  impl_->thread.join();
  g_main_context_unref(impl_->ctx);
}

uint16_t SignalServer::port() const {
  return impl_->port;
}

std::string SignalServer::url() const {
  return std::string(impl_->tls() ? "wss://" : "ws://") + impl_->host() + ":" +
         std::to_string(impl_->port) + "/ws";
}

std::string SignalServer::consoleUrl() const {
  return std::string(impl_->tls() ? "https://" : "http://") + impl_->host() + ":" +
         std::to_string(impl_->port) + "/";
}

}  // namespace qel
