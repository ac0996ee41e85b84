#pragma once

// What a signaling server process is told at start: where it listens, how it
// stores device IDs, which back end shares hosts between processes, the TURN
// servers it hands out, and its limits.

#include <cstdint>
#include <string>
#include <vector>

#include "shell/error.h"

namespace qel::server {

// Bounds on what clients may make the server do. Each refusal is logged.
struct Limits {
  size_t maxMessage = 64 * 1024;     // bytes of one WebSocket message; larger closes it
  int maxConnections = 20000;        // WebSocket connections in this process
  int connectionsPerAddress = 50;    // at once, from one client address
  int connectsPerAddress = 30;       // "connect" requests per address per minute
  int connectsPerDevice = 10;        // "connect" requests from one address to one ID per minute
  int registrationsPerAddress = 60;  // "hello-host" per address per minute
  int idleMs = 75000;                // no message for this long closes a connection
  int pendingMs = 60000;             // a session not authenticated by then is dropped
  int pendingPerHost = 32;           // unauthenticated sessions one host may have
  int pendingPerSource = 2;          // of those, from one client address
  int proofsPerSession = 3;          // password proofs relayed in one session; more ends it
  int headerTimeoutMs = 30000;       // TLS handshake and a request's headers within this
  int sessionsPerViewer = 4;         // sessions one viewer connection may hold
  int maxSessions = 20000;           // sessions in this process
  int bytesPerMinute = 4 << 20;      // what one connection may send; more is dropped
  size_t maxDevices = 1000000;       // remembered devices; the least recently seen go first
};

// TURN servers handed to viewers: a fixed user and password, or time-limited
// credentials derived from a secret shared with the TURN server.
struct TurnConfig {
  std::vector<std::string> urls;  // "turn:host:3478?transport=udp", "turns:...", "stun:..."
  std::string user, password;     // static credentials
  std::string secret;             // shared secret for time-limited credentials
  int ttlSeconds = 12 * 3600;
};

struct ServerConfig {
  std::string address = "127.0.0.1";  // an IP address; "0.0.0.0" or "::" for every one
  uint16_t port = 0;                  // 0: a free port
  std::string certFile, keyFile;      // PEM; both given: HTTPS and WSS
  bool allowPlain = false;            // plain HTTP on a non-loopback address
  bool trustProxy = false;  // client address from X-Forwarded-For (behind a reverse proxy)
  std::string dataDir;      // device IDs survive restarts here; empty: memory only
  std::string indirDir;     // served read-only at /indir/; empty: not served
  std::string redis;        // "host:port" or a socket path; empty: one process, in memory
  std::string redisPrefix = "qel:";
  TurnConfig turn;
  Limits limits;
  int sweepMs = 1000;  // how often idle connections and stale sessions are looked for
  bool verbose = false;
  std::string portFile;  // the program writes its port here once it listens
};

// Parses the program's command line. "--help" yields the error text "help".
Result<ServerConfig> ParseArgs(int argc, char** argv);
std::string UsageText(const char* program);

// Checks a configuration before anything listens (files exist, plain HTTP
// only where allowed).
Result<void> Validate(const ServerConfig& config);

}  // namespace qel::server
