#include "server/signal_server.h"

#include <glib.h>
#include <libsoup/soup.h>
#include <pthread.h>

#include <future>
#include <thread>

#include "server/backend.h"
#include "server/http.h"
#include "server/hub.h"
#include "shell/log.h"

namespace qel {

using server::ServerConfig;

// Everything but start and the destructor runs on the server's own thread.
struct SignalServer::Impl {
  ServerConfig config;
  std::thread thread;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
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
    self->hub->Accept(ws, clientAddress(msg, self->config.trustProxy));
  }

  Result<void> listen() {
    GError* err = nullptr;
    if (tls()) {
      GTlsCertificate* cert =
          g_tls_certificate_new_from_files(config.certFile.c_str(), config.keyFile.c_str(), &err);
      if (!cert) {
        std::string m = err ? err->message : "sertifika okunamadı";
        if (err) g_error_free(err);
        return fail("sertifika: " + m);
      }
      server = soup_server_new("tls-certificate", cert, nullptr);
      g_object_unref(cert);
    } else {
      server = soup_server_new(nullptr, nullptr);
    }
    server::AddHttpHandlers(server, config);
    soup_server_add_websocket_handler(server, "/ws", nullptr, nullptr, &Impl::onWebsocket, this,
                                      nullptr);
    GInetAddress* ia = g_inet_address_new_from_string(config.address.c_str());
    GSocketAddress* sa = g_inet_socket_address_new(ia, config.port);
    g_object_unref(ia);
    const bool listening = soup_server_listen(
        server, sa, tls() ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0),
        &err);
    g_object_unref(sa);
    if (!listening) {
      std::string m = err ? err->message : "dinlenemedi";
      if (err) g_error_free(err);
      return fail(m);
    }
    GSList* uris = soup_server_get_uris(server);
    if (uris) port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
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
    if (hub) hub->CloseAll();
    if (server) soup_server_disconnect(server);
    const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (hub && hub->Connections() > 0 && g_get_monotonic_time() < deadline)
      g_main_context_iteration(ctx, FALSE);
    hub.reset();
    if (server) g_object_unref(server);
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
