#pragma once

// A bare WebSocket client on libsoup for server tests: no reconnection, no
// pings of its own, so a test sees exactly what the server does to one
// connection (close it, refuse it, relay to it). Single-threaded: each client
// has its own GLib main context, iterated only while a call waits.
//
//   qel::test::WsClient ws(server.url());
//   ASSERT_TRUE(ws.connected()) << ws.error();
//   ws.send(json{{"t", "ping"}});
//   EXPECT_TRUE(ws.Take("pong"));

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "shell/util.h"

typedef struct _GMainContext GMainContext;
typedef struct _SoupSession SoupSession;
typedef struct _SoupWebsocketConnection SoupWebsocketConnection;

namespace qel::test {

class WsClient {
 public:
  using ms = std::chrono::milliseconds;

  // Connects to url and waits up to 15 s for the upgrade. trustedCertPem: for
  // "wss", the one certificate (PEM file) accepted besides the system's.
  explicit WsClient(const std::string& url, const std::string& trustedCertPem = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const { return ws_ != nullptr && !closed_; }
  const std::string& error() const { return error_; }

  void send(const json& msg) { SendText(dumpJSON(msg)); }
  void SendText(const std::string& text);
  // The first message of type t (and sid, when given), removed from the inbox.
  std::optional<json> Take(const std::string& t, const std::string& sid = {},
                           ms timeout = ms(5000));
  // Waits for the server to close the connection; its close code, or 0.
  bool WaitClosed(ms timeout = ms(5000));
  int closeCode() const { return closeCode_; }
  // Closes from this side and waits for the close to finish.
  void Close();

 private:
  template <typename Pred>
  bool pump(Pred done, ms timeout);

  GMainContext* ctx_ = nullptr;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* ws_ = nullptr;
  std::deque<json> inbox_;
  bool finished_ = false;  // the connect attempt ended
  bool closed_ = false;
  int closeCode_ = 0;
  std::string error_;
};

// One plain GET (http or https) for tests, with the answer's parts.
struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string contentType;
  std::string csp;
};
HttpAnswer HttpGet(const std::string& url, const std::string& trustedCertPem = {});

}  // namespace qel::test
