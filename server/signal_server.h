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

namespace server {
// What TLS may be spoken: 1.3, and on 1.2 only forward-secret key exchange
// (ECDHE) with AEAD ciphers. GLib's TLS layer (GnuTLS) takes it from the
// environment variable G_TLS_GNUTLS_PRIORITY, read once per process before
// its first TLS connection: the program sets it at start; a process that
// embeds the server sets it itself.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD:%SERVER_PRECEDENCE";
}  // namespace server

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
