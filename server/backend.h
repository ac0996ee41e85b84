#pragma once

// Where hosts are and who their IDs belong to, and the road between server
// processes. One process on its own keeps this in memory (MemoryBackend);
// several processes behind one load balancer share it through Redis
// (RedisBackend), so that a viewer on one process reaches a host on another.
//
// Every operation and every callback runs on the server's own thread (its
// GLib main context); a back end calls done() later from that context or at
// once, never from another thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/config.h"
#include "shell/error.h"
#include "shell/util.h"

typedef struct _GMainContext GMainContext;

namespace qel::server {

class Backend {
 public:
  virtual ~Backend() = default;

  // This process's name among its peers (random, new every start).
  virtual const std::string& Process() const = 0;

  // The stable nine-digit ID of the device with this secret. The secret is
  // hashed with a key before it is stored or leaves the process; a new
  // device gets `wanted` when that is a free, well-formed ID (the host's
  // stored ID), else a fresh one. Errors: storage failed, or full.
  virtual void AssignId(const std::string& secret, const std::string& wanted,
                        std::function<void(Result<std::string>)> done) = 0;

  // The host with this ID is now connected to this process. A process that
  // held it before is told to drop its connection (message "drop"). done
  // runs once every process can find the host here.
  virtual void HostOnline(const std::string& id, std::function<void()> done) = 0;
  // The host with this ID left this process.
  virtual void HostOffline(const std::string& id) = 0;
  // The process the host with this ID is connected to, if another one.
  virtual void FindHost(const std::string& id,
                        std::function<void(std::optional<std::string>)> done) = 0;

  // Delivers msg to the process named; its receiver gets it once.
  virtual void Send(const std::string& process, const json& msg) = 0;
  // Messages other processes sent to this one. Set before use.
  virtual void SetReceiver(std::function<void(const json&)> receiver) = 0;
  // Called when a lost link to the other processes is back, so that the
  // hosts here are announced again. Set before use.
  virtual void SetReconnected(std::function<void()> reconnected) = 0;
};

// Keeps IDs in a file in dataDir (or only in memory when it is empty); sees
// no other process.
Result<std::unique_ptr<Backend>> NewMemoryBackend(const ServerConfig& config);

// Shares IDs, host locations and messages through the Redis server named in
// config.redis, on the given main context. Connects (and fails) at once.
Result<std::unique_ptr<Backend>> NewRedisBackend(const ServerConfig& config, GMainContext* ctx);

// A nine-digit ID that does not start with 0.
bool WellFormedId(const std::string& id);
std::string RandomId();

// randomHex for the service's ids, keys and session ids, which must never
// be predictable: when the random source fails the service logs it and
// ends at once rather than hand out guessable ones.
std::string serviceRandomHex(size_t n);

}  // namespace qel::server
