// What each control message from the viewer does. Every handler runs on the
// connection's event thread, one message at a time, and holds no lock while
// it calls out.

#include "session/rtc_session.h"
#include "ui/ui.h"

namespace qel {

std::shared_ptr<ClipSync> RtcSession::clip() {
  std::lock_guard lock(mu_);
  return clip_;
}

void RtcSession::Handle(const CtlInput& m) {
  // Without the desktop's hold there is nothing to inject into.
  if (deps_.input && desktopOk_) deps_.input->Handle(m.event, screens_.Shown());
}

void RtcSession::Handle(const CtlBye&) {
  end("remote", false);
}

void RtcSession::Handle(const CtlChat& m) {
  h_.ui().Chat(peer_, m.text, false);
}

// A slow clipboard write must not hold up the messages behind it, so it
// goes to the blocking pool. When the pool's queue is full the write is
// dropped silently: neither memory nor the log may grow with a flood.
// Before the synchroniser exists the newest content waits for it.
void RtcSession::Handle(const CtlClip& m) {
  std::shared_ptr<ClipSync> c;
  {
    std::lock_guard lock(mu_);
    c = clip_;
    if (!c && !ended_) clipEarly_ = m.msg;
  }
  if (!c) return;
  if (auto pool = blocking_.lock()) (void)pool->TryPost([c, msg = m.msg] { c->Apply(*msg); });
}

// Remembered, so that a synchroniser started later follows it too.
void RtcSession::Handle(const CtlClipMode& m) {
  std::shared_ptr<ClipSync> c;
  {
    std::lock_guard lock(mu_);
    clipOn_ = m.on;
    ++clipModeGen_;
    c = clip_;
  }
  if (c) c->SetEnabled(m.on);
}

void RtcSession::Handle(const CtlSelectScreen& m) {
  auto shown = screens_.Show(m.id);
  if (!shown) return;
  // Keys held on one screen must not stay pressed on the next.
  if (deps_.input) deps_.input->ReleaseAll();
  video_->SetScreen(*shown);
  send(ScreenChangedMessage(shown->id));
}

void RtcSession::Handle(const CtlRefreshScreens&) {
  if (desktopOk_) screens_.Replace(deps_.screens());
  send(ScreensMessage(screens_.List(), screens_.Shown().id));
}

void RtcSession::Handle(const CtlQuality& m) {
  video_->SetQuality(m.name);
}

void RtcSession::Handle(const CtlRelease&) {
  if (deps_.input) deps_.input->ReleaseAll();
}

void RtcSession::Handle(const CtlBlockLocal& m) {
  auto r = setBlock(m.on);
  send(BlockStateMessage(isBlocked(), r ? json(nullptr) : json(r.error().msg)));
}

}  // namespace qel
