// The signaling server under load, each figure beside a reference measured
// in the same run: a bare libsoup WebSocket echo server (this program started
// again with --echo-server), on the same loopback and the same library.
//
//   signal_server_bench [--hosts=N] [--messages=M]
//
// 1. Memory per idle registered host: N hosts connect and register; the
//    server's resident memory grows by so much per connection. Reference:
//    the same N idle connections to the echo server.
// 2. Relayed signaling messages per second from a viewer to a host within one
//    session. Reference: the echo server's messages per second through one
//    connection (each message in and out of the server once, as a relay).

#include <glib-unix.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ws_bench_support.h"
#include "shell/util.h"

namespace {

using Clock = std::chrono::steady_clock;
using qel::bench::Child;
using qel::bench::echoServer;
using qel::bench::spawn;

// ---- clients on this process's main context --------------------------------

struct Client {
  SoupWebsocketConnection* ws = nullptr;
  long received = 0;
  std::string last;
};

void iterateUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
  const gint64 end = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
  while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
}

std::vector<Client*> connectAll(SoupSession* session, const std::string& url, int n) {
  std::vector<Client*> out;
  int pending = n;
  for (int i = 0; i < n; ++i) {
    auto* c = new Client;
    out.push_back(c);
    SoupMessage* msg = soup_message_new(SOUP_METHOD_GET, url.c_str());
    struct Ctx {
      Client* c;
      int* pending;
    };
    soup_session_websocket_connect_async(
        session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* ctx = static_cast<Ctx*>(p);
          ctx->c->ws = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, nullptr);
          if (ctx->c->ws) {
            soup_websocket_connection_set_max_incoming_payload_size(ctx->c->ws, 0);
            soup_websocket_connection_set_keepalive_interval(ctx->c->ws, 0);
            g_signal_connect(ctx->c->ws, "message",
                             G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer p) {
                               auto* c = static_cast<Client*>(p);
                               ++c->received;
                               if (c->received < 4) {
                                 gsize n = 0;
                                 const auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
                                 c->last.assign(d, n);
                               }
                             }),
                             ctx->c);
          }
          --*ctx->pending;
          delete ctx;
        },
        new Ctx{c, &pending});
    g_object_unref(msg);
    // A few at a time: libsoup listens with a short accept queue, and a
    // dropped SYN costs seconds of retransmission.
    iterateUntil([&] { return pending - (n - i - 1) <= 8; });
  }
  iterateUntil([&] { return pending == 0; });
  return out;
}

void CloseAll(std::vector<Client*>& clients) {
  for (auto* c : clients) {
    if (c->ws) {
      g_signal_handlers_disconnect_by_data(c->ws, c);
      g_object_unref(c->ws);
    }
    delete c;
  }
  clients.clear();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

void sendJson(Client* c, const qel::json& m) {
  soup_websocket_connection_send_text(c->ws, qel::dumpJSON(m).c_str());
}

// Messages per second from `from` arriving at `to`, `count` messages.
double rate(Client* from, Client* to, int count, const std::function<std::string(int)>& make) {
  const long base = to->received;
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    soup_websocket_connection_send_text(from->ws, make(i).c_str());
    // Keep a bounded number in flight so neither side buffers without end.
    if (i % 256 == 255) iterateUntil([&] { return to->received - base >= i - 512; });
  }
  iterateUntil([&] { return to->received - base >= count; });
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return (to->received - base) / s;
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = 2000, messages = 50000;
  std::string echoPortFile;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--hosts=", 8) == 0) hosts = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--messages=", 11) == 0) messages = std::atoi(argv[i] + 11);
    if (std::strncmp(argv[i], "--echo-server=", 14) == 0) echoPortFile = argv[i] + 14;
  }
  if (!echoPortFile.empty()) return echoServer(echoPortFile);

  char tmpl[] = "/tmp/qel-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Child server, echo;
  const std::string n = std::to_string(hosts + 100);
  if (!spawn(server,
             {QEL_SIGNAL_SERVER_BIN, "--port=0", "--port-file=" + dir + "/server",
              "--max-connections=" + n, "--conns-per-ip=" + n, "--registrations-per-ip=" + n,
              "--bytes-per-minute=1073741824"},
             dir + "/server") ||
      !spawn(echo, {"/proc/self/exe", "--echo-server=" + dir + "/echo"}, dir + "/echo")) {
    std::fprintf(stderr, "could not start the servers\n");
    return 1;
  }
  SoupSession* session =
      soup_session_new_with_options("max-conns", 100000, "max-conns-per-host", 100000, nullptr);

  // 1. Idle registered hosts.
  const long before = server.rssKiB();
  auto clients = connectAll(session, server.url, hosts);
  for (size_t i = 0; i < clients.size(); ++i)
    if (clients[i]->ws)
      sendJson(clients[i], {{"t", "hello-host"}, {"deviceSecret", qel::randomHex(32).value()}});
  iterateUntil([&] {
    for (auto* c : clients)
      if (c->ws && c->received == 0) return false;
    return true;
  });
  int registered = 0;
  for (auto* c : clients) registered += c->last.find("registered") != std::string::npos;
  const long after = server.rssKiB();
  CloseAll(clients);

  const long echoBefore = echo.rssKiB();
  auto echoClients = connectAll(session, echo.url, hosts);
  const long echoAfter = echo.rssKiB();
  int echoOpen = 0;
  for (auto* c : echoClients) echoOpen += c->ws != nullptr;
  CloseAll(echoClients);

  const double perHost = (after - before) * 1024.0 / std::max(1, registered);
  const double perEcho = (echoAfter - echoBefore) * 1024.0 / std::max(1, echoOpen);
  std::printf("idle registered hosts: %d of %d, server memory %.1f KiB per connection\n",
              registered, hosts, perHost / 1024);
  std::printf(
      "  reference, bare echo server: %d connections, %.1f KiB per connection; ratio %.2f\n",
      echoOpen, perEcho / 1024, perEcho > 0 ? perHost / perEcho : 0.0);

  // 2. Relayed signaling messages: one session, viewer -> host.
  auto pair = connectAll(session, server.url, 2);
  Client *host = pair[0], *viewer = pair[1];
  sendJson(host, {{"t", "hello-host"}, {"deviceSecret", qel::randomHex(32).value()}});
  iterateUntil([&] { return host->received >= 1; });
  const std::string id = qel::str(*qel::parseJSON(host->last), "id");
  sendJson(viewer, {{"t", "connect"}, {"id", id}});
  iterateUntil([&] { return viewer->received >= 1 && host->received >= 2; });
  const std::string sid = qel::str(*qel::parseJSON(viewer->last), "sid");
  const std::string pad(150, 'c');
  auto relayMsg = [&](int i) {
    return qel::dumpJSON({{"t", "signal"}, {"sid", sid}, {"data", {{"candidate", pad}, {"i", i}}}});
  };
  const double relayed = rate(viewer, host, messages, relayMsg);

  auto one = connectAll(session, echo.url, 1);
  const double echoed = rate(one[0], one[0], messages, relayMsg);
  std::printf("relayed signaling messages: %.0f per second (%d messages of %zu bytes)\n", relayed,
              messages, relayMsg(0).size());
  std::printf("  reference, bare echo server: %.0f per second; ratio %.2f\n", echoed,
              relayed / echoed);
  CloseAll(pair);
  CloseAll(one);
  g_object_unref(session);
  ::unlink((dir + "/server").c_str());
  ::unlink((dir + "/echo").c_str());
  ::rmdir(dir.c_str());
  return 0;
}
