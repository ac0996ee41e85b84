#include "platform/linux/gtk/ui_queue.h"

#include <exception>

#include "shell/log.h"

namespace qel::gtk {

namespace {
std::atomic<int> g_loops{0};
}

void UiQueue::Post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(fn));
    if (!scheduled_) scheduled_ = schedule = true;
  }
  // g_idle_add is safe from any thread; the source runs on the default
  // context, which the UI thread iterates.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drainCb, this, nullptr);
}

gboolean UiQueue::drainCb(gpointer self) {
  return static_cast<UiQueue*>(self)->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool UiQueue::drain() {
  // A bounded batch per dispatch, so input and drawing are not starved by a
  // flood of pushes; the rest follows in the next dispatch, still in order.
  for (int i = 0; i < 64; ++i) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (q_.empty()) {
        scheduled_ = false;
        return false;
      }
      fn = std::move(q_.front());
      q_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      logf("arayüz: %s", e.what());
    } catch (...) {
      logLine("arayüz: bilinmeyen hata");
    }
  }
  return true;
}

UiQueue& uiQueue() {
  static UiQueue* q = new UiQueue();
  return *q;
}

bool uiLoopRunning() {
  return g_loops.load() > 0;
}

void setUiLoopRunning(bool running) {
  g_loops += running ? 1 : -1;
}

bool onUiThread() {
  return g_main_context_is_owner(g_main_context_default());
}

}  // namespace qel::gtk
