// qel-signal-server: the local signaling server for tests and demo runs.
//
//   qel-signal-server [--port=N] [--port-file=FILE]
//
// N = 0 (the default) picks a free port. Once it listens it prints
// "ws://127.0.0.1:<port>/ws" on standard output and, with --port-file, writes
// the port number to FILE (for scripts that start it in the background); then
// it serves until interrupted (SIGINT/SIGTERM).

#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/log.h"
#include "server/signal_server.h"

int main(int argc, char** argv) {
  long port = 0;
  std::string portFile;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "--port=", 7) == 0) {
      char* end = nullptr;
      port = std::strtol(a + 7, &end, 10);
      if (!end || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "geçersiz port: %s\n", a + 7);
        return 2;
      }
    } else if (std::strncmp(a, "--port-file=", 12) == 0) {
      portFile = a + 12;
    } else {
      std::fprintf(stderr, "kullanım: %s [--port=N] [--port-file=FILE]\n", argv[0]);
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
  if (!portFile.empty()) {
    // Written whole under a temporary name, so a reader never sees half a number.
    const std::string tmp = portFile + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fprintf(f, "%u\n", static_cast<unsigned>((*server)->port())) < 0 ||
        std::fclose(f) != 0 || std::rename(tmp.c_str(), portFile.c_str()) != 0) {
      std::fprintf(stderr, "port dosyası yazılamadı: %s\n", portFile.c_str());
      return 1;
    }
  }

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
