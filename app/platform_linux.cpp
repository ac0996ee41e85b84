// The object graph on Linux: GTK/WebKitGTK for the window, the file dialog
// and keep-awake; GStreamer's webrtcbin for the peer; and one desktop route
// (app/desktop_route.h) for screens, capture, injection, the clipboard and
// the local input lock: X11 (X capture, XTest, XInput2 grabs, the GTK
// clipboard), the GNOME compositor's remote-desktop API on Wayland, or the
// desktop portal on other Wayland desktops. Only the chosen route's pieces
// are made.

#include "app/platform.h"

#include <memory>
#include <string>

#include <glib.h>

#include "app/desktop_route.h"
#include "app/gnome_route.h"
#include "app/portal_route.h"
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
#include "platform/linux/wayland/clipboard_mutter.h"
#include "platform/linux/wayland/injector_mutter.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_session.h"
#include "platform/linux/wayland/portal_desktop.h"
#include "platform/linux/wayland/session_keeper.h"
#include "platform/linux/wayland/wayland_capture.h"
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
#include "shell/settings.h"
#include "shell/util.h"
#include "shell/version.h"
#include "signaling/host.h"
#include "update/updater.h"
#include "update/version_compare.h"

namespace qel::app {

namespace {

// The route's pieces, filled in by one of the functions below.
struct RoutePieces {
  std::shared_ptr<Input> input;
  std::string kind = "ok";  // the window's line: "ok", "warn", "err"
  std::string text;
};

RoutePieces composeX11(Platform& p, SessionDeps& sessions) {
  RoutePieces r;
  // Remote mouse and keyboard through the desktop's input injection; without
  // it sessions still show the screen and say so to the viewer.
  auto injector = x11::createInjector();
  if (!injector)
    logf("uyarı: uzaktan girdi kullanılamıyor: %s", injector.error().message().c_str());
  r.input = std::make_shared<Input>(injector ? std::move(*injector) : nullptr);

  // The local user's mouse and keyboard can be locked during a session
  // where the display lets the host do so while it injects the viewer's.
  p.lock = std::make_shared<LocalLock>(x11::createLocalGrabber(), *p.unlockSeq);
  if (!p.lock->Trusted())
    logLine("uyarı: yerel girdi kilidi kullanılamıyor: XInput2 2.0 ve XTest gerekli");

  sessions.screens = &x11::listScreens;
  sessions.capturers = [](const Screen& s) { return x11::createCapturer(s); };
  // The clipboard lives on the window's thread; sessions reach it through
  // the window's queue, and make it on their first start, off that thread.
  // The polling timer is a cheap task on the window's queue; the reads,
  // which wait for the UI thread's answer, run on the blocking pool.
  sessions.startClip = sharedClipStarter(&gtk::newClipboard, gtk::uiQueue(), *p.blocking);
  r.text = "Masaüstü: X11";
  return r;
}

RoutePieces composeGnome(Platform& p, SessionDeps& sessions,
                         const std::shared_ptr<wayland::MutterDesktop>& desktop) {
  RoutePieces r;
  p.desktop = desktop;
  r.input = composeGnomeSessions(desktop, sessions, gtk::uiQueue(), *p.blocking);
  p.lock = std::make_shared<LocalLock>(unavailableGrabber(kWaylandLockReason), *p.unlockSeq);
  r.text = "Masaüstü: Wayland (GNOME)";
  return r;
}

RoutePieces composePortal(Platform& p, SessionDeps& sessions,
                          const std::shared_ptr<wayland::PortalDesktop>& desktop) {
  RoutePieces r;
  p.desktop = desktop;
  r.input = composePortalSessions(desktop, sessions, *p.blocking);
  p.lock = std::make_shared<LocalLock>(unavailableGrabber(kWaylandLockReason), *p.unlockSeq);
  r.text = desktop->options().input
               ? "Masaüstü: Wayland (portal) — her oturumda ekran paylaşımı için izin sorulur"
               : "Masaüstü: Wayland (portal, yalnızca ekran) — ekran seçiminiz hatırlanır";
  return r;
}

// No route works: the host stays up for registration, chat and files, and
// each session says that the screen is unavailable.
RoutePieces composeNone(Platform& p, SessionDeps& sessions, const std::string& why) {
  RoutePieces r;
  r.input = std::make_shared<Input>(nullptr);
  p.lock = std::make_shared<LocalLock>(nullptr, *p.unlockSeq);
  sessions.openDesktop = [why](const SessionDeps::DesktopEvents&) -> Result<std::shared_ptr<void>> {
    return fail(why);
  };
  sessions.screens = [] { return std::vector<Screen>{}; };
  sessions.capturers = [why](const Screen&) -> Result<std::unique_ptr<Capturer>> {
    return fail(why);
  };
  r.kind = "err";
  r.text = why + ": ekran paylaşılamaz, sohbet ve dosya aktarımı çalışır.";
  return r;
}

}  // namespace

// Each viewer session opens a remote-desktop session of its own in the
// compositor, which capture, input and the clipboard go through; it is
// stopped when the viewer's session ends, so nothing stays behind.
std::shared_ptr<Input> composeGnomeSessions(const std::shared_ptr<wayland::MutterDesktop>& desktop,
                                            SessionDeps& sessions, Sequence& clipTimer,
                                            BlockingPool& blocking) {
  sessions.openDesktop =
      [desktop, &blocking](SessionDeps::DesktopEvents events) -> Result<std::shared_ptr<void>> {
    // The compositor closed the session for good or left the bus: the
    // viewer's session ends. A close for a monitor change opens a new one
    // (on the blocking pool: opening waits for the compositor).
    auto kept = wayland::SessionKeeper::Open(
        desktop, std::move(events.lost),
        [&blocking](std::function<void()> task) { return blocking.TryPost(std::move(task)); });
    if (!kept) return std::unexpected(kept.error());
    // Released at the session's end: stopped at once, even while a capture
    // still holds the session for a moment.
    return std::shared_ptr<void>(nullptr, [keeper = *kept](void*) { keeper->Stop(); });
  };
  sessions.screens = [desktop] { return desktop->Screens(); };
  sessions.capturers = [desktop](const Screen& s) { return wayland::createCapturer(desktop, s); };
  // One clipboard for the process that follows the current session; the
  // polling timer is a cheap task, the reads wait on the blocking pool.
  sessions.startClip =
      sharedClipStarter([desktop] { return wayland::newClipboard(desktop); }, clipTimer, blocking);
  return std::make_shared<Input>(wayland::createInjector(desktop));
}

// Each viewer session asks the person through the desktop's own dialog:
// until the answer the session waits (the viewer and the window say so);
// granted, the chosen monitors are the screens and input goes through the
// portal; refused, closed or unanswered, the session ends with the reason.
std::shared_ptr<Input> composePortalSessions(const std::shared_ptr<wayland::PortalDesktop>& desktop,
                                             SessionDeps& sessions, BlockingPool& blocking) {
  const bool input = desktop->options().input;
  sessions.openDesktop = [desktop, input, pool = &blocking](
                             SessionDeps::DesktopEvents events) -> Result<std::shared_ptr<void>> {
    auto answered = events.answered;
    auto opened = desktop->OpenSession(
        [desktop, answered, pool](const std::string& reason, const std::string& text) {
          // qel-portal: the warm-up waits, so it runs on the pool before the
          // session learns it may start.
          auto go = [desktop, answered, reason, text] {
            if (reason.empty())
              if (auto s = desktop->Current(); s && s->inputReady()) wayland::warmUpInput(*s);
            answered(reason, text);
          };
          if (!reason.empty() || !pool->TryPost(go)) answered(reason, text);
        });
    if (!opened) return std::unexpected(opened.error());
    (*opened)->SetClosedHandler(std::move(events.lost));
    events.asking(kPortalWaitText, input ? kPortalAskText : kPortalAskViewOnlyText);
    return std::shared_ptr<void>(nullptr, [session = *opened](void*) { session->Close(); });
  };
  sessions.screens = [desktop] { return desktop->Screens(); };
  sessions.capturers = [desktop](const Screen& s) {
    return wayland::createPortalCapturer(desktop, s);
  };
  sessions.clipUnavailable = kPortalNoClipText;
  return std::make_shared<Input>(wayland::createPortalInjector(desktop));
}

void keepTokenInSettings(wayland::PortalOptions& options) {
  options.loadToken = [] { return loadSettingsValue(kPortalTokenKey); };
  options.saveToken = [](const std::string& t) { saveSettingsValue(kPortalTokenKey, t); };
}

std::vector<std::string> HostConfigFiles(const std::string& settingsDir) {
  std::vector<std::string> files = {kSystemHostConfig};
  const std::string folder = linux_update::installFolderOf(linux_update::runningProgram());
  if (!folder.empty()) files.push_back(folder + "/" + kHostConfigName);
  files.push_back(settingsDir + "/" + kHostConfigName);
  return files;
}

Result<Platform> MakePlatform() {
  RouteInputs in{argValue("--desktop="), env("QEL_DESKTOP"), env("XDG_SESSION_TYPE"),
                 env("WAYLAND_DISPLAY"), env("DISPLAY")};
  RouteChoice choice = chooseRoute(in, [] { return wayland::MutterDesktop::Available(); });
  logf("masaüstü yolu: %s (%s)", routeName(choice.route), choice.why.c_str());

  // WebKit's window drawn through DMA buffers stays blank under a Wayland
  // compositor without a GPU (measured on headless mutter); shared memory
  // works everywhere and costs nothing that matters for a small window. A
  // choice the user made stands.
  if (!in.waylandDisplay.empty()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);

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
  p.unlockSeq = std::make_unique<ThreadSequence>("qel-unlock");

  SessionDeps sessions;
  sessions.makePeer = &webrtc::NewPeerConnection;
  sessions.incomingDir = &downloadDir;
  // The viewer's clipboard contents are written on the same pool.
  sessions.blocking = p.blocking;

  RoutePieces route;
  switch (choice.route) {
    case qel::app::Route::kX11:
      route = composeX11(p, sessions);
      break;
    case qel::app::Route::kGnome:
      if (auto desktop = wayland::MutterDesktop::Connect()) {
        route = composeGnome(p, sessions, *desktop);
      } else {
        logf("GNOME uzak masaüstü servisine bağlanılamadı: %s", desktop.error().message().c_str());
        route = composeNone(p, sessions, "GNOME uzak masaüstü servisine bağlanılamadı");
      }
      break;
    case qel::app::Route::kPortal: {
      wayland::PortalOptions options;
      // Screen only: the choice is remembered by every portal, so no dialog
      // after the first session.
      options.input = env("QEL_PORTAL_VIEW_ONLY") != "1";
      keepTokenInSettings(options);
      if (!wayland::PortalDesktop::Available()) {
        route = composeNone(p, sessions, "Masaüstü portalı bulunamadı");
      } else if (auto desktop = wayland::PortalDesktop::Connect(std::move(options))) {
        route = composePortal(p, sessions, *desktop);
      } else {
        logf("masaüstü portalına bağlanılamadı: %s", desktop.error().message().c_str());
        route = composeNone(p, sessions, "Masaüstü portalına bağlanılamadı");
      }
      break;
    }
    case qel::app::Route::kNone:
      route = composeNone(p, sessions, "Masaüstü bulunamadı");
      break;
  }
  sessions.input = route.input;
  sessions.lock = p.lock;

  p.ui = std::move(*ui);
  p.ui->SetDesktop(route.kind, route.text);
  p.hostDeps.sessions = std::make_shared<RtcSessionFactory>(std::move(sessions));
  p.hostDeps.input = route.input;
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
