#include "server/signal_server.h"

#include <glib.h>
#include <libsoup/soup.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "shell/log.h"
#include "shell/util.h"

namespace qel {

namespace {

struct Conn {
  SignalServer::Impl* srv = nullptr;
  SoupWebsocketConnection* ws = nullptr;
  enum class Role { none, host, viewer } role = Role::none;
  std::string id;              // device ID, for a host
  std::set<std::string> sids;  // sessions this connection is part of
};

struct Sess {
  Conn* host = nullptr;
  Conn* viewer = nullptr;
};

void sendTo(Conn* c, const json& msg) {
  if (c && soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_send_text(c->ws, dumpJSON(msg).c_str());
}

}  // namespace

// Everything below runs on the server's own thread, so the maps need no lock.
struct SignalServer::Impl {
  bool verbose = false;
  std::thread thread;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  uint16_t port = 0;

  std::map<std::string, std::string> idBySecret;
  std::map<std::string, Conn*> hosts;  // device ID -> its connection
  std::map<std::string, Sess> sessions;
  std::set<Conn*> conns;

  void say(const std::string& s) {
    if (verbose) logLine("sinyal sunucusu: " + s);
  }

  std::string newID() {
    for (;;) {
      auto b = randomBytes(8);
      uint64_t v = 0;
      for (auto x : b) v = (v << 8) | x;
      std::string id = std::to_string(100000000 + v % 900000000);
      bool used = false;
      for (const auto& [s, i] : idBySecret) used = used || i == id;
      if (!used) return id;
    }
  }

  void endSession(const std::string& sid) {
    auto it = sessions.find(sid);
    if (it == sessions.end()) return;
    if (it->second.host) it->second.host->sids.erase(sid);
    if (it->second.viewer) it->second.viewer->sids.erase(sid);
    sessions.erase(it);
  }

  void onHello(Conn* c, const json& m) {
    const std::string secret = str(m, "deviceSecret");
    if (secret.empty()) {
      sendTo(c, json{{"t", "error"}, {"code", "bad-hello"}});
      return;
    }
    auto& id = idBySecret[secret];
    if (id.empty()) id = newID();
    if (auto it = hosts.find(id); it != hosts.end() && it->second != c) {
      Conn* old = it->second;
      sendTo(old, json{{"t", "error"}, {"code", "replaced"}});
      dropHost(old, "host-replaced");
    }
    c->role = Conn::Role::host;
    c->id = id;
    hosts[id] = c;
    say("cihaz " + id + " kaydoldu (" + str(m, "name") + ", " + str(m, "os") + ")");
    sendTo(c, json{{"t", "registered"}, {"id", id}});
  }

  void dropHost(Conn* c, const char* reason) {
    if (auto it = hosts.find(c->id); it != hosts.end() && it->second == c) hosts.erase(it);
    for (const auto& sid : std::set<std::string>(c->sids)) {
      sendTo(sessions[sid].viewer, json{{"t", "bye"}, {"sid", sid}, {"reason", reason}});
      endSession(sid);
    }
    c->role = Conn::Role::none;
  }

  void onConnect(Conn* c, const json& m) {
    auto it = hosts.find(str(m, "id"));
    if (it == hosts.end()) {
      sendTo(c, json{{"t", "error"}, {"code", "offline"}});
      return;
    }
    c->role = Conn::Role::viewer;
    const std::string sid = randomHex(8);
    sessions[sid] = Sess{it->second, c};
    c->sids.insert(sid);
    it->second->sids.insert(sid);
    say("oturum " + sid + " -> " + it->first);
    sendTo(c, json{{"t", "session"}, {"sid", sid}});
    sendTo(it->second, json{{"t", "incoming"},
                            {"sid", sid},
                            {"from", {{"name", str(m, "name")}, {"tech", str(m, "tech")}}}});
  }

  void onMessage(Conn* c, const json& m) {
    static const std::set<std::string> fromHost = {"challenge", "auth-result", "signal", "bye",
                                                   "path"};
    static const std::set<std::string> fromViewer = {"auth", "signal", "bye"};
    const std::string t = str(m, "t");
    if (t == "ping") {
      sendTo(c, json{{"t", "pong"}});
      return;
    }
    if (t == "hello-host" && c->role != Conn::Role::viewer) return onHello(c, m);
    if (t == "connect" && c->role != Conn::Role::host) return onConnect(c, m);

    // Relay, only within a session this connection belongs to.
    const std::string sid = str(m, "sid");
    auto it = sessions.find(sid);
    if (it == sessions.end()) return;
    Sess s = it->second;
    if (c == s.host && fromHost.count(t)) {
      sendTo(s.viewer, m);
    } else if (c == s.viewer && fromViewer.count(t)) {
      sendTo(s.host, m);
    } else {
      return;
    }
    if (t == "bye") endSession(sid);
  }

  void onClosed(Conn* c) {
    if (c->role == Conn::Role::host) {
      dropHost(c, "host-offline");
    } else {
      for (const auto& sid : std::set<std::string>(c->sids)) {
        sendTo(sessions[sid].host,
               json{{"t", "bye"}, {"sid", sid}, {"reason", "peer-disconnected"}});
        endSession(sid);
      }
    }
    conns.erase(c);
    g_signal_handlers_disconnect_by_data(c->ws, c);
    g_object_unref(c->ws);
    delete c;
  }

  static void onWebsocket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* ws,
                          gpointer p) {
    auto* self = static_cast<Impl*>(p);
    auto* c = new Conn{};
    c->srv = self;
    c->ws = SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws));
    soup_websocket_connection_set_max_incoming_payload_size(ws, 0);
    self->conns.insert(c);
    g_signal_connect(ws, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer p) {
                       auto* c = static_cast<Conn*>(p);
                       gsize n = 0;
                       const auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
                       auto m = parseJSON(std::string_view(d ? d : "", n));
                       if (m && m->is_object()) c->srv->onMessage(c, *m);
                     }),
                     c);
    g_signal_connect(ws, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer p) {
                       auto* c = static_cast<Conn*>(p);
                       c->srv->onClosed(c);
                     }),
                     c);
  }

  void run(uint16_t wanted, std::promise<Result<uint16_t>> ready) {
    ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop = g_main_loop_new(ctx, FALSE);
    server = soup_server_new(nullptr, nullptr);
    soup_server_add_websocket_handler(server, "/ws", nullptr, nullptr, &Impl::onWebsocket, this,
                                      nullptr);
    GError* err = nullptr;
    if (!soup_server_listen_local(server, wanted, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
      ready.set_value(std::unexpected(Error(err ? err->message : "dinlenemedi")));
      if (err) g_error_free(err);
    } else {
      GSList* uris = soup_server_get_uris(server);
      if (uris) port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      ready.set_value(port);
      g_main_loop_run(loop);
    }
    // Shut down on this thread: close what is open and let the closes finish.
    for (Conn* c : std::set<Conn*>(conns))
      if (soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(c->ws, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    soup_server_disconnect(server);
    const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (!conns.empty() && g_get_monotonic_time() < deadline)
      g_main_context_iteration(ctx, FALSE);
    for (Conn* c : std::set<Conn*>(conns)) {
      g_signal_handlers_disconnect_by_data(c->ws, c);
      g_object_unref(c->ws);
      delete c;
    }
    conns.clear();
    g_object_unref(server);
    while (g_main_context_pending(ctx)) g_main_context_iteration(ctx, FALSE);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(ctx);
  }
};

SignalServer::SignalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<SignalServer>> SignalServer::start(uint16_t port, bool verbose) {
  auto impl = std::make_unique<Impl>();
  impl->verbose = verbose;
  std::promise<Result<uint16_t>> ready;
  auto fut = ready.get_future();
  Impl* raw = impl.get();
  impl->thread = std::thread(
      [raw, port, ready = std::move(ready)]() mutable { raw->run(port, std::move(ready)); });
  auto got = fut.get();
  if (!got) {
    impl->thread.join();
    if (impl->ctx) g_main_context_unref(impl->ctx);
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
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ws";
}

}  // namespace qel
