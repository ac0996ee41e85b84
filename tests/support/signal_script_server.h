#pragma once

// A scriptable WebSocket server on loopback for tests of the signaling
// client: it records every connection and message with its arrival time and
// sends or closes on the test's command. Runs libsoup on a thread of its own;
// the test's calls are posted to that thread.
//
//   qel::test::ScriptServer srv;
//   ASSERT_TRUE(srv.ok());
//   qel::Signal sig(srv.url());
//   ...
//   srv.WaitConnections(1);
//   srv.SendText(R"({"t":"registered","id":"1"})");

#include <glib.h>
#include <libsoup/soup.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/soup_server_thread.h"

namespace qel::test {

class ScriptServer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Received {
    int conn;  // index of the connection, from 0
    std::string text;
    Clock::time_point at;
  };

  // port 0: any free port; ok() is false when the port cannot be had.
  explicit ScriptServer(int port = 0)
      : server_(port, {.setup =
                           [this](SoupServer* s) {
                             soup_server_add_websocket_handler(s, "/ws", nullptr, nullptr,
                                                               &onWebsocket, this, nullptr);
                           },
                       .stopping = [this](GMainContext* ctx) { closeAll(ctx); }}) {}
  ~ScriptServer() { server_.Stop(); }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  bool ok() const { return server_.port() > 0; }
  int port() const { return server_.port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }

  // To every open connection.
  void SendText(const std::string& s) { sendAll(s, false); }
  void SendBinary(const std::string& s) { sendAll(s, true); }
  // Closes every open connection from the server side.
  void CloseAll() {
    server_.Post([this] {
      for (auto* c : open_)
        if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
          soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    });
  }

  std::vector<Clock::time_point> connections() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  int openCount() const {
    std::lock_guard lock(mu_);
    return openCount_;
  }
  bool WaitConnections(size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) const {
    return waitUntil([&] { return opened_.size() >= n; }, t);
  }
  bool WaitReceived(size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) const {
    return waitUntil([&] { return received_.size() >= n; }, t);
  }
  bool WaitOpen(int n, std::chrono::milliseconds t = std::chrono::seconds(5)) const {
    return waitUntil([&] { return openCount_ == n; }, t);
  }

 private:
  template <typename P>
  bool waitUntil(P pred, std::chrono::milliseconds t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, pred);
  }

  void sendAll(std::string s, bool binary) {
    server_.Post([this, s = std::move(s), binary] {
      for (auto* c : open_) {
        if (soup_websocket_connection_get_state(c) != SOUP_WEBSOCKET_STATE_OPEN) continue;
        if (binary)
          soup_websocket_connection_send_binary(c, s.data(), s.size());
        else
          soup_websocket_connection_send_text(c, s.c_str());
      }
    });
  }

  struct Conn {
    ScriptServer* srv;
    SoupWebsocketConnection* ws;
    int index;
  };

  static void onWebsocket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* ws,
                          gpointer p) {
    auto* self = static_cast<ScriptServer*>(p);
    soup_websocket_connection_set_max_incoming_payload_size(ws, 0);
    auto* c = new Conn{self, SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws)), 0};
    {
      std::lock_guard lock(self->mu_);
      c->index = static_cast<int>(self->opened_.size());
      self->opened_.push_back(Clock::now());
      ++self->openCount_;
    }
    self->open_.push_back(c->ws);
    self->cv_.notify_all();
    g_signal_connect(ws, "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer p) {
                       auto* c = static_cast<Conn*>(p);
                       gsize n = 0;
                       const auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
                       {
                         std::lock_guard lock(c->srv->mu_);
                         c->srv->received_.push_back({c->index, std::string(d, n), Clock::now()});
                       }
                       c->srv->cv_.notify_all();
                     }),
                     c);
    g_signal_connect(ws, "closed", G_CALLBACK(+[](SoupWebsocketConnection* ws, gpointer p) {
                       auto* c = static_cast<Conn*>(p);
                       auto* srv = c->srv;
                       std::erase(srv->open_, ws);
                       g_signal_handlers_disconnect_by_data(ws, c);
                       {
                         std::lock_guard lock(srv->mu_);
                         --srv->openCount_;
                       }
                       srv->cv_.notify_all();
                       g_object_unref(ws);
                       delete c;
                     }),
                     c);
  }

  // The server's thread, as it stops: what is open closes (for at most 2 s).
  void closeAll(GMainContext* ctx) {
    for (auto* c : std::vector<SoupWebsocketConnection*>(open_))
      if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
        soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (!open_.empty() && g_get_monotonic_time() < deadline)
      g_main_context_iteration(ctx, FALSE);
  }

  std::vector<SoupWebsocketConnection*> open_;  // server thread

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Clock::time_point> opened_;  // guarded by mu_
  std::vector<Received> received_;         // guarded by mu_
  int openCount_ = 0;                      // guarded by mu_
  SoupServerThread server_;                // last: its thread uses the members above
};

}  // namespace qel::test
