#include "session/session.h"

#include <atomic>
#include <cmath>
#include <optional>
#include <string>

#include "session/rtc_session.h"
#include "shell/log.h"
#include "ui/ui.h"

namespace qel {
namespace {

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

}  // namespace

// The named threads of the product's sessions. A session's thread has work
// after the session record may be gone (the delayed close), and a thread
// must never be joined from itself, so the factory keeps each one and joins
// it here, on the thread that makes the next session or drops the factory.
class SessionThreads {
 public:
  struct Made {
    std::shared_ptr<Sequence> seq;
    // Runs in the session's last task: the thread may be joined after it.
    std::function<void()> lastTask;
  };

  Made Make() {
    reap();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ThreadSequence> seq;
    {
      std::lock_guard lock(mu_);
      seq = std::make_shared<ThreadSequence>("qel-sess-" + std::to_string(++made_));
      entries_.push_back({seq, closed});
    }
    // Holds only the flag: the task that runs this must not own its thread.
    return {seq, [closed] { closed->store(true); }};
  }

  // A session that was never handed out: its thread goes at once.
  void Drop(const std::shared_ptr<Sequence>& seq) {
    std::shared_ptr<ThreadSequence> found;
    {
      std::lock_guard lock(mu_);
      std::erase_if(entries_, [&](const Entry& e) {
        if (e.seq != seq) return false;
        found = e.seq;
        return true;
      });
    }
    if (found) found->Stop();
  }

  ~SessionThreads() {
    std::vector<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    for (auto& e : all) e.seq->Stop();
  }

 private:
  struct Entry {
    std::shared_ptr<ThreadSequence> seq;
    std::shared_ptr<std::atomic<bool>> closed;
  };

  // Joins the threads of sessions that have run their last task (Stop
  // waits for one still running).
  void reap() {
    std::vector<Entry> done;
    {
      std::lock_guard lock(mu_);
      std::erase_if(entries_, [&](Entry& e) {
        if (!e.closed->load()) return false;
        done.push_back(std::move(e));
        return true;
      });
    }
    for (auto& e : done) e.seq->Stop();
  }

  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  int made_ = 0;                // guarded by mu_
};

RtcSession::RtcSession(SessionHost& host, std::string sid, std::string peer, SessionDeps deps,
                       std::shared_ptr<PeerConnection> pc, std::vector<Screen> screens,
                       std::shared_ptr<void> desktop, bool desktopOk, DesktopWait wait,
                       std::shared_ptr<Sequence> seq, std::weak_ptr<BlockingPool> blocking,
                       std::function<void()> lastTask)
    : h_(host),
      sid_(std::move(sid)),
      peer_(std::move(peer)),
      deps_(std::move(deps)),
      created_(std::chrono::steady_clock::now()),
      pc_(std::move(pc)),
      seq_(std::move(seq)),
      blocking_(std::move(blocking)),
      lastTask_(std::move(lastTask)),
      desktopOk_(desktopOk),
      screens_(std::move(screens)),
      desktop_(std::move(desktop)),
      wait_(std::move(wait)) {}

RtcSession::~RtcSession() {
  if (video_) video_->Stop();
  // The capture may read through the hold until its thread has ended.
  video_.reset();
  desktop_.reset();
}

Result<void> RtcSession::Build() {
  std::string note;
  {
    std::lock_guard lock(mu_);
    if (wait_.pending) note = wait_.localText;
  }
  // The person at the computer learns what the desktop's dialog asks.
  if (!note.empty()) h_.ui().SessionNote("warn", note);
  auto track = pc_->AddH264Track("video", "qel");
  if (!track) return std::unexpected(track.error());
  track_ = *track;
  video_ = std::make_unique<VideoPipe>(track_, screens_.Shown(), deps_.capturers);

  // Every handler registered below runs on the connection's event thread and
  // holds the session only weakly: the Host decides how long it lives.
  std::weak_ptr<RtcSession> weak = weak_from_this();
  // PLI and FIR from the viewer (and losses that can no longer be resent).
  track_->OnKeyFrameRequest([weak] {
    if (auto s = weak.lock()) s->video_->RequestKeyFrame();
  });
  // The viewer's reports about the path drive the picture's rate and size.
  track_->OnLinkFeedback([weak](const LinkFeedback& f) {
    if (auto s = weak.lock()) s->video_->OnLinkFeedback(f);
  });

  auto ctl = pc_->CreateDataChannel("ctl");
  if (!ctl) return std::unexpected(ctl.error());
  auto file = pc_->CreateDataChannel("file");
  if (!file) return std::unexpected(file.error());
  file_ = *file;
  ctl_ = std::make_unique<ControlChannel>(*ctl, *this);

  (*ctl)->OnOpen([weak] {
    if (auto s = weak.lock()) s->onCtlOpen();
  });
  (*ctl)->OnClose([weak] {
    if (auto s = weak.lock()) s->end("channel-closed", false);
  });
  (*ctl)->OnMessage([weak](bool text, std::span<const uint8_t> data) {
    if (!text) return;  // binary messages mean nothing on "ctl"
    if (auto s = weak.lock())
      s->ctl_->OnText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  });
  UI& ui = h_.ui();
  // Outgoing files keep to what the picture leaves of the link.
  fx_ = newFileXfer(
      file_, [&ui](const Transfer& t) { ui.Transfer(t); }, deps_.incomingDir,
      std::chrono::seconds(1), video_->LinkEstimate());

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
  (void)h_.SendSignal(json{{"t", "signal"},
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

void RtcSession::Discard() {
  std::lock_guard lock(mu_);
  ended_ = true;
  endFinished_ = true;  // nothing under way for a later end to wait for
}

void RtcSession::onLocalCandidate(const IceCandidate& c) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;  // the host may already have let go of this session
    if (!offerSent_) {
      localCands_.push_back(c);
      return;
    }
  }
  sendCandidate(c);
}

void RtcSession::sendCandidate(const IceCandidate& c) {
  (void)h_.SendSignal(
      json{{"t", "signal"}, {"sid", sid_}, {"data", {{"candidate", candidateJSON(c)}}}});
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
  return ctl_ && ctl_->Send(msg);
}

// Two threads: a clipboard write of one session may wait on another
// program while the next one starts. A viewer that floods "clip" messages
// finds the queue full and loses the excess.
constexpr int kBlockingThreads = 2;
constexpr size_t kBlockingQueue = 32;

RtcSessionFactory::RtcSessionFactory(SessionDeps deps) : deps_(std::move(deps)) {
  if (!deps_.blocking)
    deps_.blocking =
        std::make_shared<BlockingPool>("qel-desktop", kBlockingThreads, kBlockingQueue);
  if (!deps_.sequence) threads_ = std::make_unique<SessionThreads>();
}

RtcSessionFactory::~RtcSessionFactory() = default;

Result<std::shared_ptr<Session>> RtcSessionFactory::newSession(SessionHost& host,
                                                               const std::string& sid,
                                                               const std::string& peer,
                                                               const std::vector<IceServer>& ice) {
  if (!deps_.makePeer || !deps_.screens || !deps_.capturers)
    return fail("bu yapıda oturum desteği yok");
  // The hold comes first: on some desktops capture and input exist only
  // within it. Without it, or without a screen, the session still carries
  // chat and files, and the viewer learns that the screen is unavailable.
  // The desktop may end its hold before the session exists; once it does,
  // the end is posted to the session's own sequence, never run on the
  // desktop's thread (ending waits for the desktop).
  struct LostSlot {
    std::mutex mu;
    std::shared_ptr<Sequence> seq;      // guarded by mu
    std::weak_ptr<RtcSession> session;  // guarded by mu
    bool lost = false;                  // guarded by mu
    bool answered = false;              // guarded by mu
    std::string reason, text;           // guarded by mu: the answer
  };
  auto slot = std::make_shared<LostSlot>();
  std::shared_ptr<void> desktop;
  bool desktopOk = true;
  DesktopWait wait;
  if (deps_.openDesktop) {
    SessionDeps::DesktopEvents events;
    events.lost = [slot] {
      // The desktop's own thread.
      std::shared_ptr<Sequence> seq;
      std::weak_ptr<RtcSession> weak;
      {
        std::lock_guard lock(slot->mu);
        slot->lost = true;
        seq = slot->seq;
        weak = slot->session;
      }
      if (seq)
        seq->Post([weak] {
          if (auto s = weak.lock()) s->desktopLost();
        });
    };
    // Inside openDesktop, on this thread.
    events.asking = [&wait](const std::string& viewerText, const std::string& localText) {
      wait.pending = true;
      wait.viewerText = viewerText;
      wait.localText = localText;
    };
    events.answered = [slot](const std::string& reason, const std::string& text) {
      // The desktop's own thread.
      std::shared_ptr<Sequence> seq;
      std::weak_ptr<RtcSession> weak;
      {
        std::lock_guard lock(slot->mu);
        if (slot->answered) return;
        slot->answered = true;
        slot->reason = reason;
        slot->text = text;
        seq = slot->seq;
        weak = slot->session;
      }
      if (seq)
        seq->Post([weak, reason, text] {
          if (auto s = weak.lock()) s->desktopAnswered(reason, text);
        });
    };
    auto held = deps_.openDesktop(std::move(events));
    if (held) {
      desktop = std::move(*held);
    } else {
      desktopOk = false;
      wait = {};
      logf("oturum %s: masaüstü açılamadı: %s", sid.c_str(), held.error().message().c_str());
    }
  }
  // A desktop still asking the person is listed once it has the answer.
  std::vector<Screen> screens;
  if (desktopOk && !wait.pending) screens = deps_.screens();
  if (desktopOk && !wait.pending && screens.empty())
    logf("oturum %s: ekran bulunamadı", sid.c_str());
  PeerConfig config;
  config.iceServers = ice;
  config.loopback = deps_.loopback;
  config.liveness = deps_.liveness;
  auto pc = deps_.makePeer(config);
  if (!pc) return std::unexpected(pc.error());

  SessionThreads::Made run;
  if (threads_)
    run = threads_->Make();
  else
    run.seq = deps_.sequence();
  SessionDeps own = deps_;
  own.blocking.reset();  // the session holds the pool weakly
  auto s = std::make_shared<RtcSession>(host, sid, peer, std::move(own), *pc, std::move(screens),
                                        std::move(desktop), desktopOk, wait, run.seq,
                                        deps_.blocking, std::move(run.lastTask));
  if (auto r = s->Build(); !r) {
    s->Discard();
    (*pc)->Close();
    if (threads_) threads_->Drop(run.seq);
    return std::unexpected(r.error());
  }
  bool lostEarly, answeredEarly;
  std::string reason, text;
  {
    std::lock_guard lock(slot->mu);
    slot->seq = run.seq;
    slot->session = s;
    lostEarly = slot->lost;
    answeredEarly = slot->answered;
    reason = slot->reason;
    text = slot->text;
  }
  std::weak_ptr<RtcSession> weak = s;
  if (answeredEarly)
    run.seq->Post([weak, reason, text] {
      if (auto s = weak.lock()) s->desktopAnswered(reason, text);
    });
  if (lostEarly)
    run.seq->Post([weak] {
      if (auto s = weak.lock()) s->desktopLost();
    });
  return s;
}

}  // namespace qel
