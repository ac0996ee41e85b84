// The program entry: the main sequence of the host.
//
// Everything here runs on the process's first thread, which owns the
// window's event loop. "--wait-instance" is accepted and changes nothing.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "clipboard/clip.h"
#include "input/injector.h"
#include "input/input.h"
#include "platform/linux/gtk/awake.h"
#include "platform/linux/gtk/clipboard_gtk.h"
#include "platform/linux/gtk/file_picker.h"
#include "platform/linux/gtk/quit_signals.h"
#include "platform/linux/webrtc/reaper.h"
#include "session/session.h"
#include "shell/init.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/task.h"
#include "signaling/host.h"
#include "ui/downloads.h"
#include "ui/webui.h"

namespace {

// How long the orderly end may take once the window's loop has ended.
constexpr auto kExitDeadline = std::chrono::seconds(3);

int run(int argc, char** argv, qel::StopFlag& ending) {
  qel::Settings settings = qel::loadSettings(argc, argv);

  // Page functions that may block (the file dialog, the update) and the
  // desktop's file-manager calls.
  qel::BlockingPool uiTasks("qel-ui-task", 2, 8);
  auto ui = qel::NewWebUI(uiTasks);
  if (!ui) {
    // Without a window there is nobody to show an ID and password to.
    qel::logf("pencere açılamadı: %s", ui.error().message().c_str());
    return 1;
  }

  // The clipboard lives on the window's thread; sessions reach it through
  // the window's queue.
  qel::setClipboardFactory(&qel::gtk::newClipboard);

  qel::ThreadSequence awakeSeq("qel-awake");
  qel::gtk::ScreenAwake awake(awakeSeq);
  qel::gtk::FilePicker picker;
  qel::HostDeps deps;
  // Remote mouse and keyboard through the desktop's input injection; without
  // it sessions still show the screen and say so to the viewer.
  auto injector = qel::Injector::Create();
  if (!injector)
    qel::logf("uyarı: uzaktan girdi kullanılamıyor: %s", injector.error().message().c_str());
  auto input = std::make_shared<qel::Input>(injector ? std::move(*injector) : nullptr);

  qel::SessionDeps sessionDeps;
  sessionDeps.incomingDir = &qel::downloadDir;
  sessionDeps.input = input;
  deps.sessions = std::make_shared<qel::RtcSessionFactory>(std::move(sessionDeps));
  deps.picker = &picker;
  deps.input = input;
  deps.keepAwake = [&awake](bool on) { awake.Set(on); };
  // The local lock and self-update are not part of this build; the Host fills
  // them with stand-ins that say so in the log.
  qel::Host host(std::move(settings), **ui, std::move(deps));
  host.Start();
  qel::gtk::quitOnSignals([&ui] { (*ui)->Quit(); });
  (*ui)->Run(host);
  ending.Raise();
  host.Disconnect();
  // The Host, the window and the pools end here, in reverse order of
  // construction, each joining its threads; then the last connection
  // teardowns finish.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
  qel::webrtc::Reaper::instance().Drain();
  ending.Raise();  // also when run returned before the loop
  ended.Raise();
  guard.join();
  qel::logLine("çıkış");
  return rc;
}
