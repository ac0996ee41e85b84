// The back end of a single server process: IDs in a file, nothing shared.
#include <cstdlib>
#include <ctime>

#include "server/backend.h"
#include "server/id_store.h"
#include "shell/log.h"

namespace qel::server {

// Nine ASCII digits, the first not zero: the same range RandomId draws from. The size test comes
// first, so id[0] is not read from an empty string.
bool WellFormedId(const std::string& id) {
  if (id.size() != 9 || id[0] < '1' || id[0] > '9') return false;
  for (char ch : id)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Callers get random hex or do not return at all, so they need no error path. _Exit ends the
// process without running destructors or atexit handlers.
std::string serviceRandomHex(size_t n) {
  auto hex = randomHex(n);
  if (!hex) {
    logf("sunucu: %s, kapanıyor", hex.error().message().c_str());
    std::_Exit(1);
  }
  return *hex;
}

// The remainder is 0 to 899999999, so the sum always has nine digits: v = 900000005 leaves 5 and
// gives 100000005.
std::string RandomId() {
  const std::string hex = serviceRandomHex(8);
  const uint64_t v = std::stoull(hex, nullptr, 16);
  return std::to_string(100000000 + v % 900000000);
}

namespace {

class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(IdStore store) : store_(std::move(store)), process_(serviceRandomHex(8)) {}

  const std::string& Process() const override { return process_; }

  // done runs before AssignId returns, so the caller's state must be ready for the callback when
  // it makes the call.
  void AssignId(const std::string& secret, const std::string& wanted,
                std::function<void(Result<std::string>)> done) override {
    done(store_.Assign(secret, wanted, static_cast<int64_t>(std::time(nullptr))));
  }
  // Within one process the server itself knows its hosts; the store keeps
  // their devices from being forgotten while they are connected.
  void HostOnline(const std::string& id, std::function<void()> done) override {
    store_.SetOnline(id, true, static_cast<int64_t>(std::time(nullptr)));
    done();
  }
  void HostOffline(const std::string& id) override {
    store_.SetOnline(id, false, static_cast<int64_t>(std::time(nullptr)));
  }
  // There is no other process to name, so the answer is nullopt even for a host that is connected
  // here. Send and the two setters have nothing to do for the same reason.
  void FindHost(const std::string&, std::function<void(std::optional<std::string>)> done) override {
    done(std::nullopt);
  }
  void Send(const std::string&, const json&) override {}
  void SetReceiver(std::function<void(const json&)>) override {}
  void SetReconnected(std::function<void()>) override {}

 private:
  IdStore store_;
  std::string process_;
};

}  // namespace

Result<std::unique_ptr<Backend>> NewMemoryBackend(const ServerConfig& config) {
  auto store = IdStore::Open(config.dataDir, config.limits.maxDevices);
  if (!store) return std::unexpected(store.error());
  return std::unique_ptr<Backend>(new MemoryBackend(std::move(*store)));
}

}  // namespace qel::server
