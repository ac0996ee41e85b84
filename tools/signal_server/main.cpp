// qel-signal-server: the local signaling server for tests and demo runs.
//
//   qel-signal-server [--port=N]     N = 0 (default) picks a free port
//
// Prints "ws://127.0.0.1:<port>/ws" on standard output once it listens, then
// serves until interrupted (SIGINT/SIGTERM).

#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/log.h"
#include "tools/signal_server/signal_server.h"

int main(int argc, char** argv) {
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--port=", 7) == 0) {
      char* end = nullptr;
      port = std::strtol(a + 7, &end, 10);
      if (!end || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "geçersiz port: %s\n", a + 7);
        return 2;
      }
    } else {
      std::fprintf(stderr, "kullanım: %s [--port=N]\n", argv[0]);
      return 2;
    }
  }
  auto server = qel::SignalServer::start(static_cast<uint16_t>(port), /*verbose=*/true);
  if (!server) {
    std::fprintf(stderr, "sinyal sunucusu başlatılamadı: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->url().c_str());
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = +[](gpointer p) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(p));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  server->reset();
  return 0;
}
