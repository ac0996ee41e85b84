#pragma once

// A coturn TURN server on 127.0.0.1 for tests, run as a child process with
// one static user, UDP/TCP on one port and TLS (with a throw-away
// certificate) on another. Stopped (by its pid) on destruction.

#include <memory>
#include <string>

#include "shell/error.h"

namespace qel::test {

class TurnServer {
 public:
  // An error when turnserver or openssl are missing or it does not start.
  static Result<std::unique_ptr<TurnServer>> Start();
  ~TurnServer();

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  static constexpr const char* kUser = "qel";
  static constexpr const char* kPassword = "s:cr@t";

 private:
  TurnServer() = default;
  int pid_ = -1;
  int port_ = 0;
  int tlsPort_ = 0;
  std::string dir_;
};

}  // namespace qel::test
