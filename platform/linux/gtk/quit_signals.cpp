#include "platform/linux/gtk/quit_signals.h"

#include <csignal>
#include <memory>

#include <glib-unix.h>

namespace qel::gtk {

void quitOnSignals(std::function<void()> quit) {
  // Shared by the three sources; lives for the rest of the process.
  auto* fn = new std::function<void()>(std::move(quit));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        fn);
  }
}

}  // namespace qel::gtk
