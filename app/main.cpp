// The program entry: the main sequence of the host.
//
// Everything here runs on the process's first thread, which owns the
// window's event loop. "--wait-instance" is accepted and changes nothing;
// "--version" and "--help" print their answer and end before anything starts.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/platform.h"
#include "shell/command_line.h"
#include "shell/host_config.h"
#include "shell/init.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/task.h"
#include "shell/util.h"
#include "signaling/host.h"

namespace {

// How long the orderly end may take once the window's loop has ended.
constexpr auto kExitDeadline = std::chrono::seconds(3);

// What the window's controls reach when the configuration is invalid and no
// Host runs: nothing.
class NoHost : public qel::HostActions {
 public:
  void NewPassword() override {}
  void Disconnect() override {}
  void SendChat(const std::string&) override {}
  void SendFiles() override {}
  void CancelTransfer(const std::string&, uint32_t) override {}
  void Unblock() override {}
  void InstallUpdate() override {}
  void StopUpdate() override {}
  bool HasSession() override { return false; }
};

int run(int argc, char** argv, qel::StopFlag& ending) {
  // A secret, password or nonce from a random source that does not work
  // would be predictable: without one the host does not start.
  auto settings = qel::loadSettings(argc, argv);
  if (settings) {
    if (auto r = qel::randomBytes(32); !r) settings = std::unexpected(r.error());
  }
  if (!settings) {
    qel::logf("başlatılamadı: %s", settings.error().message().c_str());
    return 1;
  }

  // The team's service: configuration files, --server=, the environment.
  const std::string settingsDir = std::filesystem::path(qel::settingsPath()).parent_path();
  auto config =
      qel::loadHostConfig(qel::app::HostConfigFiles(settingsDir), qel::argValue("--server="));
  if (config)
    qel::useHostConfig(*config);
  else
    qel::logf("ayar hatası: %s", config.error().message().c_str());

  auto platform = qel::app::MakePlatform();
  if (!platform) {
    // Without a window there is nobody to show an ID and password to.
    qel::logf("pencere açılamadı: %s", platform.error().message().c_str());
    return 1;
  }
  auto& ui = platform->ui;
  if (!config) {
    // No address is tried, not even the placeholder: the window says what
    // to correct until it is closed.
    ui->SetStatus("err", "Ayar hatası: " + config.error().message());
    NoHost none;
    ui->Run(none);
    return 1;
  }

  qel::Host host(std::move(*settings), *ui, std::move(platform->hostDeps));
  host.Start();
  qel::app::QuitOnSignals([&ui] { ui->Quit(); });
  ui->Run(host);
  ending.Raise();
  host.Disconnect();
  // The Host, the window and the pools end here, in reverse order of
  // construction, each joining its threads.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto info = qel::infoAnswer(argc, argv)) {
    std::fputs(info->c_str(), stdout);
    return 0;
  }
  qel::initProcess();
  qel::setupLog();

  // Once the window's loop has ended the process must go within the
  // deadline even when some teardown hangs (a stuck desktop call, a server
  // that does not answer): the guard then ends it without the rest.
  qel::StopFlag ending, ended;
  std::thread guard([&] {
    qel::NameThisThread("qel-exit-guard");
    while (!ending.WaitFor(std::chrono::hours(1))) {
    }
    if (ended.WaitFor(kExitDeadline)) return;
    qel::logf("çıkış: kapanış %lld sn içinde bitmedi, zorla çıkılıyor",
              static_cast<long long>(kExitDeadline.count()));
    std::_Exit(0);
  });

  int rc = run(argc, argv, ending);
  qel::app::DrainPlatform();
  ending.Raise();  // also when run returned before the loop
  ended.Raise();
  guard.join();
  qel::logLine("çıkış");
  return rc;
}
