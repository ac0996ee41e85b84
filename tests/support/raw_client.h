#pragma once

// A deliberately bare client for hostile-client tests of the signaling
// server: one TCP connection (optionally under TLS with a chosen version and
// cipher list, optionally from a chosen loopback source address) that sends
// exactly the bytes a test writes, so slow, oversized and malformed traffic
// can be produced. Blocking with generous time-outs; one thread.
//
//   test::RawClient c;
//   ASSERT_TRUE(c.Connect(port));
//   c.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   EXPECT_EQ(c.StatusLine().substr(9, 3), "200");

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/util.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qel::test {

struct TlsOptions {
  bool on = false;
  int maxVersion = 0;       // TLS1_2_VERSION to stay on 1.2; 0: the library's highest
  std::string ciphers;      // OpenSSL's list for 1.2 and older; empty: its default
  std::string trustedCert;  // PEM; empty: no verification
};

class RawClient {
 public:
  using ms = std::chrono::milliseconds;
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects to 127.0.0.1:port (from source, e.g. "127.0.0.2", when given)
  // and, with tls.on, completes the handshake.
  bool Connect(uint16_t port, const TlsOptions& tls = {}, const std::string& source = {});
  const std::string& error() const { return error_; }
  bool Write(const std::string& bytes);
  // Up to max bytes; "" at the end of the stream or at the deadline.
  std::string Read(size_t max = 65536, ms timeout = ms(5000));
  // Whether the server closed the connection (reads until the end, dropping
  // what arrives) within the deadline.
  bool WaitClosed(ms timeout = ms(5000));
  // Reads an HTTP answer's head; its status line ("" when none came).
  std::string StatusLine(ms timeout = ms(5000));

  // WebSocket: the upgrade to /ws (extra: more header lines, each ending
  // "\r\n"), masked frames out, frames in.
  bool Upgrade(const std::string& extra = {});
  bool SendFrame(int opcode, bool fin, const std::string& payload);
  bool SendText(const std::string& text) { return SendFrame(1, true, text); }
  struct Frame {
    int opcode = -1;  // -1: none arrived
    std::string payload;
  };
  Frame ReadFrame(ms timeout = ms(5000));
  // The next text message whose "t" is t, skipping others; nullopt at the
  // deadline or when the connection closes.
  std::optional<json> Take(const std::string& t, ms timeout = ms(5000));
  // The code of the server's close frame, skipping other frames; 0 if none.
  int CloseCode(ms timeout = ms(5000));

 private:
  bool fill(ms timeout);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
  bool eof_ = false;
  std::string error_;
};

}  // namespace qel::test
