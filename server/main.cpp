// qel-signal-server: the signaling service. See --help; with no options it
// listens on a free loopback port, for tests and local runs. "--config=FILE"
// reads options from a file (options_file.h), as the system service does.
//
// Once it listens it prints the WebSocket address ("ws://127.0.0.1:<port>/ws")
// and the console's address on standard output and, with --port-file, writes
// the port number to FILE (for scripts that start it in the background);
// then it serves until interrupted (SIGINT/SIGTERM).

#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/config.h"
#include "server/id_store.h"
#include "server/options_file.h"
#include "server/signal_server.h"

namespace {

constexpr const char* kConfigUsage =
    "  --config=DOSYA          seçenekleri bu dosyadan oku (satır başına ad = değer;\n"
    "                          sonra gelen komut satırı seçenekleri dosyayı geçer)\n";

}  // namespace

int main(int argc, char** argv) {
  // Before any TLS connection exists: the TLS layer reads it once.
  g_setenv("G_TLS_GNUTLS_PRIORITY", qel::server::kTlsPriority, TRUE);
  auto expanded = qel::server::ExpandConfigFiles(argc, argv);
  if (!expanded) {
    std::fprintf(stderr, "%s\n", expanded.error().message().c_str());
    return 2;
  }
  std::vector<char*> args;
  for (auto& a : *expanded) args.push_back(a.data());
  args.push_back(nullptr);
  argc = static_cast<int>(expanded->size());
  argv = args.data();

  auto config = qel::server::ParseArgs(argc, argv);
  if (!config) {
    if (config.error().message() == "help") {
      std::fputs((qel::server::UsageText(argv[0]) + kConfigUsage).c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", config.error().message().c_str(),
                 qel::server::UsageText(argv[0]).c_str());
    return 2;
  }
  auto server = qel::SignalServer::Start(*config);
  if (!server) {
    std::fprintf(stderr, "sinyal sunucusu başlatılamadı: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%s\nkonsol: %s\n", (*server)->url().c_str(), (*server)->consoleUrl().c_str());
  std::fflush(stdout);
  if (!config->portFile.empty()) {
    // Written whole under a temporary name, so a reader never sees half a number.
    auto w = qel::server::WriteFileAtomically(config->portFile,
                                              std::to_string((*server)->port()) + "\n");
    if (!w) {
      std::fprintf(stderr, "port dosyası yazılamadı: %s\n", config->portFile.c_str());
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
