#pragma once

// A private connection to the session bus and the named thread that
// dispatches its signals: what each Wayland route (the compositor's own API,
// the desktop portal) keeps for the whole run.
//
//   auto bus = wayland::BusThread::Start("qel-mutter");
//   unsigned id = (*bus)->Subscribe(sender, iface, member, path, nullptr, handler);
//   ... handler runs on qel-mutter ...
//   (*bus)->Unsubscribe(id);

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <thread>

#include "shell/error.h"

namespace qel::wayland {

// The connection is one of its own (not GLib's shared one, so that nothing
// else in the process can close or block it); its events and every signal
// subscribed through Subscribe are dispatched on a private GMainContext,
// which the thread iterates. The destructor stops and joins the thread and
// closes the connection; it must not run on the thread.
class BusThread {
 public:
  // Connects to the session bus and starts the thread `name`.
  static Result<std::unique_ptr<BusThread>> Start(const char* name);

  ~BusThread();
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  GDBusConnection* bus() const { return bus_; }
  // The context the thread iterates.
  GMainContext* context() const { return ctx_; }

  // Runs `fn` on the thread and waits for it (inline when called there).
  // `fn` must not wait for the caller. Any thread.
  void Invoke(const std::function<void()>& fn);

  // A signal handler: the object path the signal came from and its
  // parameters (borrowed). Runs on the thread; must not block.
  using SignalHandler = std::function<void(const char* path, GVariant* params)>;

  // Subscribes to a D-Bus signal on this connection, with its dispatch on
  // the thread (GLib dispatches a signal on the context that was the
  // thread-default when it was subscribed, and a context that a thread
  // iterates cannot be pushed as another thread's default, so subscriptions
  // are made on the thread itself). Null `sender`, `path` or `arg0` match
  // any. Returns the subscription's id. Any thread.
  unsigned Subscribe(const char* sender, const char* iface, const char* member, const char* path,
                     const char* arg0, SignalHandler handler);

  // Ends a subscription; once this returns its handler no longer runs (when
  // called from that very handler, after the handler returns). Any thread.
  void Unsubscribe(unsigned id);

 private:
  BusThread() = default;

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
};

}  // namespace qel::wayland
