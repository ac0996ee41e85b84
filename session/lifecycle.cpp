// The session's life from the control channel's opening to its one end:
// the lock on local input, the connection's states with the grace period,
// the path report, the log of remote input and the delayed close.

#include <cstdlib>
#include <utility>

#include "session/rtc_session.h"
#include "shell/log.h"
#include "ui/ui.h"

namespace qel {

namespace {
// How long a second end waits for the one under way on another thread.
constexpr auto kEndWait = std::chrono::seconds(10);
}  // namespace

TaskHandle RtcSession::later(std::chrono::milliseconds delay, void (RtcSession::*task)()) {
  return seq_->PostDelayed(delay, [weak = weak_from_this(), task] {
    if (auto s = weak.lock()) ((*s).*task)();
  });
}

void RtcSession::onCtlOpen() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
  }
  // Where the desktop lets the host lock local input, a session starts
  // locked; where it never can, the viewer is told why at once; elsewhere no
  // lock is tried until the viewer asks for one.
  json lockError = nullptr;
  if (deps_.lock && deps_.lock->Trusted()) {
    if (auto r = setBlock(true); !r) lockError = r.error().msg;
  } else if (auto why = deps_.lock ? deps_.lock->Unavailable() : std::nullopt) {
    lockError = *why;
  }
  bool pending;
  std::string waiting;
  {
    std::lock_guard lock(mu_);
    ctlOpen_ = true;
    lockError_ = lockError;
    pending = wait_.pending;
    waiting = wait_.viewerText;
  }
  if (!pending) {
    greet();
    return;
  }
  // The person has not answered the desktop's dialog yet: the viewer learns
  // why there is no picture, and is greeted again with the answer.
  json hello = HelloMessage({}, "", false, false, isBlocked(), lockError);
  hello["clip"] = {{"ok", false}, {"error", nullptr}};
  send(hello);
  send(json{{"t", "status"}, {"text", waiting}});
  logf("oturum %s: masaüstünün izni bekleniyor", sid_.c_str());
}

void RtcSession::greet() {
  json lockError;
  {
    std::lock_guard lock(mu_);
    if (ended_ || greeted_) return;
    greeted_ = true;
    lockError = lockError_;
  }
  const bool screenOk = desktopOk_ && !screens_.List().empty();
  const bool inputOk = desktopOk_ && deps_.input && deps_.input->Available();
  const bool locked = isBlocked();
  json hello =
      HelloMessage(screens_.List(), screens_.Shown().id, inputOk, screenOk, locked, lockError);
  const bool clipOk = static_cast<bool>(deps_.startClip);
  hello["clip"] = {
      {"ok", clipOk},
      {"error",
       clipOk || deps_.clipUnavailable.empty() ? json(nullptr) : json(deps_.clipUnavailable)}};
  send(hello);
  logf("oturum %s: ekran hazır=%s girdi hazır=%s kilit=%s kilit hatası=%s", sid_.c_str(),
       screenOk ? "true" : "false", inputOk ? "true" : "false", locked ? "true" : "false",
       lockError.is_string() ? lockError.get<std::string>().c_str() : "<nil>");
  if (screenOk) video_->Start();
  startClip();
  startInputLog();
  if (screenOk) startLinkReport();
}

void RtcSession::desktopAnswered(const std::string& reason, const std::string& text) {
  bool ctlOpen;
  {
    std::lock_guard lock(mu_);
    if (ended_ || !wait_.pending) return;
    wait_.pending = false;
    ctlOpen = ctlOpen_;
  }
  h_.ui().SessionNote("", "");
  if (!reason.empty()) {
    logf("oturum %s: masaüstü izni yok (%s): %s", sid_.c_str(), reason.c_str(), text.c_str());
    end(reason, true);
    return;
  }
  logf("oturum %s: masaüstü izin verdi", sid_.c_str());
  std::vector<Screen> listed = deps_.screens();
  if (listed.empty()) logf("oturum %s: ekran bulunamadı", sid_.c_str());
  screens_.Replace(listed);
  if (!listed.empty()) {
    (void)screens_.Show(listed.front().id);
    video_->SetScreen(listed.front());
  }
  if (ctlOpen) greet();
}

Result<void> RtcSession::setBlock(bool on) {
  Result<void> r;
  if (on && deps_.lock) {
    // The lock calls back on its own sequence, maybe after the session is
    // gone.
    r = deps_.lock->blockLocalInput(true, [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->userUnblocked();
    });
  } else if (on) {
    r = fail(kLockRefused);
  } else if (deps_.lock) {
    (void)deps_.lock->blockLocalInput(false, nullptr);  // never fails
  }
  bool blocked, late;
  {
    std::lock_guard lock(mu_);
    // end() lifts the lock after it marked the session ended; a lock that
    // was still being made then must not outlive the session.
    late = on && ended_;
    blocked_ = on && r.has_value() && !late;
    blocked = blocked_;
  }
  if (late && r) (void)deps_.lock->blockLocalInput(false, nullptr);
  h_.ui().Block(blocked, "");
  return r;
}

bool RtcSession::isBlocked() {
  std::lock_guard lock(mu_);
  return blocked_;
}

// The local user took mouse and keyboard back: three Escapes through the
// lock's callback (its sequence), or the window's unblock control (the UI
// thread's tasks).
void RtcSession::userUnblocked() {
  {
    std::lock_guard lock(mu_);
    if (!blocked_) return;
    blocked_ = false;
  }
  if (deps_.lock) (void)deps_.lock->blockLocalInput(false, nullptr);
  send(UserUnblockedMessage());
  h_.ui().Block(false, "user");
}

// Reading the clipboard at start can wait on another program, so it runs on
// the blocking pool rather than on the connection's event thread.
void RtcSession::startClip() {
  if (!deps_.startClip) return;
  auto pool = blocking_.lock();
  bool posted = pool && pool->TryPost([weak = weak_from_this(), start = deps_.startClip] {
    // Blocking pool.
    auto s = weak.lock();
    if (!s) return;
    auto clip = start([weak](const json& m) {
      if (auto s = weak.lock()) s->send(m);
    });
    if (!clip) return;
    bool late;
    std::shared_ptr<const json> early;
    {
      std::lock_guard lock(s->mu_);
      late = s->ended_;
      if (!late) {
        s->clip_ = clip;
        early = std::move(s->clipEarly_);
      }
    }
    if (late) {
      clip->Stop();
      return;
    }
    s->followClipMode(*clip);
    if (early) clip->Apply(*early);
  });
  if (!posted) logf("pano eşitleme başlatılamadı: iş kuyruğu dolu");
}

// A "clip-mode" that arrived before the synchroniser existed still counts.
// One that arrives while this runs may be overtaken by this SetEnabled, so
// the mode is applied again until no change came in between.
void RtcSession::followClipMode(ClipSync& clip) {
  for (;;) {
    bool on;
    uint64_t gen;
    {
      std::lock_guard lock(mu_);
      on = clipOn_;
      gen = clipModeGen_;
    }
    clip.SetEnabled(on);
    std::lock_guard lock(mu_);
    if (gen == clipModeGen_) return;
  }
}

void RtcSession::startInputLog() {
  uint64_t start = handledInputEvents();
  TaskHandle next = later(deps_.inputLogEvery, &RtcSession::logInput);
  bool late;
  {
    std::lock_guard lock(mu_);
    late = ended_;
    if (!late) {
      inputSeen_ = start;
      inputLog_ = next;
    }
  }
  if (late) next.Cancel();
}

void RtcSession::startLinkReport() {
  TaskHandle next = later(deps_.linkEvery, &RtcSession::reportLink);
  bool late;
  {
    std::lock_guard lock(mu_);
    late = ended_;
    if (!late) linkTimer_ = next;
  }
  if (late) next.Cancel();
}

// The session's sequence: what the picture fits into, when it changed (and
// now and then anyway); viewers that do not know "link" ignore it.
void RtcSession::reportLink() {
  const LinkStatus st = video_->Link();
  json msg = LinkMessage(st.bps, st.fps, st.reduced, st.width, st.height);
  bool due;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // A change of rate by less than a twentieth is not news.
    const bool same =
        lastLink_.is_object() && lastLink_["fps"] == msg["fps"] &&
        lastLink_["reduced"] == msg["reduced"] && lastLink_["w"] == msg["w"] &&
        std::abs(lastLink_["bps"].get<int>() - st.bps) * 20 <= lastLink_["bps"].get<int>();
    due = !same || ++linkQuiet_ >= deps_.linkRepeat;
    if (due) {
      lastLink_ = msg;
      linkQuiet_ = 0;
    }
  }
  if (due && st.width > 0) send(msg);
  startLinkReport();
}

// A line every few seconds while remote input arrives, nothing while it
// does not; ends with the session.
void RtcSession::logInput() {
  uint64_t now = handledInputEvents();
  uint64_t last;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    last = std::exchange(inputSeen_, now);
  }
  if (now != last) {
    // X11 injection refuses nothing, so the refusal figures stay empty.
    logf("girdi: %llu olay, %d reddedildi (%s)", static_cast<unsigned long long>(now - last), 0,
         "");
  }
  TaskHandle next = later(deps_.inputLogEvery, &RtcSession::logInput);
  bool late;
  {
    std::lock_guard lock(mu_);
    late = ended_;
    if (!late) inputLog_ = next;
  }
  if (late) next.Cancel();
}

void RtcSession::onState(PeerState st) {
  TaskHandle grace;
  {
    std::lock_guard lock(mu_);
    grace = std::exchange(dcTimer_, {});
  }
  // Any change of state ends the grace period; only a new "disconnected"
  // starts another.
  grace.Cancel();
  switch (st) {
    case PeerState::Connected: {
      TaskHandle path = later(deps_.pathDelay, &RtcSession::reportPath);
      bool late;
      {
        std::lock_guard lock(mu_);
        late = ended_;
        if (!late) {
          std::erase_if(pathTasks_, [](const TaskHandle& t) { return !t.Pending(); });
          pathTasks_.push_back(path);
        }
      }
      if (late) path.Cancel();
      break;
    }
    case PeerState::Disconnected: {
      TaskHandle timer = seq_->PostDelayed(deps_.grace, [weak = weak_from_this()] {
        if (auto s = weak.lock()) s->end("connection-lost", true);
      });
      bool late;
      {
        std::lock_guard lock(mu_);
        late = ended_;
        if (!late) dcTimer_ = timer;
      }
      if (late) timer.Cancel();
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

// Statistics are asked for here, on the session's own sequence: waiting for
// them on the connection's event thread would block the very thread that
// has to answer.
void RtcSession::reportPath() {
  if (pc_->State() != PeerState::Connected) return;
  auto selected = pc_->SelectedPath();
  if (!selected) return;
  const CandidatePath& path = *selected;
  json msg{{"t", "path"}, {"sid", sid_}, {"local", path.local}, {"relay", ""}};
  if (path.local == "relay") msg["relay"] = path.relay;
  if (path.remote) msg["remote"] = *path.remote;
  std::string relay = msg["relay"].get<std::string>();
  std::string remote = path.remote.value_or("<nil>");
  logf("bağlantı yolu: %s/%s > %s", path.local.c_str(), relay.c_str(), remote.c_str());
  (void)h_.SendSignal(msg);
}

void RtcSession::desktopLost() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
  }
  logf("oturum %s: masaüstü oturumu kapandı, oturum bitiyor", sid_.c_str());
  end("desktop-lost", true);
}

void RtcSession::end(const std::string& reason, bool notify) {
  TaskHandle grace, inputLog, linkTimer;
  std::vector<TaskHandle> paths;
  std::shared_ptr<ClipSync> clip;
  std::shared_ptr<void> desktop;
  bool asked;
  {
    std::unique_lock lock(mu_);
    if (ended_) {
      // Another thread is ending the session (the connection failed while
      // the host closes): the caller may destroy the host as soon as this
      // returns, so it waits until that end is done with the host. Bounded,
      // in case that end waits for the caller's own thread.
      if (endThread_ != std::this_thread::get_id())
        endDone_.wait_for(lock, kEndWait, [this] { return endFinished_; });
      return;
    }
    ended_ = true;
    endThread_ = std::this_thread::get_id();
    asked = !wait_.localText.empty();
    grace = std::exchange(dcTimer_, {});
    inputLog = std::exchange(inputLog_, {});
    linkTimer = std::exchange(linkTimer_, {});
    paths.swap(pathTasks_);
    clip.swap(clip_);
    desktop.swap(desktop_);
  }
  grace.Cancel();
  inputLog.Cancel();
  linkTimer.Cancel();
  for (auto& p : paths) p.Cancel();
  if (notify) {
    send(ByeMessage(reason));
    (void)h_.SendSignal(json{{"t", "bye"}, {"sid", sid_}, {"reason", reason}});
  }
  if (video_) video_->Stop();
  if (clip) clip->Stop();
  // Keys and buttons the viewer still holds are let go while the desktop's
  // input still reaches the applications: a remote-desktop session that
  // stops first takes its devices away without a release for a held button.
  if (deps_.input) deps_.input->ReleaseAll();
  // Nothing of the session stays behind in the desktop; a capture still
  // reading through the hold sees its source end and stops with the pipe.
  desktop.reset();
  // The local lock ends with the session, whether or not one was on.
  (void)setBlock(false);
  if (asked) h_.ui().SessionNote("", "");
  if (fx_) fx_->AbortAll();
  // The close waits so that a "bye" just sent can still leave. The task
  // holds the connection, not the session, which the Host drops now.
  (void)seq_->PostDelayed(deps_.closeDelay, [pc = pc_, last = lastTask_] {
    if (last) last();
    pc->Close();
  });
  h_.sessionEnded(*this, reason);
  {
    std::lock_guard lock(mu_);
    endFinished_ = true;
  }
  endDone_.notify_all();
}

}  // namespace qel
