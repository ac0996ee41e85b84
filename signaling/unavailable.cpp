/*
 * Gives a build without some subsystems harmless replacements for them. fillUnavailable looks at
 * each slot of HostDeps separately and puts a refusing or idle object only where the slot is
 * empty, so whatever the caller has already set is kept.
 */
#include "signaling/unavailable.h"

#include <atomic>

#include "shell/log.h"

namespace qel {
namespace {

class NoSessions : public SessionFactory {
 public:
  Result<std::shared_ptr<Session>> newSession(SessionHost&, const std::string&, const std::string&,
                                              const std::vector<IceServer>&) override {
    return std::unexpected(Error("bu sürümde uzak oturum desteği yok"));
  }
};

class NoInput : public InputReleaser {
 public:
  void ReleaseAll() override {}
};

class NoUpdater : public Updater {
 public:
  void updateLoop(Sequence&, SessionGate&) override {
    logLine("güncelleme: bu sürümde güncelleme desteği yok");
  }
  void autoUpdate(SessionGate&) override {}
  void InstallUpdate(SessionGate&) override {
    logLine("güncelleme: bu sürümde güncelleme desteği yok");
  }
  void StopUpdate() override {}
};

}  // namespace

void fillUnavailable(HostDeps& deps) {
  if (!deps.sessions) {
    logLine("uyarı: uzak oturum bu sürümde yok; bağlanan izleyiciler reddedilecek");
    deps.sessions = std::make_shared<NoSessions>();
  }
  if (!deps.input) deps.input = std::make_shared<NoInput>();
  if (!deps.updater) deps.updater = std::make_shared<NoUpdater>();
  if (!deps.keepAwake) {
    // An atomic cannot be copied, so the lambda holds it through a shared_ptr, and copies of the
    // lambda share one flag. exchange returns the old value: among threads calling with true only
    // the first sees false and logs.
    deps.keepAwake = [told = std::make_shared<std::atomic<bool>>(false)](bool on) {
      if (on && !told->exchange(true)) logLine("uyarı: ekranı uyanık tutma bu sürümde yok");
    };
  }
}

}  // namespace qel
