/*
 * Drives one blocking socket, plain or under TLS, for HTTP and WebSocket exchanges. Connect comes
 * first; after it, fill() is the single place that receives, appending raw bytes to in_, and the
 * readers above it cut status lines or frames off the front and leave the rest for the next call.
 * Frames are therefore found even when they arrive in the same packet as the upgrade answer.
 * Waiting calls fix an end time once and pass what remains of it to each step.
 */
#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace qel::test {

namespace {

int64_t msLeft(std::chrono::steady_clock::time_point end) {
  // Clamped at 0 because the result reaches poll(), where a negative time-out would wait for ever.
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count());
}

}  // namespace

RawClient::~RawClient() {
  // SSL_set_fd leaves the descriptor with the caller, so freeing ssl_ does not close it and the
  // close below is needed.
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Connect(uint16_t port, const TlsOptions& tls, const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Binding has to precede connect() to choose the source address; the port stays 0, so the kernel
  // picks one.
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      error_ = "bind " + source;
      return false;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    error_ = "connect";
    return false;
  }
  // Without Nagle's delay, small writes leave at once, which matters to tests that send a few
  // bytes at a time.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounds a write to a server that has stopped reading: it fails after 15 s instead of blocking.
  timeval tv{15, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!tls.on) return true;
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (tls.maxVersion) SSL_CTX_set_max_proto_version(ctx_, tls.maxVersion);
  if (!tls.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, tls.ciphers.c_str());
  SSL_CTX_set_security_level(ctx_, 0);  // let the test offer what it chose
  if (!tls.trustedCert.empty()) {
    SSL_CTX_load_verify_locations(ctx_, tls.trustedCert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // SSL_connect blocks on reads, so a server that never answers the handshake would hang the test.
  // The limit stays on the socket and also bounds a later SSL_read that has only part of a record.
  timeval rtv{15, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rtv, sizeof rtv);
  if (SSL_connect(ssl_) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    error_ = std::string("TLS: ") + buf;
    return false;
  }
  return true;
}

bool RawClient::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return rather than a SIGPIPE that ends the test program.
    const ssize_t n =
        ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
             : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends what arrives within the deadline to in_; false at the end of the
// stream or the deadline.
bool RawClient::fill(ms timeout) {
  if (eof_ || fd_ < 0) return false;
  char buf[65536];
  // Bytes already decrypted inside ssl_ are invisible to poll(), so with some pending the wait is
  // skipped; polling then could time out with data in hand.
  if (ssl_ && SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  } else if (!ssl_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  }
  const ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
  // An error counts as the end just like an orderly close, and eof_ stays set. A poll() time-out
  // returns earlier without setting it, so the caller can try again.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawClient::Read(size_t max, ms timeout) {
  // Waits only when nothing is buffered, so it may return fewer than max bytes: with 10 buffered
  // and max 4 it gives 4 and keeps 6.
  if (in_.empty()) fill(timeout);
  std::string out = in_.substr(0, max);
  in_.erase(0, out.size());
  return out;
}

bool RawClient::WaitClosed(ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && msLeft(end) > 0) {
    fill(ms(msLeft(end)));
    in_.clear();
  }
  return eof_;
}

std::string RawClient::StatusLine(ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (in_.find("\r\n\r\n") == std::string::npos && msLeft(end) > 0)
    if (!fill(ms(msLeft(end)))) break;
  const auto head = in_.find("\r\n\r\n");
  if (head == std::string::npos) return {};
  std::string line = in_.substr(0, in_.find("\r\n"));
  // Drops the whole head with its blank line; a body or early frames stay in in_.
  in_.erase(0, head + 4);
  return line;
}

bool RawClient::Upgrade(const std::string& extra) {
  if (!Write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
             extra + "\r\n"))
    return false;
  return StatusLine().find(" 101 ") != std::string::npos;
}

bool RawClient::SendFrame(int opcode, bool fin, const std::string& payload) {
  std::string f;
  // The top bit marks the last fragment: a whole text message (opcode 1) starts with 0x81.
  f += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  const size_t n = payload.size();
  // Lengths up to 125 fit in the second byte, whose top bit says masked. 300 is sent as 126, then
  // 0x01 0x2c; above 65535 comes 127 and eight bytes, high byte first.
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i)
      f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  }
  // The fixed seed makes the masks repeat from run to run; the generator is shared by all clients
  // in the process.
  static std::mt19937 rng(7);
  char mask[4];
  for (char& m : mask) m = static_cast<char>(rng());
  f.append(mask, 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return Write(f);
}

RawClient::Frame RawClient::ReadFrame(ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (in_.size() >= 2) {
      const auto* b = reinterpret_cast<const unsigned char*>(in_.data());
      size_t at = 2;
      uint64_t len = b[1] & 0x7f;
      if (len == 126) {
        at = 4;
        // The 0 is only a placeholder: with fewer than 4 bytes the size check below fails and more
        // is read.
        len = in_.size() >= 4 ? (uint64_t(b[2]) << 8) | b[3] : 0;
      } else if (len == 127) {
        at = 10;
        len = 0;
        if (in_.size() >= 10)
          for (int i = 2; i < 10; ++i) len = (len << 8) | b[i];
      }
      if (in_.size() >= at && in_.size() >= at + len) {
        Frame f{b[0] & 0x0f, in_.substr(at, len)};
        in_.erase(0, at + len);
        return f;
      }
    }
    if (msLeft(end) <= 0 || !fill(ms(msLeft(end)))) return {};
  }
}

std::optional<json> RawClient::Take(const std::string& t, ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (msLeft(end) > 0) {
    Frame f = ReadFrame(ms(msLeft(end)));
    if (f.opcode < 0 || f.opcode == 8) return std::nullopt;
    // Continuation frames (opcode 0) are skipped too, so only a message sent in one frame can
    // match.
    if (f.opcode != 1) continue;
    auto m = parseJSON(f.payload);
    if (m && m->is_object() && str(*m, "t") == t) return *m;
  }
  return std::nullopt;
}

int RawClient::CloseCode(ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (msLeft(end) > 0) {
    Frame f = ReadFrame(ms(msLeft(end)));
    if (f.opcode < 0) return 0;
    // The code is the first two payload bytes, high byte first: 0x03 0xe8 gives 1000. A close
    // frame without a code yields 0, as does no close frame.
    if (f.opcode == 8)
      return f.payload.size() >= 2 ? (static_cast<unsigned char>(f.payload[0]) << 8) |
                                         static_cast<unsigned char>(f.payload[1])
                                   : 0;
  }
  return 0;
}

}  // namespace qel::test
