// The object graph on Linux: GTK/WebKitGTK for the window, the clipboard,
// the file dialog and keep-awake; X11 for screens, capture, injection and
// the local input lock; GStreamer's webrtcbin for the peer.

#include "app/platform.h"

#include <memory>

#include "clipboard/clip.h"
#include "input/input.h"
#include "platform/linux/gtk/awake.h"
#include "platform/linux/gtk/clipboard_gtk.h"
#include "platform/linux/gtk/desktop.h"
#include "platform/linux/gtk/file_picker.h"
#include "platform/linux/gtk/new_webui.h"
#include "platform/linux/gtk/quit_signals.h"
#include "platform/linux/gtk/ui_queue.h"
#include "platform/linux/update/install_folder.h"
#include "platform/linux/update/linux_installer.h"
#include "platform/linux/webrtc/peer_connection.h"
#include "platform/linux/webrtc/reaper.h"
#include "platform/linux/x11/injector_x11.h"
#include "platform/linux/x11/local_grab_x11.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/x11_screens.h"
#include "session/session.h"
#include "shell/host_config.h"
#include "shell/init.h"
#include "shell/log.h"
#include "shell/version.h"
#include "signaling/host.h"
#include "update/updater.h"
#include "update/version_compare.h"

namespace qel::app {

std::vector<std::string> HostConfigFiles(const std::string& settingsDir) {
  std::vector<std::string> files = {kSystemHostConfig};
  const std::string folder = linux_update::installFolderOf(linux_update::runningProgram());
  if (!folder.empty()) files.push_back(folder + "/" + kHostConfigName);
  files.push_back(settingsDir + "/" + kHostConfigName);
  return files;
}

Result<Platform> MakePlatform() {
  Platform p;
  // Two threads: one session's clipboard read may wait on a frozen owner
  // while another's goes on.
  p.blocking = std::make_shared<BlockingPool>("qel-blocking", 2, 32);
  p.uiTasks = std::make_unique<BlockingPool>("qel-ui-task", 2, 8);
  auto ui = gtk::NewWebUI(*p.uiTasks);
  if (!ui) return std::unexpected(ui.error());
  p.awakeSeq = std::make_unique<ThreadSequence>("qel-awake");
  auto awake = std::make_shared<gtk::ScreenAwake>(*p.awakeSeq);
  p.awake = awake;

  // Remote mouse and keyboard through the desktop's input injection; without
  // it sessions still show the screen and say so to the viewer.
  auto injector = x11::createInjector();
  if (!injector)
    logf("uyarı: uzaktan girdi kullanılamıyor: %s", injector.error().message().c_str());
  auto input = std::make_shared<Input>(injector ? std::move(*injector) : nullptr);

  // The local user's mouse and keyboard can be locked during a session
  // where the display lets the host do so while it injects the viewer's.
  p.unlockSeq = std::make_unique<ThreadSequence>("qel-unlock");
  p.lock = std::make_shared<LocalLock>(x11::createLocalGrabber(), *p.unlockSeq);
  if (!p.lock->Trusted())
    logLine("uyarı: yerel girdi kilidi kullanılamıyor: XInput2 2.0 ve XTest gerekli");

  SessionDeps sessions;
  sessions.makePeer = &webrtc::NewPeerConnection;
  sessions.screens = &x11::listScreens;
  sessions.capturers = [](const Screen& s) { return x11::createCapturer(s); };
  sessions.incomingDir = &downloadDir;
  sessions.input = input;
  sessions.lock = p.lock;
  // The clipboard lives on the window's thread; sessions reach it through
  // the window's queue, and make it on their first start, off that thread.
  // The polling timer is a cheap task on the window's queue; the reads,
  // which wait for the UI thread's answer, run on the blocking pool.
  sessions.startClip = sharedClipStarter(&gtk::newClipboard, gtk::uiQueue(), *p.blocking);
  // The same pool writes the viewer's clipboard contents.
  sessions.blocking = p.blocking;

  p.ui = std::move(*ui);
  p.hostDeps.sessions = std::make_shared<RtcSessionFactory>(std::move(sessions));
  p.hostDeps.input = input;
  p.hostDeps.picker = std::make_shared<gtk::FilePicker>();
  p.hostDeps.keepAwake = [awake = awake.get()](bool on) { awake->Set(on); };

  // Self-update of the installation folder the program runs from, from the
  // service beside the signaling server.
  update::UpdaterDeps upd;
  upd.installer = std::make_shared<linux_update::LinuxInstaller>();
  const std::string& updateBase = hostConfig().updateBase;
  upd.check.base = updateBase.empty() ? update::webBase(serverURL()) : updateBase;
  upd.check.key = updateKey();
  upd.check.current = update::appVersion();
  upd.check.platform = kOSName;
  p.hostDeps.updater = std::make_shared<update::AutoUpdater>(*p.ui, std::move(upd));
  return p;
}

void DrainPlatform() {
  webrtc::Reaper::Instance().Drain();
}

void QuitOnSignals(std::function<void()> quit) {
  gtk::quitOnSignals(std::move(quit));
}

}  // namespace qel::app
