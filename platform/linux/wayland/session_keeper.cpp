#include "platform/linux/wayland/session_keeper.h"

#include <utility>

#include "platform/linux/wayland/injector_mutter.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_session.h"
#include "shell/log.h"

namespace qel::wayland {

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The compositor (43) closes a session whose monitor changed while it
// handles the change, and announces the change (DisplayConfig's
// MonitorsChanged) right after, on the same connection: a close is the
// change's when the announcement follows it within kChangeAfter (measured
// 1 to 2 ms). A close with none after it is final, also shortly after
// another change: the compositor or PipeWire gone, or the local user
// stopping the sharing, which the compositor closes with the same signal
// and no reason.
constexpr auto kChangeAfter = 1000ms;
// Monitors that keep changing do not make sessions without end: at most
// this many reopenings within kReopenWindow.
constexpr size_t kMaxReopens = 5;
constexpr auto kReopenWindow = 60s;

}  // namespace

SessionKeeper::SessionKeeper(std::shared_ptr<MutterDesktop> desktop, std::function<void()> lost,
                             Post post)
    : desktop_(std::move(desktop)), post_(std::move(post)), lost_(std::move(lost)) {}

Result<std::shared_ptr<SessionKeeper>> SessionKeeper::Open(std::shared_ptr<MutterDesktop> desktop,
                                                           std::function<void()> lost, Post post) {
  std::shared_ptr<SessionKeeper> k(
      new SessionKeeper(std::move(desktop), std::move(lost), std::move(post)));
  auto opened = k->desktop_->OpenSession();
  if (!opened) return std::unexpected(opened.error());
  {
    std::lock_guard lock(k->mu_);
    k->session_ = *opened;
  }
  k->watch(*opened);
  // The compositor drops the first pointer and key events of a session:
  // spend them before the viewer's first ones.
  warmUpInput(**opened);
  return k;
}

SessionKeeper::~SessionKeeper() {
  Stop();
}

void SessionKeeper::Stop() {
  std::shared_ptr<MutterSession> s;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    lost_ = nullptr;
    s = std::move(session_);
  }
  if (s) s->Stop();
}

std::shared_ptr<MutterSession> SessionKeeper::session() {
  std::lock_guard lock(mu_);
  return session_;
}

void SessionKeeper::watch(const std::shared_ptr<MutterSession>& s) {
  std::weak_ptr<SessionKeeper> weak = weak_from_this();
  // qel-mutter: must not block; the decision waits on a Post thread.
  s->SetClosedHandler([weak] {
    auto self = weak.lock();
    if (!self) return;
    const Steady::time_point closedAt = Steady::now();
    if (!self->post_([weak, closedAt] {
          if (auto k = weak.lock()) k->reopen(closedAt);
        }))
      self->loseOnce();
  });
}

void SessionKeeper::reopen(Steady::time_point closedAt) {
  if (!desktop_->MonitorsChangedSince(closedAt, kChangeAfter)) {
    loseOnce();
    return;
  }
  bool allowed;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    std::erase_if(reopened_, [&](Steady::time_point t) { return closedAt - t > kReopenWindow; });
    allowed = reopened_.size() < kMaxReopens;
    if (allowed) reopened_.push_back(closedAt);
  }
  if (!allowed) {
    logLine("wayland: ekran düzeni çok sık değişiyor; oturum yeniden açılmadı");
    loseOnce();
    return;
  }
  auto opened = desktop_->OpenSession();
  if (!opened) {
    logf("wayland: ekran düzeni değişti, oturum yeniden açılamadı: %s",
         opened.error().message().c_str());
    loseOnce();
    return;
  }
  watch(*opened);
  warmUpInput(**opened);
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      session_ = *opened;
      logLine("wayland: ekran düzeni değişti; uzak masaüstü oturumu yeniden açıldı");
      return;
    }
  }
  (*opened)->Stop();  // stopped meanwhile
}

void SessionKeeper::loseOnce() {
  std::function<void()> lost;
  {
    std::lock_guard lock(mu_);
    lost = std::exchange(lost_, nullptr);
    session_.reset();
  }
  if (lost) lost();
}

}  // namespace qel::wayland
