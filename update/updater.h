#pragma once

// The update schedule and attempts: the periodic check of the signed
// manifest, the announcement in the window, and one attempt at a time,
// automatic whenever no session runs or at the user's request.
//
//   AutoUpdater updater(ui, {.installer = ..., .check = {...}});
//   host deps: .updater = that updater; the Host calls updateLoop at Start.
//
// Threads: updateLoop's checks and the automatic attempts run on the update
// sequence (the Host's "qel-update"); InstallUpdate on the window's task
// that called it; StopUpdate and autoUpdate on any thread. mu_ guards the
// four update fields and is never held while calling out (the gate, the
// UI, the installer).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "signaling/host_deps.h"
#include "ui/ui.h"
#include "update/installer.h"
#include "update/manifest.h"

namespace qel::update {

struct UpdaterDeps {
  std::shared_ptr<Installer> installer;
  CheckParams check;
  HttpLimits limits;
  // The first check after start, then the period between checks.
  std::chrono::milliseconds firstCheck{std::chrono::seconds(3)};
  std::chrono::milliseconds period{std::chrono::hours(6)};
};

class AutoUpdater : public Updater {
 public:
  // ui must outlive this.
  AutoUpdater(UI& ui, UpdaterDeps deps);

  // Updater.
  void updateLoop(Sequence& seq, SessionGate& gate) override;
  void autoUpdate(SessionGate& gate) override;
  void InstallUpdate(SessionGate& gate) override;
  void StopUpdate() override;
  void Close() override;

  // One attempt; automatic (true) or the user's. Runs on the calling task.
  void runUpdate(bool automatic, SessionGate& gate);

 private:
  void checkRound();

  UI& ui_;
  const UpdaterDeps deps_;
  std::mutex mu_;
  Sequence* seq_ = nullptr;               // guarded by mu_; set by updateLoop
  SessionGate* gate_ = nullptr;           // guarded by mu_; set by updateLoop
  std::optional<UpdateInfo> update_;      // guarded by mu_; last update found
  bool updating_ = false;                 // guarded by mu_; an attempt runs
  bool stopped_ = false;                  // guarded by mu_; the user pressed stop
  bool closed_ = false;                   // guarded by mu_; the host is closing
  std::shared_ptr<Cancellation> cancel_;  // guarded by mu_; the running attempt's
};

}  // namespace qel::update
