/*
 * Relays signalling messages between host devices and viewers over WebSockets, and through the
 * back end when the two are connected to different processes. Accept stores each connection under
 * a numeric key, a hello or connect gives it a role, and a viewer's connect opens a session whose
 * sid every relayed message must name. Each end of a session is either a local connection key or
 * the name of the process holding it, and tell chooses the route. The maps have no lock and rely
 * on the server thread. Back-end callbacks carry keys instead of Conn pointers, since a connection
 * may vanish before the answer.
 */
#include "server/hub.h"

#include <ctime>

#include "server/conn_guard.h"
#include "server/turn.h"
#include "shell/log.h"

namespace qel::server {

namespace {

// Monotonic, so a change of the wall clock neither expires sessions nor extends them. The values
// mean nothing in another process.
int64_t nowMs() {
  return g_get_monotonic_time() / 1000;
}

// The types each side may send within a session; onRelay drops the rest, such as a "challenge"
// coming from a viewer.
const std::set<std::string> kFromHost = {"challenge", "auth-result", "signal", "bye", "path"};
const std::set<std::string> kFromViewer = {"auth", "signal", "bye"};

json errorMsg(const char* code) {
  return json{{"t", "error"}, {"code", code}};
}

json byeMsg(const std::string& sid, const std::string& reason) {
  return json{{"t", "bye"}, {"sid", sid}, {"reason", reason}};
}

}  // namespace

// The callbacks hold alive_ weakly: once the hub is gone lock() yields null, and they return
// before touching this.
Hub::Hub(const ServerConfig& config, Backend& backend)
    : config_(config),
      backend_(backend),
      perAddress_(config.limits.connectionsPerAddress),
      connectsByAddr_(config.limits.connectsPerAddress),
      connectsById_(config.limits.connectsPerDevice),
      hellosByAddr_(config.limits.registrationsPerAddress),
      bytesByConn_(config.limits.bytesPerMinute) {
  // Runs on the server thread, from the back end's reader.
  backend_.SetReceiver([this, alive = std::weak_ptr<bool>(alive_)](const json& m) {
    if (alive.lock()) onRemote(m);
  });
  // Server thread, once the back end is connected again.
  backend_.SetReconnected([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock()) return;
    // Announces every local host again. The callback is empty because the hosts were already told
    // "registered".
    for (const auto& [id, key] : hosts_) backend_.HostOnline(id, [] {});
  });
}

Hub::~Hub() {
  *alive_ = false;
  backend_.SetReceiver({});
  backend_.SetReconnected({});
  Abandon();
}

void Hub::say(const std::string& s) const {
  if (config_.verbose) logLine("sinyal sunucusu: " + s);
}

// Unlike say, this logs whether or not verbose is set.
void Hub::refuse(const std::string& what, const std::string& addr, const std::string& detail) {
  // Addresses and IDs only: secrets, passwords and proofs never reach the log.
  logLine("sinyal sunucusu: sınır: " + what + " (" + addr + (detail.empty() ? "" : ", " + detail) +
          ")");
}

Hub::Conn* Hub::find(uint64_t key) const {
  auto it = conns_.find(key);
  return it == conns_.end() ? nullptr : it->second.get();
}

// Drops the message when c is null or no longer open, so callers may pass the result of find
// unchecked.
void Hub::send(Conn* c, const json& msg) {
  if (c && soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_send_text(c->ws, dumpJSON(msg).c_str());
}

// The entry is removed by onClosed, which may run before this returns, so callers must not use c
// afterwards.
void Hub::close(Conn* c, int code) {
  if (soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
    soup_websocket_connection_close(c->ws, static_cast<gushort>(code), nullptr);
}

void Hub::Accept(SoupWebsocketConnection* ws, const std::string& addr, GInputStream* guard) {
  auto owned = std::make_unique<Conn>();
  Conn* c = owned.get();
  c->hub = this;
  c->key = nextKey_++;
  // The hub's own reference, given back in onClosed or Abandon.
  c->ws = SOUP_WEBSOCKET_CONNECTION(g_object_ref(ws));
  c->addr = addr;
  // Limits are counted by this key; addr itself only goes to the log.
  c->limitKey = LimitKey(addr);
  if (guard) {
    c->guard = G_INPUT_STREAM(g_object_ref(guard));
    // Server thread, from an idle callback.
    OnMessageTooBig(guard, [this, key = c->key, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.lock()) return;
      if (Conn* c = find(key)) {
        refuse("ileti boyu", c->addr);
        close(c, SOUP_WEBSOCKET_CLOSE_TOO_BIG);
      }
    });
  }
  c->lastMs = nowMs();
  // Stored before the limits are checked, so a refused connection is cleaned up through onClosed
  // like any other.
  conns_.emplace(c->key, std::move(owned));
  soup_websocket_connection_set_max_incoming_payload_size(ws, config_.limits.maxMessage);
  // libsoup's own pings would count as traffic neither way; the clients ping
  // at the application level.
  soup_websocket_connection_set_keepalive_interval(ws, 0);
  g_signal_connect(ws, "message", G_CALLBACK(&Hub::onWsMessage), c);
  g_signal_connect(ws, "closed", G_CALLBACK(&Hub::onWsClosed), c);
  g_signal_connect(ws, "error", G_CALLBACK(&Hub::onWsError), c);

  // The new connection is already in the map: with a limit of 100 the 101st is refused, and the
  // log shows 100.
  if (conns_.size() > static_cast<size_t>(config_.limits.maxConnections)) {
    refuse("bağlantı sayısı", addr, std::to_string(conns_.size() - 1));
    close(c, 1013);  // try again later
  } else if (!perAddress_.Acquire(c->limitKey)) {
    refuse("adres başına bağlantı", addr);
    close(c, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
  } else {
    // Marks that a per-address slot is held. Without it onMessage ignores the connection and
    // onClosed releases nothing.
    c->counted = true;
  }
}

void Hub::onWsMessage(SoupWebsocketConnection*, gint, GBytes* b, gpointer p) {
  auto* c = static_cast<Conn*>(p);
  gsize n = 0;
  const auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
  // Fragments and control frames count too: what the frames carried since
  // the last message, when more than the message itself.
  const size_t cost = c->guard ? std::max<size_t>(n, TakeFrameBytes(c->guard)) : n;
  auto m = parseJSON(std::string_view(d ? d : "", n));
  if (m && m->is_object()) c->hub->onMessage(c, *m, cost);
}

void Hub::onWsError(SoupWebsocketConnection*, GError* err, gpointer p) {
  auto* c = static_cast<Conn*>(p);
  // Mostly a message over the size limit; libsoup closes the connection.
  if (err && g_error_matches(err, SOUP_WEBSOCKET_ERROR, SOUP_WEBSOCKET_CLOSE_TOO_BIG))
    c->hub->refuse("ileti boyu", c->addr);
  else
    c->hub->say("bağlantı hatası (" + c->addr + "): " + (err ? err->message : ""));
}

void Hub::onWsClosed(SoupWebsocketConnection*, gpointer p) {
  auto* c = static_cast<Conn*>(p);
  c->hub->onClosed(c);
}

void Hub::onMessage(Conn* c, const json& m, size_t bytes) {
  if (!c->counted) return;  // refused, closing
  // Set before the rate check, so even a throttled message keeps the connection from counting as
  // idle.
  c->lastMs = nowMs();
  if (!bytesByConn_.Allow(std::to_string(c->key), c->lastMs, static_cast<double>(bytes))) {
    // Logs once per run of throttled messages; the next accepted one rearms it.
    if (!c->throttled) refuse("gönderim hızı", c->addr);
    c->throttled = true;
    return;
  }
  c->throttled = false;
  const std::string t = str(m, "t");
  if (t == "ping") return send(c, json{{"t", "pong"}});
  // A connection cannot be host and viewer by request: the wrong kind of opening message falls
  // through to onRelay, which drops it because neither set lists it.
  if (t == "hello-host" && c->role != Role::viewer) return onHello(c, m);
  if (t == "connect" && c->role != Role::host) return onConnect(c, m);
  onRelay(c, t, m);
}

void Hub::onHello(Conn* c, const json& m) {
  const std::string secret = str(m, "deviceSecret");
  if (secret.empty()) return send(c, errorMsg("bad-hello"));
  // Checked before the back end is asked, so an address over its limit causes no lookup there.
  if (!hellosByAddr_.Allow(c->limitKey, nowMs())) {
    refuse("kayıt sıklığı", c->addr);
    return send(c, errorMsg("rate-limited"));
  }
  backend_.AssignId(
      secret, str(m, "deviceId"),
      [this, key = c->key, alive = std::weak_ptr<bool>(alive_)](const Result<std::string>& id) {
        if (alive.lock()) registered(key, id);
      });
}

// Finishes a hello once the back end has answered. The connection may have closed meanwhile, hence
// the new lookup and state check.
void Hub::registered(uint64_t key, const Result<std::string>& got) {
  Conn* c = find(key);
  if (!c || soup_websocket_connection_get_state(c->ws) != SOUP_WEBSOCKET_STATE_OPEN) return;
  if (!got) {
    logLine("sinyal sunucusu: kimlik verilemedi (" + c->addr + "): " + got.error().message());
    return send(c, errorMsg("unavailable"));
  }
  const std::string& id = *got;
  // The same connection came back under another ID, so the sessions of the old one end first.
  if (c->role == Role::host && c->id != id) dropHost(c, "host-offline");
  // The newest registration wins. The old connection stays open but loses its role and sessions,
  // and its HostOffline goes out before the HostOnline below.
  if (auto it = hosts_.find(id); it != hosts_.end() && it->second != c->key) {
    if (Conn* old = find(it->second)) {
      send(old, errorMsg("replaced"));
      dropHost(old, "host-replaced");
    }
  }
  c->role = Role::host;
  c->id = id;
  hosts_[id] = c->key;
  say("cihaz " + id + " kaydoldu (" + c->addr + ")");
  // "registered" waits until viewers on every process can find the host.
  // Server thread, when the back end has recorded it.
  backend_.HostOnline(id, [this, key = c->key, id, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock()) return;
    // The role or ID may have changed while the back end was recording, and then this confirmation
    // no longer applies.
    if (Conn* c = find(key); c && c->role == Role::host && c->id == id)
      send(c, json{{"t", "registered"}, {"id", id}});
  });
}

// Ends the host role and every session that hangs on it, but leaves the socket open. The entry in
// hosts_ is removed only if it still points to this connection, so a successor keeps its own.
void Hub::dropHost(Conn* c, const std::string& reason) {
  if (auto it = hosts_.find(c->id); it != hosts_.end() && it->second == c->key) {
    hosts_.erase(it);
    backend_.HostOffline(c->id);
  }
  // Iterates over a copy because endSession erases from c->sids.
  for (const auto& sid : std::set<std::string>(c->sids)) {
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) continue;
    tell(sid, it->second, /*toHost=*/false, byeMsg(sid, reason));
    endSession(sid);
  }
  c->role = Role::none;
}

// Counts the host's sessions not yet authenticated, from one source or, with an empty source, from
// all of them.
int Hub::pendingOf(const Conn* host, const std::string& source) const {
  int n = 0;
  for (const auto& sid : host->sids)
    if (auto it = sessions_.find(sid); it != sessions_.end() && !it->second.authed &&
                                       (source.empty() || it->second.source == source))
      ++n;
  return n;
}

// Returns the reason for the log, or null when the host can take another session. With
// pendingPerSource at 3, a source with three waiting sessions is refused its fourth while others
// may still connect.
const char* Hub::pendingRefusal(const Conn* host, const std::string& source) const {
  if (sessions_.size() >= static_cast<size_t>(config_.limits.maxSessions)) return "oturum sayısı";
  if (pendingOf(host, source) >= config_.limits.pendingPerSource) return "adres başına bekleyen";
  if (pendingOf(host) >= config_.limits.pendingPerHost) return "bekleyen oturum";
  return nullptr;
}

void Hub::onConnect(Conn* c, const json& m) {
  // Set before the limits, so even a refused connect leaves the connection a viewer that can no
  // longer register as host.
  c->role = Role::viewer;
  const std::string id = str(m, "id");
  const int64_t now = nowMs();
  // Guessing IDs from one address is limited by the address; asking one ID
  // again and again by the address and the ID together, so that a stranger
  // spends only its own share and the device's owner still gets through.
  // Guessing passwords is bounded per session here and by the host itself.
  if (!connectsByAddr_.Allow(c->limitKey, now)) {
    refuse("adres başına connect", c->addr);
    return send(c, errorMsg("rate-limited"));
  }
  // A malformed ID gets no counter of its own, so made-up strings cannot fill the table; the
  // address limit has already counted the attempt.
  if (WellFormedId(id) && !connectsById_.Allow(c->limitKey + " " + id, now)) {
    refuse("cihaz başına connect", c->addr, id);
    return send(c, errorMsg("rate-limited"));
  }
  if (c->sids.size() >= static_cast<size_t>(config_.limits.sessionsPerViewer)) {
    refuse("izleyici başına oturum", c->addr);
    return send(c, errorMsg("too-many-sessions"));
  }
  const json from = {{"name", str(m, "name")}, {"tech", str(m, "tech")}};
  // An empty process name tells openSession that the host is connected here.
  if (hosts_.count(id)) return openSession(c, id, {}, from);
  if (!WellFormedId(id)) return send(c, errorMsg("offline"));
  // Server thread, at once or when the back end answers.
  backend_.FindHost(id, [this, key = c->key, id, from,
                         alive = std::weak_ptr<bool>(alive_)](std::optional<std::string> proc) {
    if (!alive.lock()) return;
    Conn* c = find(key);
    if (!c) return;
    if (hosts_.count(id)) return openSession(c, id, {}, from);  // arrived meanwhile
    if (!proc) return send(c, errorMsg("offline"));
    openSession(c, id, *proc, from);
  });
}

void Hub::openSession(Conn* viewer, const std::string& id, const std::string& hostProc,
                      const json& from) {
  if (sessions_.size() >= static_cast<size_t>(config_.limits.maxSessions)) {
    refuse("oturum sayısı", viewer->addr);
    return send(viewer, errorMsg("busy"));
  }
  Conn* host = nullptr;
  // Only a local host's waiting sessions can be counted here. For a remote one, the process
  // holding it makes the same check in onRemote and answers with a bye if it refuses.
  if (hostProc.empty()) {
    host = find(hosts_.at(id));
    if (const char* why = pendingRefusal(host, viewer->limitKey)) {
      refuse(why, viewer->addr, id);
      return send(viewer, errorMsg("busy"));
    }
  }
  const std::string sid = serviceRandomHex(8);
  Sess s;
  s.viewer = viewer->key;
  // 0 marks an end that lives in another process, and hostProc then names it.
  s.host = host ? host->key : 0;
  s.hostProc = hostProc;
  s.deviceId = id;
  s.source = viewer->limitKey;
  s.createdMs = nowMs();
  sessions_[sid] = s;
  viewer->sids.insert(sid);
  say("oturum " + sid + " -> " + id + (hostProc.empty() ? "" : " (süreç " + hostProc + ")"));
  // The viewer gets the sid before the host hears of the session, so it knows the sid before any
  // host message arrives.
  send(viewer, json{{"t", "session"}, {"sid", sid}});
  const json incoming = {{"t", "incoming"}, {"sid", sid}, {"from", from}};
  if (host) {
    host->sids.insert(sid);
    send(host, incoming);
  } else {
    backend_.Send(hostProc, json{{"k", "incoming"},
                                 {"sid", sid},
                                 {"id", id},
                                 {"m", incoming},
                                 {"src", viewer->limitKey},
                                 {"from", backend_.Process()}});
  }
}

// Routes by the session record: a nonzero key means a local connection, otherwise the message is
// wrapped for the named process.
void Hub::tell(const std::string& sid, const Sess& s, bool toHost, const json& msg) {
  const uint64_t local = toHost ? s.host : s.viewer;
  const std::string& proc = toHost ? s.hostProc : s.viewerProc;
  if (local)
    send(find(local), msg);
  else if (!proc.empty())
    backend_.Send(proc, json{{"k", "relay"}, {"sid", sid}, {"m", msg}});
}

// Takes m by value because iceServers may be added before it is passed on.
void Hub::onRelay(Conn* c, const std::string& t, json m) {
  const std::string sid = str(m, "sid");
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return;
  Sess& s = it->second;
  bool toHost;
  // Knowing a sid is not enough: the sender must be the connection recorded for that end. The
  // nonzero test keeps a remote end from matching.
  if (c->key == s.host && s.host && kFromHost.count(t)) {
    toHost = false;
    // From here on the session no longer counts as pending and Sweep will not time it out.
    if (t == "auth-result" && m.value("ok", false) == true) s.authed = true;
  } else if (c->key == s.viewer && s.viewer && kFromViewer.count(t)) {
    toHost = true;
    // With proofsPerSession at 5, the sixth "auth" is not passed on and ends the session for both
    // sides.
    if (t == "auth" && ++s.proofs > config_.limits.proofsPerSession) {
      refuse("oturum başına parola denemesi", c->addr, s.deviceId);
      const Sess ended = s;
      tell(sid, ended, /*toHost=*/true, byeMsg(sid, "too-many-attempts"));
      tell(sid, ended, /*toHost=*/false, byeMsg(sid, "too-many-attempts"));
      return endSession(sid);
    }
    // A non-empty array sent by the viewer is kept; a missing, empty or non-array value is
    // replaced by the server's own list.
    const auto ice = m.find("iceServers");
    if (t == "auth" && (ice == m.end() || !ice->is_array() || ice->empty()))
      m["iceServers"] = IceServers(config_.turn, std::time(nullptr));
  } else {
    return;
  }
  tell(sid, s, toHost, m);
  // The bye has to be relayed first, since ending the session removes the route to the other side.
  if (t == "bye") endSession(sid);
}

// Handles what other processes send: "incoming" opens the host's half of a session, "relay"
// carries a message to the local end, and "drop" reports a device that registered elsewhere.
void Hub::onRemote(const json& m) {
  const std::string k = str(m, "k");
  const std::string sid = str(m, "sid");
  if (k == "incoming") {
    const std::string id = str(m, "id"), from = str(m, "from"), source = str(m, "src");
    Conn* host = hosts_.count(id) ? find(hosts_[id]) : nullptr;
    const char* refusal = nullptr;
    const char* why = host ? pendingRefusal(host, source) : nullptr;
    if (!host)
      refusal = "host-offline";
    else if (why)
      refusal = "busy";
    // An empty or already used sid is refused as "busy", so an existing session is never
    // overwritten. The bye makes the asking process end its half.
    if (refusal || sid.empty() || sessions_.count(sid)) {
      if (why) refuse(why, "süreç " + from, id);
      backend_.Send(
          from, json{{"k", "relay"}, {"sid", sid}, {"m", byeMsg(sid, refusal ? refusal : "busy")}});
      return;
    }
    Sess s;
    // viewer stays unset; viewerProc is the way back to the other end.
    s.host = host->key;
    s.viewerProc = from;
    s.deviceId = id;
    s.source = source;
    s.createdMs = nowMs();
    sessions_[sid] = s;
    host->sids.insert(sid);
    send(host, obj(m, "m"));
  } else if (k == "relay") {
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return;
    const json msg = obj(m, "m");
    const std::string t = str(msg, "t");
    Sess& s = it->second;
    // Each process keeps its own record of the session, so the viewer's side has to note the
    // success too, or its Sweep would end the session.
    if (t == "auth-result" && msg.value("ok", false) == true) s.authed = true;
    // The message goes to whichever side lives here.
    tell(sid, s, /*toHost=*/s.host != 0, msg);
    if (t == "bye") endSession(sid);
  } else if (k == "drop") {
    const std::string id = str(m, "id");
    if (auto it = hosts_.find(id); it != hosts_.end()) {
      if (Conn* old = find(it->second)) {
        say("cihaz " + id + " başka bir süreçte yeniden kaydoldu");
        hosts_.erase(it);  // the new process holds it now: no HostOffline
        send(old, errorMsg("replaced"));
        // With the ID cleared, dropHost finds no entry and sends no HostOffline, which would
        // concern the new holder. A late HostOnline callback fails its ID check as well.
        old->id.clear();
        dropHost(old, "host-replaced");
      }
    }
  }
}

// Removes the session from both local ends and the map without telling anyone, so callers send
// their bye first. An unknown sid is ignored.
void Hub::endSession(const std::string& sid) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return;
  if (Conn* h = find(it->second.host)) h->sids.erase(sid);
  if (Conn* v = find(it->second.viewer)) v->sids.erase(sid);
  sessions_.erase(it);
}

// The normal end of a connection: the other side of each session is told, then the slot and
// references are given back.
void Hub::onClosed(Conn* c) {
  if (c->role == Role::host) {
    dropHost(c, "host-offline");
  } else {
    for (const auto& sid : std::set<std::string>(c->sids)) {
      auto it = sessions_.find(sid);
      if (it == sessions_.end()) continue;
      tell(sid, it->second, /*toHost=*/true, byeMsg(sid, "peer-disconnected"));
      endSession(sid);
    }
  }
  if (c->counted) perAddress_.Release(c->limitKey);
  // The handlers carry c as their data, so they are detached before it is freed.
  g_signal_handlers_disconnect_by_data(c->ws, c);
  g_object_unref(c->ws);
  if (c->guard) {
    OnMessageTooBig(c->guard, {});
    g_object_unref(c->guard);
  }
  // Destroys c, so this must stay last.
  conns_.erase(c->key);
}

// One round of cleanup: idle connections, sessions that never authenticated, then old limiter
// entries. Both time limits are strict: with pendingMs at 60000, a session goes at 60001 ms.
void Hub::Sweep() {
  const int64_t now = nowMs();
  // Closing may finish at once and erase from conns_: pick first, then close.
  std::vector<uint64_t> idle;
  for (auto& [key, c] : conns_)
    if (now - c->lastMs > config_.limits.idleMs &&
        soup_websocket_connection_get_state(c->ws) == SOUP_WEBSOCKET_STATE_OPEN)
      idle.push_back(key);
  for (uint64_t key : idle) {
    if (Conn* c = find(key)) {
      refuse("boşta bağlantı", c->addr);
      close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
    }
  }
  std::vector<std::string> stale;
  for (const auto& [sid, s] : sessions_)
    if (!s.authed && now - s.createdMs > config_.limits.pendingMs) stale.push_back(sid);
  for (const auto& sid : stale) {
    // Both ends are told through the record before endSession erases it.
    const Sess s = sessions_[sid];
    tell(sid, s, true, byeMsg(sid, "timeout"));
    tell(sid, s, false, byeMsg(sid, "timeout"));
    endSession(sid);
  }
  connectsByAddr_.Prune(now);
  connectsById_.Prune(now);
  hellosByAddr_.Prune(now);
  bytesByConn_.Prune(now);
}

// Starts an orderly close of every connection. Keys are collected first because onClosed may erase
// from conns_ during the loop.
void Hub::CloseAll() {
  std::vector<uint64_t> keys;
  keys.reserve(conns_.size());
  for (auto& [key, c] : conns_) keys.push_back(key);
  for (uint64_t key : keys)
    if (Conn* c = find(key)) close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
}

// Lets go of everything without close frames or byes. Signals and guard callbacks are detached
// first, because a socket referenced elsewhere could otherwise still call into a freed Conn.
void Hub::Abandon() {
  for (auto& [key, c] : conns_) {
    g_signal_handlers_disconnect_by_data(c->ws, c.get());
    g_object_unref(c->ws);
    if (c->guard) {
      OnMessageTooBig(c->guard, {});
      g_object_unref(c->guard);
    }
  }
  conns_.clear();
  hosts_.clear();
  sessions_.clear();
}

}  // namespace qel::server
