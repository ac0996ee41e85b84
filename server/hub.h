#pragma once

// The WebSocket side of the server: every host and viewer connection, the
// sessions between them, and the relay of their messages, here or through
// the back end to another server process. All of it runs on the server's
// own thread, so nothing here takes a lock.
//
// Host side (what the product speaks):
//   -> {"t":"hello-host","deviceId","deviceSecret",...}
//   <- {"t":"registered","id":"123456789"}
//   A second host with the same secret takes the ID over; the first one gets
//   {"t":"error","code":"replaced"}.
//
// Viewer side:
//   -> {"t":"connect","id":"123456789","name":"Ayşe","tech":"t-17"}
//   <- {"t":"session","sid":"<16 hex>"}, or {"t":"error","code":C} with C one
//      of "offline", "rate-limited", "busy", "too-many-sessions"
//   Limits fall on the client that spends them: connects per address, per
//   address and device ID, pending sessions per address and host, and a few
//   password proofs per session, after which the session ends for both
//   sides with "bye" "too-many-attempts". An IPv6 /64 is one address.
//   The host then receives "incoming" for that sid. After that the viewer
//   sends "auth", "signal" and "bye" with the sid and receives the host's
//   "challenge", "auth-result", "signal", "path" and "bye" unchanged. An
//   "auth" without ICE servers gets the server's configured ones.
//   A viewer that disconnects becomes "bye" "peer-disconnected" to the host;
//   a host that disconnects becomes "bye" "host-offline" to its viewers; a
//   session not authenticated in time becomes "bye" "timeout" to both.
//
// Both sides: {"t":"ping"} is answered with {"t":"pong"}; a connection that
// sends nothing for the idle time is closed.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "server/backend.h"
#include "server/config.h"
#include "server/limits.h"
#include "shell/util.h"

#include <libsoup/soup.h>

namespace qel::server {

class Hub {
 public:
  Hub(const ServerConfig& config, Backend& backend);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Takes over a freshly upgraded connection from a client at addr; guard
  // (may be null) is the stream that sees its frames (server/conn_guard.h).
  void Accept(SoupWebsocketConnection* ws, const std::string& addr, GInputStream* guard);
  // Closes idle connections, drops sessions left pending, forgets old
  // rate-limit entries. Called periodically.
  void Sweep();
  // Starts closing every connection; Connections() reaches 0 as they close.
  void CloseAll();
  // Forgets the connections that did not finish closing (at shutdown).
  void Abandon();
  size_t Connections() const { return conns_.size(); }

 private:
  enum class Role { none, host, viewer };
  struct Conn {
    Hub* hub = nullptr;
    uint64_t key = 0;
    SoupWebsocketConnection* ws = nullptr;
    std::string addr;
    std::string limitKey;  // what per-address limits count it under
    GInputStream* guard = nullptr;
    bool counted = false;  // holds a place in the per-address count
    Role role = Role::none;
    std::string id;  // device ID, for a host
    std::set<std::string> sids;
    int64_t lastMs = 0;
    bool throttled = false;  // a drop for sending too much was logged
  };
  // One viewer's request for one device. Each side is a connection here or,
  // when the other process holds it, that process's name.
  struct Sess {
    uint64_t host = 0, viewer = 0;
    std::string hostProc, viewerProc;
    std::string deviceId;
    std::string source;  // the viewer's limit key
    int proofs = 0;      // "auth" messages relayed
    bool authed = false;
    int64_t createdMs = 0;
  };

  // Signal handlers of one connection; p is its Conn. Server thread.
  static void onWsMessage(SoupWebsocketConnection* ws, gint type, GBytes* bytes, gpointer p);
  static void onWsClosed(SoupWebsocketConnection* ws, gpointer p);
  static void onWsError(SoupWebsocketConnection* ws, GError* err, gpointer p);

  void onMessage(Conn* c, const json& m, size_t bytes);
  void onHello(Conn* c, const json& m);
  void registered(uint64_t key, const Result<std::string>& id);
  void onConnect(Conn* c, const json& m);
  void openSession(Conn* viewer, const std::string& id, const std::string& hostProc,
                   const json& from);
  // Why a new session from source to host would be refused ("" if not).
  const char* pendingRefusal(const Conn* host, const std::string& source) const;
  void onRelay(Conn* c, const std::string& t, json m);
  void onRemote(const json& m);
  void onClosed(Conn* c);

  void dropHost(Conn* c, const std::string& reason);
  // Delivers msg to one side of a session, here or in its process.
  void tell(const std::string& sid, const Sess& s, bool toHost, const json& msg);
  void endSession(const std::string& sid);
  int pendingOf(const Conn* host, const std::string& source = {}) const;
  Conn* find(uint64_t key) const;
  void send(Conn* c, const json& msg);
  void close(Conn* c, int code);
  void refuse(const std::string& what, const std::string& addr, const std::string& detail = {});
  void say(const std::string& s) const;

  ServerConfig config_;
  Backend& backend_;
  uint64_t nextKey_ = 1;
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::map<std::string, uint64_t> hosts_;  // device ID -> its connection here
  std::map<std::string, Sess> sessions_;
  AddressCounter perAddress_;
  RateLimiter connectsByAddr_, connectsById_, hellosByAddr_, bytesByConn_;
  // Outlives queued back-end callbacks: they check it before touching this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qel::server
