#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

#include <glib.h>

namespace qel::gtk {

// The one queue of work for the UI thread (the thread that runs the default
// GLib main context). Posted functions run in posting order: one mutex-guarded
// queue drained by one idle source, never a mix of GLib sources whose
// different priorities would reorder them.
//
// Work posted while no main loop runs waits for the next one. Process-wide:
// see uiQueue().
class UiQueue {
 public:
  UiQueue() = default;
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Any thread.
  void Post(std::function<void()> fn);

 private:
  static gboolean drainCb(gpointer self);  // UI thread
  bool drain();

  std::mutex mu_;
  std::deque<std::function<void()>> q_;  // guarded by mu_
  bool scheduled_ = false;               // guarded by mu_: an idle source is pending
};

// The process's UI queue. Never destroyed, so work posted by late tasks at
// exit never meets a dead queue.
UiQueue& uiQueue();

// Whether a window's event loop is running on the UI thread now. Any thread.
// Waiters on the UI thread give up when it stops.
bool uiLoopRunning();
// Called by the window around its event loop (UI thread).
void setUiLoopRunning(bool running);

// Whether the calling thread is the UI thread (owns the default context, or
// no loop owns it yet and this is the thread that initialised GTK).
bool onUiThread();

}  // namespace qel::gtk
