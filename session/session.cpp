#include "session/session.h"

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <thread>

#include "files/files.h"
#include "shell/log.h"
#include "shell/util.h"
#include "shell/version.h"
#include "ui/ui.h"

namespace qel {
namespace {

// Incomplete reassemblies a viewer may keep open, and pieces per message:
// enough for any clipboard image, not enough to exhaust memory.
constexpr size_t kMaxPartsOpen = 16;
constexpr int64_t kMaxPieces = 4096;

json screenEntry(const Screen& s) {
  return json{{"id", s.ID},
              {"name", s.Name},
              {"w", s.Bounds.width()},
              {"h", s.Bounds.height()},
              {"primary", s.Primary}};
}

json screenList(const std::vector<Screen>& screens) {
  json list = json::array();
  for (const auto& s : screens) list.push_back(screenEntry(s));
  return list;
}

json candidateJSON(const IceCandidate& c) {
  json j{{"candidate", c.candidate}, {"usernameFragment", nullptr}};
  j["sdpMid"] = c.sdpMid ? json(*c.sdpMid) : json(nullptr);
  j["sdpMLineIndex"] = c.sdpMLineIndex ? json(*c.sdpMLineIndex) : json(nullptr);
  return j;
}

// The standard's candidate initialisation; nullopt when a member has the
// wrong type or the line index is out of range.
std::optional<IceCandidate> readCandidate(const json& j) {
  IceCandidate c;
  auto member = [&](const char* k) -> const json* {
    auto it = j.find(k);
    return it == j.end() ? nullptr : &*it;
  };
  if (auto* v = member("candidate")) {
    if (!v->is_string()) return std::nullopt;
    c.candidate = v->get<std::string>();
  }
  if (auto* v = member("sdpMid"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    c.sdpMid = v->get<std::string>();
  }
  if (auto* v = member("sdpMLineIndex"); v && !v->is_null()) {
    if (!v->is_number()) return std::nullopt;
    double d = v->get<double>();
    if (d < 0 || d > 65535 || d != std::floor(d)) return std::nullopt;
    c.sdpMLineIndex = static_cast<uint16_t>(d);
  }
  if (auto* v = member("usernameFragment"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    c.usernameFragment = v->get<std::string>();
  }
  return c;
}

// Waits up to d unless woken; a small shared sleeper so timers can be cut
// short from any thread without joining anything.
struct Sleeper {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu
  // True when the full time passed without a wake-up.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return woken; });
  }
  void wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

class RtcSession;
void watchInput(std::weak_ptr<RtcSession> weak, std::shared_ptr<Sleeper> sleeper,
                std::chrono::milliseconds every, uint64_t start);

class RtcSession final : public Session, public std::enable_shared_from_this<RtcSession> {
 public:
  RtcSession(SessionHost& host, std::string sid, std::string peer, SessionDeps deps,
             std::shared_ptr<PeerConnection> pc, std::vector<Screen> screens)
      : h_(host),
        sid_(std::move(sid)),
        peer_(std::move(peer)),
        deps_(std::move(deps)),
        created_(std::chrono::steady_clock::now()),
        pc_(std::move(pc)),
        screens_(std::move(screens)) {}

  ~RtcSession() override {
    if (video_) video_->Stop();
  }

  Result<void> build();

  // Session
  std::string sid() const override { return sid_; }
  std::chrono::steady_clock::time_point created() const override { return created_; }
  bool connected() override { return pc_->State() == PeerState::Connected; }
  void end(const std::string& reason, bool notify) override;
  void onSignal(const json& data) override;
  bool send(const json& msg) override;
  void userUnblocked() override {}  // the local lock is not part of this build
  FileOps& fx() override { return *fx_; }

 private:
  // Handlers; each runs on the peer connection's event thread.
  void onCtlOpen();
  void onCtlMessage(const std::string& text);
  void onState(PeerState s);
  void onLocalCandidate(const IceCandidate& c);
  void sendCandidate(const IceCandidate& c);

  void handleCtl(const json& msg, bool joined);
  void reportPath(std::shared_ptr<Sleeper> sleeper);
  void cancelTimerLocked();

  SessionHost& h_;
  const std::string sid_;
  const std::string peer_;
  const SessionDeps deps_;
  const std::chrono::steady_clock::time_point created_;
  const std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<H264Track> track_;
  std::shared_ptr<DataChannel> ctl_;
  std::shared_ptr<DataChannel> file_;
  std::unique_ptr<VideoPipe> video_;
  std::shared_ptr<FileXfer> fx_;  // set by build(), before any handler runs
  std::shared_ptr<ClipSync> clip_;  // guarded by mu_; from the control channel's opening

  std::mutex mu_;
  std::vector<Screen> screens_;                      // guarded by mu_
  std::vector<IceCandidate> cands_;                  // guarded by mu_
  bool remoteSet_ = false;                           // guarded by mu_
  std::vector<IceCandidate> localCands_;             // guarded by mu_; before the offer left
  bool offerSent_ = false;                           // guarded by mu_
  std::map<int64_t, std::vector<std::string>> parts_;  // guarded by mu_
  bool ended_ = false;                               // guarded by mu_
  std::shared_ptr<Sleeper> dcTimer_;                 // guarded by mu_
  std::vector<std::shared_ptr<Sleeper>> pathTasks_;  // guarded by mu_
};

Result<void> RtcSession::build() {
  auto track = pc_->AddH264Track("video", "qel");
  if (!track) return std::unexpected(track.error());
  track_ = *track;

  Screen first;
  {
    std::lock_guard lock(mu_);
    first = screens_.front();
  }
  video_ = std::make_unique<VideoPipe>(track_, first, deps_.capturers);

  std::weak_ptr<RtcSession> weak = weak_from_this();
  // PLI and FIR from the viewer (and losses that can no longer be resent).
  track_->OnKeyFrameRequest([weak] {
    if (auto s = weak.lock()) s->video_->RequestKeyFrame();
  });

  auto ctl = pc_->CreateDataChannel("ctl");
  if (!ctl) return std::unexpected(ctl.error());
  ctl_ = *ctl;
  auto file = pc_->CreateDataChannel("file");
  if (!file) return std::unexpected(file.error());
  file_ = *file;

  ctl_->OnOpen([weak] {
    if (auto s = weak.lock()) s->onCtlOpen();
  });
  ctl_->OnClose([weak] {
    if (auto s = weak.lock()) s->end("channel-closed", false);
  });
  ctl_->OnMessage([weak](bool text, std::span<const uint8_t> data) {
    if (!text) return;  // binary messages mean nothing on "ctl"
    if (auto s = weak.lock()) s->onCtlMessage(std::string(data.begin(), data.end()));
  });
  UI& ui = h_.ui();
  fx_ = newFileXfer(file_, [&ui](const Transfer& t) { ui.Transfer(t); }, deps_.incomingDir);

  pc_->OnLocalCandidate([weak](const IceCandidate& c) {
    if (auto s = weak.lock()) s->onLocalCandidate(c);
  });
  pc_->OnStateChange([weak](PeerState st) {
    if (auto s = weak.lock()) s->onState(st);
  });

  auto offer = pc_->CreateOffer();
  if (!offer) return std::unexpected(offer.error());
  if (auto r = pc_->SetLocalDescription(*offer); !r) return r;
  auto local = pc_->LocalDescription();
  if (!local) return std::unexpected(local.error());
  (void)h_.sendSignal(json{{"t", "signal"},
                           {"sid", sid_},
                           {"data", {{"sdp", {{"type", local->type}, {"sdp", local->sdp}}}}}});
  // Candidates gathered while the offer was on its way wait for it: a viewer
  // cannot use a candidate before it has the description.
  for (;;) {
    std::vector<IceCandidate> early;
    {
      std::lock_guard lock(mu_);
      if (localCands_.empty()) {
        offerSent_ = true;
        break;
      }
      early.swap(localCands_);
    }
    for (const auto& c : early) sendCandidate(c);
  }
  return {};
}

void RtcSession::onLocalCandidate(const IceCandidate& c) {
  {
    std::lock_guard lock(mu_);
    if (!offerSent_) {
      localCands_.push_back(c);
      return;
    }
  }
  sendCandidate(c);
}

void RtcSession::sendCandidate(const IceCandidate& c) {
  (void)h_.sendSignal(json{{"t", "signal"}, {"sid", sid_}, {"data", {{"candidate", candidateJSON(c)}}}});
}

void RtcSession::onSignal(const json& data) {
  if (!data.is_object()) return;
  auto sdp = data.find("sdp");
  if (sdp != data.end() && sdp->is_object()) {
    SessionDescription d{str(*sdp, "type"), str(*sdp, "sdp")};
    if (auto r = pc_->SetRemoteDescription(d); !r) {
      logf("remote sdp: %s", r.error().msg.c_str());
      return;
    }
    std::vector<IceCandidate> queued;
    {
      std::lock_guard lock(mu_);
      remoteSet_ = true;
      queued.swap(cands_);
    }
    for (const auto& c : queued) (void)pc_->AddIceCandidate(c);
    return;
  }
  auto cand = data.find("candidate");
  if (cand != data.end() && cand->is_object()) {
    auto c = readCandidate(*cand);
    if (!c) return;
    {
      std::lock_guard lock(mu_);
      if (!remoteSet_) {
        cands_.push_back(std::move(*c));
        return;
      }
    }
    (void)pc_->AddIceCandidate(*c);
  }
}

bool RtcSession::send(const json& msg) {
  if (!ctl_ || ctl_->ReadyState() != ChannelState::Open) return false;
  std::string text = dumpJSON(msg);
  if (text.size() <= kCtlPieceBytes) return ctl_->SendText(text).has_value();
  int64_t id = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  auto pieces = splitUTF8(text, kCtlPieceBytes);
  bool ok = true;
  for (size_t i = 0; i < pieces.size(); ++i) {
    json part{{"t", "~part"}, {"id", id}, {"i", i}, {"n", pieces.size()}, {"d", pieces[i]}};
    ok = ctl_->SendText(dumpJSON(part)).has_value() && ok;
  }
  return ok;
}

void RtcSession::onCtlOpen() {
  std::vector<Screen> screens;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    screens = screens_;
  }
  // This build has no local input lock yet; "hello" says so rather than
  // promising one.
  bool inputOk = deps_.input && deps_.input->Available();
  json hello{{"t", "hello"},
             {"host", {{"name", hostName()}, {"os", kOSDisplayName}, {"platform", kOSName}}},
             {"screens", screenList(screens)},
             {"current", video_->CurrentScreen().ID},
             {"inputOk", inputOk},
             {"screenOk", true},
             {"block", {{"on", false}, {"error", nullptr}}},
             {"canElevate", false},
             {"elevated", false}};
  send(hello);
  logf("oturum %s: girdi hazır=%s kilit=%s kilit hatası=%s", sid_.c_str(),
       inputOk ? "true" : "false", "false", "<nil>");
  video_->Start();
  if (deps_.startClip) {
    // Reading the clipboard at start can wait on another program; not on the
    // connection's event thread.
    std::thread([weak = weak_from_this(), start = deps_.startClip] {
      auto s = weak.lock();
      if (!s) return;
      auto clip = start([weak](const json& m) {
        if (auto s = weak.lock()) s->send(m);
      });
      if (!clip) return;
      bool late;
      {
        std::lock_guard lock(s->mu_);
        late = s->ended_;
        if (!late) s->clip_ = clip;
      }
      if (late) clip->Stop();
    }).detach();
  }
  auto sleeper = std::make_shared<Sleeper>();
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    pathTasks_.push_back(sleeper);  // woken by end() like the path reports
  }
  std::thread([weak = weak_from_this(), sleeper, every = deps_.inputLogEvery,
               start = handledInputEvents()] { watchInput(weak, sleeper, every, start); })
      .detach();
}

void RtcSession::onCtlMessage(const std::string& text) {
  auto msg = parseJSON(text);
  if (!msg || !msg->is_object()) return;
  handleCtl(*msg, false);
}

void RtcSession::handleCtl(const json& msg, bool joined) {
  std::string t = str(msg, "t");
  if (t == "~part") {
    if (joined) return;  // a joined message that is a piece again means nothing
    int64_t id = static_cast<int64_t>(num(msg, "id"));
    int64_t i = static_cast<int64_t>(num(msg, "i"));
    int64_t n = static_cast<int64_t>(num(msg, "n"));
    std::string whole;
    {
      std::lock_guard lock(mu_);
      auto it = parts_.find(id);
      if (it == parts_.end()) {
        if (n <= 0 || n > kMaxPieces || parts_.size() >= kMaxPartsOpen) return;
        it = parts_.emplace(id, std::vector<std::string>(static_cast<size_t>(n))).first;
      }
      auto& slots = it->second;
      if (i >= 0 && i < static_cast<int64_t>(slots.size())) slots[static_cast<size_t>(i)] = str(msg, "d");
      if (i != n - 1) return;
      for (auto& s : slots) whole += s;
      parts_.erase(it);
    }
    auto joinedMsg = parseJSON(whole);
    if (!joinedMsg || !joinedMsg->is_object()) return;
    handleCtl(*joinedMsg, true);
    return;
  }
  if (isInputType(t)) {
    if (!deps_.input) return;
    auto ev = decodeInputEvent(msg);
    if (!ev) return;
    deps_.input->Handle(*ev, video_->CurrentScreen());
    return;
  }
  if (t == "bye") {
    end("remote", false);
  } else if (t == "chat") {
    h_.ui().Chat(peer_, str(msg, "text"), false);
  } else if (t == "clip") {
    std::shared_ptr<ClipSync> clip;
    {
      std::lock_guard lock(mu_);
      clip = clip_;
    }
    // A slow clipboard write must not hold up the messages behind it.
    if (clip) std::thread([clip, msg] { clip->Apply(msg); }).detach();
  } else if (t == "clip-mode") {
    std::shared_ptr<ClipSync> clip;
    {
      std::lock_guard lock(mu_);
      clip = clip_;
    }
    if (clip) clip->SetEnabled(msg.contains("on") && msg["on"].is_boolean() && msg["on"].get<bool>());
  } else if (t == "screen") {
    std::string id = str(msg, "id");
    std::vector<Screen> screens;
    {
      std::lock_guard lock(mu_);
      screens = screens_;
    }
    for (const auto& s : screens) {
      if (s.ID != id) continue;
      if (deps_.input) deps_.input->ReleaseAll();
      video_->SetScreen(s);
      send(json{{"t", "screen-changed"}, {"current", s.ID}});
    }
  } else if (t == "screens-refresh") {
    auto fresh = deps_.screens();
    {
      std::lock_guard lock(mu_);
      screens_ = fresh;
    }
    send(json{{"t", "screens"}, {"screens", screenList(fresh)}, {"current", video_->CurrentScreen().ID}});
  } else if (t == "quality") {
    video_->SetQuality(str(msg, "q"));
  } else if (t == "release") {
    if (deps_.input) deps_.input->ReleaseAll();
  } else if (t == "block-local") {
    bool on = msg.contains("on") && msg["on"].is_boolean() && msg["on"].get<bool>();
    json err = on ? json("Yerel girdi kilidi bu sürümde yok") : json(nullptr);
    h_.ui().Block(false, "");
    send(json{{"t", "block-state"}, {"on", false}, {"error", err}});
  }
  // "elevate" and anything else: nothing.
}

void RtcSession::cancelTimerLocked() {
  if (dcTimer_) {
    dcTimer_->wake();
    dcTimer_.reset();
  }
}

void RtcSession::onState(PeerState st) {
  {
    std::lock_guard lock(mu_);
    cancelTimerLocked();
  }
  std::weak_ptr<RtcSession> weak = weak_from_this();
  switch (st) {
    case PeerState::Connected: {
      auto sleeper = std::make_shared<Sleeper>();
      {
        std::lock_guard lock(mu_);
        if (ended_) return;
        pathTasks_.push_back(sleeper);
      }
      std::thread([weak, sleeper] {
        if (auto s = weak.lock()) s->reportPath(sleeper);
      }).detach();
      break;
    }
    case PeerState::Disconnected: {
      auto sleeper = std::make_shared<Sleeper>();
      {
        std::lock_guard lock(mu_);
        if (ended_) return;
        dcTimer_ = sleeper;
      }
      std::thread([weak, sleeper, grace = deps_.grace] {
        if (!sleeper->sleep(grace)) return;  // cancelled by a later state
        if (auto s = weak.lock()) s->end("connection-lost", true);
      }).detach();
      break;
    }
    case PeerState::Failed:
      end("connection-failed", false);
      break;
    case PeerState::Closed:
      end("connection-closed", false);
      break;
    default:
      break;
  }
}

// Its own task: owns a reference to the session while it waits, so it is
// woken by end() rather than left holding a dead session for long.
void RtcSession::reportPath(std::shared_ptr<Sleeper> sleeper) {
  if (!sleeper->sleep(deps_.pathDelay)) return;
  if (pc_->State() != PeerState::Connected) return;
  auto path = pc_->SelectedPath();
  if (!path) return;
  json msg{{"t", "path"}, {"sid", sid_}, {"local", path->local}, {"relay", ""}};
  if (path->local == "relay") msg["relay"] = path->relay;
  if (path->remote) msg["remote"] = *path->remote;
  std::string relay = msg["relay"].get<std::string>();
  std::string remote = path->remote ? *path->remote : std::string("<nil>");
  logf("bağlantı yolu: %s/%s > %s", path->local.c_str(), relay.c_str(), remote.c_str());
  (void)h_.sendSignal(msg);
}

void RtcSession::end(const std::string& reason, bool notify) {
  std::vector<std::shared_ptr<Sleeper>> tasks;
  std::shared_ptr<ClipSync> clip;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    cancelTimerLocked();
    tasks.swap(pathTasks_);
    clip.swap(clip_);
  }
  for (auto& t : tasks) t->wake();
  if (notify) {
    send(json{{"t", "bye"}, {"reason", reason}});
    (void)h_.sendSignal(json{{"t", "bye"}, {"sid", sid_}, {"reason", reason}});
  }
  if (video_) video_->Stop();
  if (clip) clip->Stop();
  // The local lock ends with the session, whether or not one was on.
  h_.ui().Block(false, "");
  if (fx_) fx_->AbortAll();
  std::thread([pc = pc_, delay = deps_.closeDelay] {
    std::this_thread::sleep_for(delay);
    pc->Close();
  }).detach();
  h_.sessionEnded(*this, reason);
}

// Its own task: a line every few seconds while remote input arrives, nothing
// while it does not; ends with the session.
void watchInput(std::weak_ptr<RtcSession> weak, std::shared_ptr<Sleeper> sleeper,
                std::chrono::milliseconds every, uint64_t start) {
  uint64_t last = start;
  while (sleeper->sleep(every)) {
    if (weak.expired()) return;
    uint64_t now = handledInputEvents();
    if (now == last) continue;
    // X11 injection refuses nothing, so the refusal figures stay empty.
    logf("girdi: %llu olay, %d reddedildi (%s)", static_cast<unsigned long long>(now - last), 0, "");
    last = now;
  }
}

}  // namespace

std::vector<std::string> splitUTF8(const std::string& text, size_t max) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = std::min(text.size(), pos + max);
    if (end < text.size()) {
      // Step back over continuation bytes so the cut lands before a
      // character's first byte.
      size_t cut = end;
      while (cut > pos && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      if (cut > pos) end = cut;
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

RtcSessionFactory::RtcSessionFactory(SessionDeps deps) : deps_(std::move(deps)) {}

Result<std::shared_ptr<Session>> RtcSessionFactory::newSession(SessionHost& host,
                                                               const std::string& sid,
                                                               const std::string& peer,
                                                               const std::vector<IceServer>& ice) {
  if (!deps_.makePeer || !deps_.screens || !deps_.capturers)
    return fail("bu yapıda oturum desteği yok");
  auto screens = deps_.screens();
  if (screens.empty()) return fail("ekran bulunamadı");
  PeerConfig config;
  config.iceServers = ice;
  config.loopback = deps_.loopback;
  config.liveness = deps_.liveness;
  auto pc = deps_.makePeer(config);
  if (!pc) return std::unexpected(pc.error());
  auto s = std::make_shared<RtcSession>(host, sid, peer, deps_, *pc, std::move(screens));
  if (auto r = s->build(); !r) {
    (*pc)->Close();
    return std::unexpected(r.error());
  }
  return s;
}

}  // namespace qel
