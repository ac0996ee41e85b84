// The program entry: the main sequence of the host.
//
// Everything here runs on the process's first thread, which owns the
// window's event loop. "--wait-instance" is accepted and changes nothing.

#include <cstdlib>

#include "app/platform.h"
#include "shell/init.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "signaling/host.h"

int main(int argc, char** argv) {
  qel::initProcess();
  qel::setupLog();
  qel::Settings settings = qel::loadSettings(argc, argv);

  auto platform = qel::app::MakePlatform();
  if (!platform) {
    // Without a window there is nobody to show an ID and password to.
    qel::logf("pencere açılamadı: %s", platform.error().message().c_str());
    qel::logLine("çıkış");
    return 1;
  }
  auto& ui = platform->ui;

  {
    qel::Host host(std::move(settings), *ui, std::move(platform->hostDeps));
    host.Start();
    qel::app::QuitOnSignals([&ui] { ui->Quit(); });
    ui->Run(host);
    host.Disconnect();
    qel::logLine("çıkış");
    // The process ends here without waiting for the signaling, update or
    // session tasks.
    std::_Exit(0);
  }
}
