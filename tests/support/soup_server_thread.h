#pragma once

// A libsoup server on a loopback port, run on a thread of its own with a
// context of its own: the test servers' common part. The owner adds its
// handlers in `setup` (on that thread) and posts its calls there; an owner
// whose handlers touch its own members calls Stop() in its destructor, so
// that the thread has ended before those members go.
//
//   SoupServerThread t(0, {.setup = [&](SoupServer* s) { soup_server_add_handler(...); }});
//   if (t.port() == 0) ... could not listen
//   t.Post([&] { ... on the server's thread ... });

#include <glib.h>
#include <libsoup/soup.h>

#include <functional>
#include <future>
#include <thread>

namespace qel::test {

class SoupServerThread {
 public:
  struct Hooks {
    std::function<void(SoupServer*)> setup;  // before listening
    // After the loop quit, before the server lets go of its listeners: may
    // close what is open and run `ctx` for a while to let that finish.
    std::function<void(GMainContext* ctx)> stopping;
  };

  // port 0: any free one; port() is 0 when the port cannot be had.
  SoupServerThread(int port, Hooks hooks) : hooks_(std::move(hooks)), ctx_(g_main_context_new()) {
    std::promise<int> ready;
    auto fut = ready.get_future();
    thread_ = std::thread(
        [this, port, ready = std::move(ready)]() mutable { run(port, std::move(ready)); });
    port_ = fut.get();
  }
  ~SoupServerThread() {
    Stop();
    g_main_context_unref(ctx_);
  }
  SoupServerThread(const SoupServerThread&) = delete;
  SoupServerThread& operator=(const SoupServerThread&) = delete;

  int port() const { return port_; }

  // Any thread: runs f on the server's thread.
  void Post(std::function<void()> f) {
    auto* fp = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        fp, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Stops serving and joins the thread; twice is fine. Not from the thread.
  void Stop() {
    if (!thread_.joinable()) return;
    Post([this] { g_main_loop_quit(loop_); });
    thread_.join();
  }

 private:
  void run(int wanted, std::promise<int> ready) {
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    if (hooks_.setup) hooks_.setup(server);
    int port = 0;
    if (soup_server_listen_local(server, static_cast<guint>(wanted), SOUP_SERVER_LISTEN_IPV4_ONLY,
                                 nullptr)) {
      GSList* uris = soup_server_get_uris(server);
      if (uris) port = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ready.set_value(port);
    g_main_loop_run(loop_);
    if (hooks_.stopping) hooks_.stopping(ctx_);
    soup_server_disconnect(server);
    g_object_unref(server);
    while (g_main_context_pending(ctx_)) g_main_context_iteration(ctx_, FALSE);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
  }

  Hooks hooks_;
  std::thread thread_;
  int port_ = 0;
  // Owned here, not by the thread: Post attaches its source and then lets go
  // of it (locking the context again), while the thread may already have run
  // that source, quit and ended. A context the thread freed at its end was
  // locked after it was gone, and Stop hung.
  GMainContext* ctx_;
  GMainLoop* loop_ = nullptr;  // the thread's
};

}  // namespace qel::test
