#pragma once

// The signaling service on a thread of its own: one libsoup server that
// listens on one address, with the WebSocket for hosts and viewers at "/ws"
// (protocol in server/hub.h), the technician's console at "/" and the update
// folder at "/indir/" (server/http.h). Tests start it in-process on a free
// loopback port; the program qel-signal-server starts it from its command
// line.
//
//   auto server = qel::SignalServer::Start();         // 127.0.0.1, free port
//   ASSERT_TRUE(server);
//   connect to (*server)->url()  ->  "ws://127.0.0.1:<port>/ws"

#include <cstdint>
#include <memory>
#include <string>

#include "server/config.h"
#include "shell/error.h"

namespace qel {

class SignalServer {
 public:
  // Starts listening on 127.0.0.1:port (0: a free port) with every default.
  // verbose: log registrations and sessions.
  static Result<std::unique_ptr<SignalServer>> Start(uint16_t port = 0, bool verbose = false);
  // Starts with a full configuration (checked with server::Validate first).
  static Result<std::unique_ptr<SignalServer>> Start(const server::ServerConfig& config);
  // Stops listening, closes every connection and joins the thread.
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  uint16_t port() const;
  // "ws://<address>:<port>/ws", or "wss://..." with a certificate; a
  // wildcard address reads as loopback.
  std::string url() const;
  // The console's address: "http(s)://<address>:<port>/".
  std::string consoleUrl() const;

  struct Impl;

 private:
  explicit SignalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel
