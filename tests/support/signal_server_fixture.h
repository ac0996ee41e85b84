#pragma once

// The local signaling server on a free loopback port for one test, and a
// viewer that talks to it the way a technician's console would. Tests that
// include this link qel_server and qel_signaling.
//
//   qel::test::LocalSignalServer server;
//   ASSERT_TRUE(server.ok()) << server.error();
//   qel::test::ScopedEnv env("QEL_SERVER", server.url().c_str());
//   ... start a Host, wait for its ID ...
//   qel::test::SignalViewer viewer(server.url());
//   auto sid = viewer.RequestSession(id, "Ayşe", "t-1");
//   auto result = viewer.Authenticate(*sid, password);

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/signal_server.h"
#include "signaling/protocol.h"
#include "signaling/signal.h"

namespace qel::test {

class LocalSignalServer {
 public:
  // Every default on a free loopback port, or the configuration given.
  explicit LocalSignalServer(const server::ServerConfig& config = {}) {
    auto r = SignalServer::Start(config);
    if (r)
      server_ = std::move(*r);
    else
      error_ = r.error().message();
  }
  bool ok() const { return server_ != nullptr; }
  const std::string& error() const { return error_; }
  std::string url() const { return server_ ? server_->url() : std::string(); }
  // Stops the server: every connection closes and the port is free again.
  void Stop() { server_.reset(); }

 private:
  std::unique_ptr<SignalServer> server_;
  std::string error_;
};

// A viewer on its own signaling connection. Messages are kept in arrival
// order; Take() removes the first one that matches.
class SignalViewer {
 public:
  using ms = std::chrono::milliseconds;

  explicit SignalViewer(const std::string& url)
      : sig_(url, SignalTiming{.retryDelay = [](int) { return ms(100); }, .afterLoss = ms(100)}) {
    sig_.SetHandlers({[this] { bump(opened_); },
                      [this](const json& m) {
                        {
                          std::lock_guard lock(mu_);
                          inbox_.push_back(m);
                        }
                        cv_.notify_all();
                      },
                      {}});
    thread_ = std::thread([this] { sig_.Run(); });
  }
  ~SignalViewer() { Close(); }
  SignalViewer(const SignalViewer&) = delete;
  SignalViewer& operator=(const SignalViewer&) = delete;

  // Waits until the connection is open.
  bool connected(ms timeout = ms(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return opened_ > 0; });
  }
  bool send(const json& m) { return sig_.Send(m); }
  // Disconnects for good (the server tells the host "peer-disconnected").
  void Close() {
    sig_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  // The first message of type t (and this sid, when given), removed from the
  // inbox; nullopt at the deadline.
  std::optional<json> Take(const std::string& t, const std::string& sid = {},
                           ms timeout = ms(5000)) {
    std::unique_lock lock(mu_);
    std::optional<json> got;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (str(*it, "t") == t && (sid.empty() || str(*it, "sid") == sid)) {
          got = *it;
          inbox_.erase(it);
          return true;
        }
      }
      return false;
    });
    return got;
  }

  // Asks the server for a session with the device; returns its sid.
  std::optional<std::string> RequestSession(const std::string& id, const std::string& name,
                                            const std::string& tech) {
    if (!connected()) return std::nullopt;
    send(json{{"t", "connect"}, {"id", id}, {"name", name}, {"tech", tech}});
    auto m = Take("session");
    if (!m) return std::nullopt;
    return str(*m, "sid");
  }

  // Answers the host's challenge for sid with a proof of password and
  // returns the host's "auth-result" (nullopt when none came).
  std::optional<json> Authenticate(const std::string& sid, const std::string& password,
                                   const json& iceServers = json::array()) {
    auto c = Take("challenge", sid);
    if (!c) return Take("auth-result", sid, ms(0));  // refused at once ("busy")
    send(json{{"t", "auth"},
              {"sid", sid},
              {"proof", proto::proof(password, str(*c, "nonce"), sid)},
              {"iceServers", iceServers}});
    return Take("auth-result", sid);
  }

 private:
  void bump(int& n) {
    {
      std::lock_guard lock(mu_);
      ++n;
    }
    cv_.notify_all();
  }

  Signal sig_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> inbox_;
  int opened_ = 0;
  std::thread thread_;
};

}  // namespace qel::test
