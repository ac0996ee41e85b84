#include "update/updater.h"

#include "shell/log.h"
#include "update/version_compare.h"

namespace qel::update {
namespace {

constexpr const char* kStopped = "Güncelleme durduruldu.";
constexpr const char* kFailed = "Güncellenemedi: ";
constexpr const char* kOpeningPage = " — indirme sayfası açılıyor";
constexpr const char* kDuringSession =
    "Oturum sürerken güncellenemez; oturum bitince güncelleme kendiliğinden başlar.";

}  // namespace

AutoUpdater::AutoUpdater(UI& ui, UpdaterDeps deps) : ui_(ui), deps_(std::move(deps)) {}

void AutoUpdater::updateLoop(Sequence& seq, SessionGate& gate) {
  {
    std::lock_guard lock(mu_);
    seq_ = &seq;
    gate_ = &gate;
  }
  const std::string managed = deps_.installer->PackageManaged();
  if (!managed.empty()) {
    // An update the host cannot install is not offered: the package manager
    // that installed the program brings new versions.
    logf("güncelleme: %s paket yöneticisiyle kurulu; güncellemeler paket yöneticisinden gelir",
         managed.c_str());
    return;
  }
  seq.PostDelayed(deps_.firstCheck, [this] { checkRound(); });
}

// On the update sequence.
void AutoUpdater::checkRound() {
  auto found = checkUpdate(deps_.check, deps_.limits);
  if (!found) {
    logf("güncelleme denetimi: %s", found.error().msg.c_str());
  } else if (const std::optional<UpdateInfo>& maybe = *found; maybe.has_value()) {
    const UpdateInfo& info = maybe.value();
    SessionGate* gate = nullptr;
    {
      std::lock_guard lock(mu_);
      update_ = info;
      gate = gate_;
    }
    ui_.UpdateAvailable(info);
    autoUpdate(*gate);
  }
  Sequence* seq = nullptr;
  {
    std::lock_guard lock(mu_);
    seq = seq_;
  }
  seq->PostDelayed(deps_.period, [this] { checkRound(); });
}

void AutoUpdater::autoUpdate(SessionGate& gate) {
  Sequence* seq = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!update_ || updating_ || stopped_ || closed_ || !seq_) return;
    seq = seq_;
  }
  // Asked outside mu_: the gate takes the Host's own lock.
  if (gate.sessionBusy()) return;
  // An attempt of its own on the update sequence; runUpdate checks again,
  // under the lock, that nothing else started meanwhile.
  seq->Post([this, &gate] { runUpdate(true, gate); });
}

void AutoUpdater::InstallUpdate(SessionGate& gate) {
  {
    std::lock_guard lock(mu_);
    stopped_ = false;
  }
  runUpdate(false, gate);
}

void AutoUpdater::StopUpdate() {
  std::shared_ptr<Cancellation> cancel;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel->Cancel();
}

void AutoUpdater::Close() {
  std::shared_ptr<Cancellation> cancel;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel->Cancel();
}

void AutoUpdater::runUpdate(bool automatic, SessionGate& gate) {
  const bool inSession = gate.sessionBusy();
  std::optional<UpdateInfo> info;
  std::shared_ptr<Cancellation> cancel;
  {
    std::lock_guard lock(mu_);
    info = update_;
    const bool busy = inSession || updating_ || closed_;
    if (info && !busy) {
      updating_ = true;
      cancel = std::make_shared<Cancellation>();
      cancel_ = cancel;
    }
  }
  if (!cancel || !info.has_value()) {
    // Another attempt running, or nothing known: nothing to show.
    if (info.has_value() && !automatic && inSession) ui_.UpdateProgress(-1, kDuringSession);
    return;
  }
  // The record taken now; a later check may replace update_ meanwhile.
  const UpdateInfo& target = info.value();

  logf("güncelleme başlıyor: %s (otomatik=%s)", target.version.c_str(),
       automatic ? "true" : "false");
  ui_.UpdateProgress(0, "");
  auto done = deps_.installer->applyUpdate(
      *cancel, target, [this](int pct) { ui_.UpdateProgress(pct, ""); }, [this] { ui_.Quit(); });
  if (done) return;  // the process is ending; updating_ stays set

  bool stopped = false;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    updating_ = false;
    cancel_.reset();
    stopped = stopped_;
    closed = closed_;
  }
  if (closed) return;  // cancelled because the host closes; nobody to tell
  if (stopped) {
    logLine("güncelleme kullanıcı tarafından durduruldu");
    ui_.UpdateProgress(-1, kStopped);
    return;
  }
  const std::string& why = done.error().msg;
  logf("güncelleme: %s", why.c_str());
  if (automatic) {
    ui_.UpdateProgress(-1, kFailed + why);
    return;
  }
  ui_.UpdateProgress(-1, kFailed + why + kOpeningPage);
  deps_.installer->openURL(deps_.check.base);
}

}  // namespace qel::update
