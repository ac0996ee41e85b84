#pragma once

#include <gio/gio.h>

namespace qel::update {

// A cancel signal for one update attempt's network work. Cancel from any
// thread (the user's "stop", the host closing); the request under way
// notices it at its next read and fails with a cancellation error.
class Cancellation {
 public:
  Cancellation() : c_(g_cancellable_new()) {}
  ~Cancellation() { g_object_unref(c_); }
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void Cancel() { g_cancellable_cancel(c_); }
  bool cancelled() const { return g_cancellable_is_cancelled(c_) != FALSE; }
  GCancellable* native() const { return c_; }

 private:
  GCancellable* c_;
};

}  // namespace qel::update
