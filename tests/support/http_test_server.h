#pragma once

// A plain HTTP server on loopback for tests of HTTP clients: each path gets a
// canned answer, served with a length, chunked (no length), or stalled (part
// of the body, then nothing until the server ends). Runs libsoup on a thread
// of its own; requests are counted per path.
//
//   qel::test::HttpTestServer srv;
//   srv.Serve("/indir/versions.json", {.body = manifest});
//   srv.Serve("/indir/a.zip", {.body = bytes, .mode = HttpTestServer::Mode::kChunked});
//   fetch(srv.base() + "/indir/versions.json");

#include <glib.h>
#include <libsoup/soup.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/soup_server_thread.h"

namespace qel::test {

class HttpTestServer {
 public:
  enum class Mode { kLength, kChunked, kStall };
  struct Answer {
    int status = 200;
    std::string body;
    Mode mode = Mode::kLength;
  };

  HttpTestServer()
      : server_(0, {.setup =
                        [this](SoupServer* s) {
                          soup_server_add_handler(s, "/", &onRequest, this, nullptr);
                        },
                    .stopping = nullptr}) {}
  ~HttpTestServer() { server_.Stop(); }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  bool ok() const { return server_.port() > 0; }
  // "http://127.0.0.1:<port>"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  // Any path not served answers 404.
  void Serve(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  int Requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  // Waits until a stalled answer for path has sent what it will send.
  bool WaitStalled(const std::string& path, std::chrono::milliseconds t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return stalled_.contains(path); });
  }

 private:
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                        gpointer p) {
    auto* self = static_cast<HttpTestServer*>(p);
    Answer a;
    bool known = false;
    {
      std::lock_guard lock(self->mu_);
      ++self->hits_[path];
      auto it = self->answers_.find(path);
      if (it != self->answers_.end()) {
        a = it->second;
        known = true;
      }
    }
    if (!known) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    soup_server_message_set_status(msg, static_cast<guint>(a.status), nullptr);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (a.mode == Mode::kLength) {
      soup_message_body_append(body, SOUP_MEMORY_COPY, a.body.data(), a.body.size());
      return;
    }
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
    soup_message_body_append(body, SOUP_MEMORY_COPY, a.body.data(), a.body.size());
    if (a.mode == Mode::kChunked) {
      soup_message_body_complete(body);
      return;
    }
    // Stalled: the chunk goes out, the end never comes.
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer p) {
                       auto* self = static_cast<HttpTestServer*>(p);
                       const char* path = g_uri_get_path(soup_server_message_get_uri(m));
                       {
                         std::lock_guard lock(self->mu_);
                         self->stalled_[path] = true;
                       }
                       self->cv_.notify_all();
                     }),
                     self);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::map<std::string, int> hits_;        // guarded by mu_
  std::map<std::string, bool> stalled_;    // guarded by mu_
  SoupServerThread server_;                // last: its thread uses the members above
};

}  // namespace qel::test
