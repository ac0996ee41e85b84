/*
 * Holds the process-wide UI queue, built on first use, and the loop count.
 */
#include "platform/linux/gtk/ui_queue.h"

#include <glib.h>

#include <atomic>

namespace qel::gtk {

namespace {
std::atomic<int> g_loops{0};
}

UiQueue& uiQueue() {
  static UiQueue* q = new UiQueue("qel-ui", nullptr);
  return *q;
}

bool uiLoopRunning() {
  return g_loops.load() > 0;
}

void setUiLoopRunning(bool running) {
  // Two starts and one stop leave 1: still running.
  g_loops += running ? 1 : -1;
}

bool onUiThread() {
  // False while no thread has acquired the context.
  return g_main_context_is_owner(g_main_context_default());
}

}  // namespace qel::gtk
