#pragma once

// What the signaling benches share: a bare WebSocket echo server as the
// reference, and child server processes.

#include <glib-unix.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace qel::bench {

// The reference: a WebSocket echo server on loopback, nothing else. Writes
// its port to portFile and runs until SIGTERM.
inline int echoServer(const std::string& portFile) {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_websocket_handler(
      server, "/ws", nullptr, nullptr,
      [](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* ws, gpointer) {
        g_object_ref(ws);
        soup_websocket_connection_set_max_incoming_payload_size(ws, 0);
        g_signal_connect(
            ws, "message",
            G_CALLBACK(+[](SoupWebsocketConnection* c, gint type, GBytes* b, gpointer) {
              if (type == SOUP_WEBSOCKET_DATA_TEXT) {
                gsize n = 0;
                const auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
                std::string s(d, n);
                soup_websocket_connection_send_text(c, s.c_str());
              }
            }),
            nullptr);
        g_signal_connect(
            ws, "closed",
            G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer) { g_object_unref(c); }), nullptr);
      },
      nullptr, nullptr);
  // A listen queue as long as the signaling server's: thousands of clients
  // may connect at once.
  GSocket* sock =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* sa = g_inet_socket_address_new(lo, 0);
  g_socket_set_listen_backlog(sock, 4096);
  const bool listening =
      g_socket_bind(sock, sa, TRUE, nullptr) && g_socket_listen(sock, nullptr) &&
      soup_server_listen_socket(server, sock, SoupServerListenOptions(0), nullptr);
  g_object_unref(sa);
  g_object_unref(lo);
  g_object_unref(sock);
  if (!listening) return 1;
  GSList* uris = soup_server_get_uris(server);
  const int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  std::ofstream(portFile + ".tmp") << port << "\n";
  std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_object_unref(server);
  return 0;
}

// A child process (a server), ended with SIGTERM when it goes.
struct Child {
  pid_t pid = 0;
  std::string port;
  std::string url;
  ~Child() { End(SIGTERM); }
  void End(int sig) {
    if (pid > 0) {
      ::kill(pid, sig);
      ::waitpid(pid, nullptr, 0);
    }
    pid = 0;
  }
  long rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
  }
};

// Starts args and waits for the port it writes to portFile.
inline bool spawn(Child& c, std::vector<std::string> args, const std::string& portFile) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&c.pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  for (int i = 0; i < 3000; ++i) {
    if (std::ifstream(portFile) >> c.port) {
      c.url = "ws://127.0.0.1:" + c.port + "/ws";
      return true;
    }
    g_usleep(10000);
  }
  return false;
}

}  // namespace qel::bench
