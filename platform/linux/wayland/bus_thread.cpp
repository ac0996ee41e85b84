#include "platform/linux/wayland/bus_thread.h"

#include <future>
#include <string>
#include <system_error>

#include "platform/linux/wayland/dbus_util.h"
#include "shell/task.h"

namespace qel::wayland {

namespace {

struct HandlerBox {
  BusThread::SignalHandler fn;
};

// On the bus thread.
void onSignal(GDBusConnection*, const char*, const char* path, const char*, const char*,
              GVariant* params, gpointer data) {
  static_cast<HandlerBox*>(data)->fn(path, params);
}

void freeHandler(gpointer data) {
  delete static_cast<HandlerBox*>(data);
}

}  // namespace

Result<std::unique_ptr<BusThread>> BusThread::Start(const char* name) {
  std::unique_ptr<BusThread> t(new BusThread());
  t->ctx_ = g_main_context_new();
  // The connection's own events belong to the private context too.
  g_main_context_push_thread_default(t->ctx_);
  Result<GDBusConnection*> bus = connectSessionBus();
  g_main_context_pop_thread_default(t->ctx_);
  if (!bus) return std::unexpected(bus.error());
  t->bus_ = *bus;
  t->loop_ = g_main_loop_new(t->ctx_, FALSE);
  try {
    t->thread_ = std::thread([name = std::string(name), ctx = t->ctx_, loop = t->loop_] {
      NameThisThread(name);
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
  } catch (const std::system_error& e) {
    return fail(std::string(name) + " başlatılamadı: " + e.what());
  }
  return t;
}

BusThread::~BusThread() {
  if (thread_.joinable()) {
    // Quit from inside the loop: a quit before the loop started running
    // would be forgotten.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    thread_.join();
  }
  if (bus_) {
    // Closing the connection ends whatever the service still holds for it.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (ctx_) {
    // Lets queued work release what it holds (handlers' destroy notifies).
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
  }
  if (loop_) g_main_loop_unref(loop_);
  if (ctx_) g_main_context_unref(ctx_);
}

void BusThread::Invoke(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    fn();
    return;
  }
  struct Call {
    const std::function<void()>* fn;
    std::promise<void> done;
  } call{&fn, {}};
  std::future<void> done = call.done.get_future();
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_HIGH);
  g_source_set_callback(
      src,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->fn)();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call, nullptr);
  g_source_attach(src, ctx_);
  g_source_unref(src);
  done.wait();
}

unsigned BusThread::Subscribe(const char* sender, const char* iface, const char* member,
                              const char* path, const char* arg0, SignalHandler handler) {
  unsigned id = 0;
  auto* box = new HandlerBox{std::move(handler)};
  Invoke([&] {
    id = g_dbus_connection_signal_subscribe(bus_, sender, iface, member, path, arg0,
                                            G_DBUS_SIGNAL_FLAGS_NONE, onSignal, box, freeHandler);
  });
  return id;
}

void BusThread::Unsubscribe(unsigned id) {
  if (id == 0) return;
  // On the thread no handler of this subscription can be running meanwhile.
  Invoke([&] { g_dbus_connection_signal_unsubscribe(bus_, id); });
}

}  // namespace qel::wayland
