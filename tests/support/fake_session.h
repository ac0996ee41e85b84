#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signaling/session.h"

namespace qel::test {

// A session that records what the Host asks of it. end() behaves like the
// real one where the Host can tell: once only, "bye" to the server when
// notify is set, then sessionEnded on the Host.
class FakeSession : public Session, public FileOps {
 public:
  FakeSession(SessionHost& host, std::string sid, std::string peer, std::vector<IceServer> ice,
              std::chrono::steady_clock::time_point created)
      : host_(host),
        sid_(std::move(sid)),
        peer_(std::move(peer)),
        ice_(std::move(ice)),
        created_(created) {}

  std::string sid() const override { return sid_; }
  std::chrono::steady_clock::time_point created() const override { return created_; }
  bool connected() override { return connected_; }
  void end(const std::string& reason, bool notify) override {
    {
      std::lock_guard lock(mu_);
      ends_.push_back(reason + (notify ? " notify" : ""));
      if (ended_) return;
      ended_ = true;
    }
    if (notify) host_.SendSignal(json{{"t", "bye"}, {"sid", sid_}, {"reason", reason}});
    if (beforeHostTold) beforeHostTold();
    host_.sessionEnded(*this, reason);
  }
  void onSignal(const json& data) override { record(signals_, data); }
  bool send(const json& msg) override {
    if (sendFails) return false;
    record(ctl_, msg);
    return true;
  }
  void userUnblocked() override { ++unblocks_; }
  FileOps& fx() override { return *this; }

  // FileOps
  void Send(const std::string& path) override {
    record(filesSent_, path);
    if (onFileSend) onFileSend(path);
  }
  void Cancel(const std::string& dir, uint32_t id) override {
    record(cancels_, dir + " " + std::to_string(id));
  }

  // Test controls and records.
  std::atomic<bool> connected_{false};
  std::function<void(const std::string&)> onFileSend;  // runs inside Send
  // Runs inside the first end, just before sessionEnded (set before it).
  std::function<void()> beforeHostTold;
  std::atomic<int> unblocks_{0};
  std::atomic<bool> sendFails{false};  // send() refuses, as on a closed channel

  const std::string& peer() const { return peer_; }
  const std::vector<IceServer>& ice() const { return ice_; }
  bool ended() const { return get(ended_); }
  // Every end() call, "reason" or "reason notify", including ignored repeats.
  std::vector<std::string> ends() const { return get(ends_); }
  std::vector<json> signals() const { return get(signals_); }
  std::vector<json> ctl() const { return get(ctl_); }
  std::vector<std::string> filesSent() const { return get(filesSent_); }
  std::vector<std::string> cancels() const { return get(cancels_); }

 private:
  template <typename T, typename V>
  void record(std::vector<T>& v, V&& x) {
    std::lock_guard lock(mu_);
    v.push_back(std::forward<V>(x));
  }
  template <typename T>
  T get(const T& v) const {
    std::lock_guard lock(mu_);
    return v;
  }

  SessionHost& host_;
  const std::string sid_;
  const std::string peer_;
  const std::vector<IceServer> ice_;
  const std::chrono::steady_clock::time_point created_;
  mutable std::mutex mu_;
  bool ended_ = false;
  std::vector<std::string> ends_;
  std::vector<json> signals_;
  std::vector<json> ctl_;
  std::vector<std::string> filesSent_;
  std::vector<std::string> cancels_;
};

// Makes FakeSessions, or fails with `failWith` when that is set. Sessions
// are created at `clock()`.
class FakeSessionFactory : public SessionFactory {
 public:
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  std::string failWith;
  // Runs on the new session before newSession returns (e.g. to end it early).
  std::function<void(FakeSession&)> onCreate;

  Result<std::shared_ptr<Session>> newSession(SessionHost& host, const std::string& sid,
                                              const std::string& peer,
                                              const std::vector<IceServer>& ice) override {
    if (!failWith.empty()) return std::unexpected(Error(failWith));
    auto s = std::make_shared<FakeSession>(host, sid, peer, ice, clock());
    {
      std::lock_guard lock(mu_);
      made_.push_back(s);
    }
    if (onCreate) onCreate(*s);
    return s;
  }
  std::vector<std::shared_ptr<FakeSession>> made() const {
    std::lock_guard lock(mu_);
    return made_;
  }
  std::shared_ptr<FakeSession> last() const {
    std::lock_guard lock(mu_);
    return made_.empty() ? nullptr : made_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeSession>> made_;
};

}  // namespace qel::test
