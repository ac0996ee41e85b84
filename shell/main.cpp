// The program entry: the main sequence of the host.
//
// Everything here runs on the process's first thread, which owns the
// window's event loop. "--wait-instance" is accepted and changes nothing.

#include <cstdlib>
#include <memory>

#include "input/injector.h"
#include "input/input.h"
#include "clipboard/clip.h"
#include "platform/linux/gtk/clipboard_gtk.h"
#include "platform/linux/gtk/file_picker.h"
#include "platform/linux/gtk/quit_signals.h"
#include "session/session.h"
#include "shell/init.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "signaling/host.h"
#include "ui/downloads.h"
#include "ui/keep_awake.h"
#include "ui/webui.h"

int main(int argc, char** argv) {
  qel::initProcess();
  qel::setupLog();
  qel::Settings settings = qel::loadSettings(argc, argv);

  auto ui = qel::NewWebUI();
  if (!ui) {
    // Without a window there is nobody to show an ID and password to.
    qel::logf("pencere açılamadı: %s", ui.error().message().c_str());
    qel::logLine("çıkış");
    return 1;
  }

  // The clipboard lives on the window's thread; sessions reach it through
  // the window's queue.
  qel::setClipboardFactory(&qel::gtk::newClipboard);

  qel::gtk::FilePicker picker;
  qel::HostDeps deps;
  // Remote mouse and keyboard through the desktop's input injection; without
  // it sessions still show the screen and say so to the viewer.
  auto injector = qel::Injector::Create();
  if (!injector) qel::logf("uyarı: uzaktan girdi kullanılamıyor: %s", injector.error().message().c_str());
  auto input = std::make_shared<qel::Input>(injector ? std::move(*injector) : nullptr);

  qel::SessionDeps sessionDeps;
  sessionDeps.incomingDir = &qel::downloadDir;
  sessionDeps.input = input;
  deps.sessions = std::make_shared<qel::RtcSessionFactory>(std::move(sessionDeps));
  deps.picker = &picker;
  deps.input = input;
  deps.keepAwake = &qel::keepAwake;
  // The local lock and self-update are not part of this build; the Host fills
  // them with stand-ins that say so in the log.
  {
    qel::Host host(std::move(settings), **ui, std::move(deps));
    host.Start();
    qel::gtk::quitOnSignals([&ui] { (*ui)->Quit(); });
    (*ui)->Run(host);
    host.Disconnect();
    qel::logLine("çıkış");
    // The process ends here without waiting for the signaling, update or
    // session tasks.
    std::_Exit(0);
  }
}
