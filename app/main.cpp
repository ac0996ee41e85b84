// The program entry: the main sequence of the host.
//
// Everything here runs on the process's first thread, which owns the
// window's event loop. "--wait-instance" is accepted and changes nothing;
// "--version" and "--help" print their answer and end before anything starts.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/platform.h"
#include "shell/command_line.h"
#include "shell/init.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/task.h"
#include "shell/util.h"
#include "signaling/host.h"

namespace {

// How long the orderly end may take once the window's loop has ended.
constexpr auto kExitDeadline = std::chrono::seconds(3);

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

  auto platform = qel::app::MakePlatform();
  if (!platform) {
    // Without a window there is nobody to show an ID and password to.
    qel::logf("pencere açılamadı: %s", platform.error().message().c_str());
    return 1;
  }
  auto& ui = platform->ui;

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
