// The session's life from the control channel's opening to its one end:
// the connection's states with the grace period, the path report, the log
// of remote input and the delayed close.

#include <utility>

#include "session/rtc_session.h"
#include "shell/log.h"
#include "ui/ui.h"

namespace qel {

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
  // This build has no local input lock yet; "hello" says so rather than
  // promising one.
  bool inputOk = deps_.input && deps_.input->Available();
  send(HelloMessage(screens_.List(), screens_.Shown().id, inputOk));
  logf("oturum %s: girdi hazır=%s kilit=%s kilit hatası=%s", sid_.c_str(),
       inputOk ? "true" : "false", "false", "<nil>");
  video_->Start();
  startClip();
  startInputLog();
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
    {
      std::lock_guard lock(s->mu_);
      late = s->ended_;
      if (!late) s->clip_ = clip;
    }
    if (late) clip->Stop();
  });
  if (!posted) logf("pano eşitleme başlatılamadı: iş kuyruğu dolu");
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

void RtcSession::end(const std::string& reason, bool notify) {
  TaskHandle grace, inputLog;
  std::vector<TaskHandle> paths;
  std::shared_ptr<ClipSync> clip;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    grace = std::exchange(dcTimer_, {});
    inputLog = std::exchange(inputLog_, {});
    paths.swap(pathTasks_);
    clip.swap(clip_);
  }
  grace.Cancel();
  inputLog.Cancel();
  for (auto& p : paths) p.Cancel();
  if (notify) {
    send(ByeMessage(reason));
    (void)h_.SendSignal(json{{"t", "bye"}, {"sid", sid_}, {"reason", reason}});
  }
  if (video_) video_->Stop();
  if (clip) clip->Stop();
  // The local lock ends with the session, whether or not one was on.
  h_.ui().Block(false, "");
  if (fx_) fx_->AbortAll();
  // The close waits so that a "bye" just sent can still leave. The task
  // holds the connection, not the session, which the Host drops now.
  (void)seq_->PostDelayed(deps_.closeDelay, [pc = pc_, last = lastTask_] {
    if (last) last();
    pc->Close();
  });
  h_.sessionEnded(*this, reason);
}

}  // namespace qel
