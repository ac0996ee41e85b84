#include "shell/context_sequence.h"

#include <glib.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "shell/log.h"

namespace qel {

namespace {

struct TimerData {
  std::shared_ptr<DelayedTask> task;
  ContextSequence* seq;  // its Stop destroys the source before it goes
};

}  // namespace

ContextSequence::ContextSequence(std::string name, GMainContext* ctx)
    : name_(std::move(name)), ctx_(g_main_context_ref(ctx ? ctx : g_main_context_default())) {}

ContextSequence::~ContextSequence() {
  Stop();
  g_main_context_unref(ctx_);
}

void ContextSequence::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(task));
  if (drainSource_) return;
  // Attaching from any thread is safe and wakes the context's thread. It
  // happens under the lock so that Stop never meets a half-made source; GLib
  // calls none of ours while it holds its own lock, so the order is fixed.
  // The source holds `this`; Stop destroys it before this record goes.
  drainSource_ = g_idle_source_new();
  g_source_set_priority(drainSource_, G_PRIORITY_DEFAULT);
  g_source_set_callback(drainSource_, &ContextSequence::drainCb, this, nullptr);
  g_source_attach(drainSource_, ctx_);
}

int ContextSequence::drainCb(void* self) {
  return static_cast<ContextSequence*>(self)->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool ContextSequence::drain() {
  // A bounded batch per dispatch, so that input, drawing and timers are not
  // starved by a flood of posts; the rest follows in the next dispatch,
  // still in order.
  for (int i = 0; i < 64; ++i) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || stopped_) {
        if (drainSource_) g_source_unref(drainSource_);
        drainSource_ = nullptr;
        return false;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    RunGuarded(name_, task);
  }
  return true;
}

TaskHandle ContextSequence::PostDelayed(std::chrono::milliseconds delay,
                                        std::function<void()> task) {
  auto delayed = std::make_shared<DelayedTask>(std::move(task));
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, delay.count())));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<TimerData*>(p);
        d->seq->runDue(d->task);
        return G_SOURCE_REMOVE;
      },
      new TimerData{delayed, this}, [](gpointer p) { delete static_cast<TimerData*>(p); });
  const auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
  std::lock_guard lock(mu_);
  if (stopped_) {
    delayed->Cancel();
    g_source_unref(source);
    return TaskHandle(delayed);
  }
  sweepTimers();
  g_source_attach(source, ctx_);
  timers_.push_back(
      {delayed, source, due, nextOrder_++});  // our reference from g_timeout_source_new
  return TaskHandle(delayed);
}

void ContextSequence::runDue(const std::shared_ptr<DelayedTask>& fired) {
  std::vector<const Timer*> ready;
  std::vector<std::shared_ptr<DelayedTask>> run;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (const Timer& t : timers_) {
      if (t.task->Pending() && (t.due <= now || t.task == fired)) ready.push_back(&t);
    }
    std::sort(ready.begin(), ready.end(), [](const Timer* a, const Timer* b) {
      return a->due != b->due ? a->due < b->due : a->order < b->order;
    });
    run.reserve(ready.size());
    for (const Timer* t : ready) run.push_back(t->task);
  }
  // The others' timeouts find their tasks done and do nothing.
  for (const auto& task : run) RunGuarded(name_, [&task] { task->RunIfPending(); });
}

void ContextSequence::sweepTimers() {
  // A timer restarted over and over (a grace period renewed per message)
  // would otherwise pile up finished and cancelled entries, and cancelled
  // timeouts would stay attached until they fall due.
  if (timers_.size() < sweepAt_) return;
  std::vector<Timer> keep;
  for (Timer& t : timers_) {
    if (t.task->Pending()) {
      keep.push_back(t);
    } else {
      g_source_destroy(t.source);
      g_source_unref(t.source);
    }
  }
  timers_.swap(keep);
  sweepAt_ = std::max<size_t>(32, timers_.size() * 2);
}

bool ContextSequence::IsCurrent() const {
  return g_main_context_is_owner(ctx_);
}

void ContextSequence::Stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<Timer> timers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    timers.swap(timers_);
    if (drainSource_) {
      g_source_destroy(drainSource_);
      g_source_unref(drainSource_);
      drainSource_ = nullptr;
    }
  }
  for (Timer& t : timers) {
    t.task->Cancel();
    g_source_destroy(t.source);
    g_source_unref(t.source);
  }
}

}  // namespace qel
