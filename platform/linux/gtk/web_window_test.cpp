#include "platform/linux/gtk/web_window.h"

#include "platform/linux/gtk/test_display.h"
#include "platform/linux/gtk/test_window.h"
#include "platform/linux/gtk/ui_queue.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "shell/util.h"
#include "tests/support/child_guard.h"
#include "tests/support/fake_host_actions.h"
#include "tests/support/fake_window.h"
#include "tests/support/temp_dir.h"
#include "ui/webui.h"

// Last: Xlib's macros (None, Status, ...) clash with names in the headers above.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include "platform/linux/gtk/test_wm_state.h"
// clang-format on

namespace qel::gtk {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

using test::RecordingWindow;

struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;  // the frame, in root coordinates
  int contentW = 0, contentH = 0;
  bool urgent = false;
  unsigned long xid = 0;
};

// What the window manager says about a window: its _NET_WM_STATE atoms and
// its _NET_WM_DESKTOP (0xFFFFFFFF: on every workspace). Own connection, so
// any thread.
struct WmState {
  std::set<std::string> state;
  bool hasDesktop = false;
  uint32_t desktop = 0;
  bool above() const { return state.count("_NET_WM_STATE_ABOVE") != 0; }
  bool onAllDesktops() const {
    return state.count("_NET_WM_STATE_STICKY") != 0 || (hasDesktop && desktop == 0xFFFFFFFFu);
  }
};

WmState wmState(unsigned long xid) {
  WmState out;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return out;
  out.state = test::netWmState(d, xid);
  const auto desktop = test::windowProperty(d, xid, "_NET_WM_DESKTOP", XA_CARDINAL, 1);
  if (desktop.size() == 1) {
    out.hasDesktop = true;
    out.desktop = static_cast<uint32_t>(desktop[0]);  // "all desktops" arrives sign-extended
  }
  XCloseDisplay(d);
  return out;
}

// Whether a window manager has announced itself on the root window
// (_NET_SUPPORTING_WM_CHECK), within 15 s.
bool waitForWindowManager() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    found = test::windowProperty(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1)
                .size() == 1;
    if (!found) std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(d);
  return found;
}

// Drives a real window from a second thread, as the controller's tasks do,
// while the test's main thread runs the window's loop.
class Driver {
 public:
  Driver(RecordingWindow& w, test::FakeHostActions& host) : w_(w), page_(w, host) {}

  Geometry geometry() {
    return page_.onUi<Geometry>([this] {
      Geometry g;
      GtkWindow* win = w_.real().gtkWindow();
      if (!win) return g;
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
      if (!gw) return g;
      GdkRectangle fr;
      gdk_window_get_frame_extents(gw, &fr);
      g = {fr.x,
           fr.y,
           fr.width,
           fr.height,
           gdk_window_get_width(gw),
           gdk_window_get_height(gw),
           static_cast<bool>(gtk_window_get_urgency_hint(win)),
           gdk_x11_window_get_xid(gw)};
      return g;
    });
  }

  // The geometry once pred holds for it, or the last one seen after 15 s:
  // the window manager and the page's placement take their own time.
  template <typename Pred>
  Geometry waitGeometry(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    Geometry g = geometry();
    while (!pred(g) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      g = geometry();
    }
    return g;
  }

  json probe(const std::string& expr) { return page_.probe(expr); }

  // Waits until the page's view has settled, then screenshots the screen.
  void screenshot(const std::string& name) {
    std::this_thread::sleep_for(300ms);
    test::saveScreenshot(name);
  }

 private:
  RecordingWindow& w_;
  test::PageDriver page_;
};

using test::kPageView;

TEST(WebWindow, BridgeReplayModesAndPlacementUnderX) {
  test::Xvfb& x = test::sharedXvfb();
  QEL_REQUIRE_XVFB(x);
  test::TempDir dir;

  auto created = WebWindow::Create();
  ASSERT_TRUE(created) << created.error().message();
  auto rec = std::make_unique<RecordingWindow>(std::move(*created));
  RecordingWindow& w = *rec;
  BlockingPool tasks("qel-ui-task", 1, 8);
  WebUI ui(std::move(rec), std::make_unique<test::FakeDesktop>(dir.path()), tasks);
  test::FakeHostActions host;
  Driver d(w, host);

  // Pushed before the page exists.
  ui.SetID("111222333");
  ui.SetPassword("elma42");
  ui.SetStatus("warn", "ilk");
  ui.SetStatus("ok", "Hazır");
  ui.Chat("Ayşe", "erken", false);

  const std::string nasty = "a\u2028b\u2029c \"q\" 's' </script><b>x</b> & \\n \\";
  const auto started = std::chrono::steady_clock::now();
  std::thread driver([&] {
    // The kept values arrive once, through the readiness reply; the early
    // chat never shows.
    int replies = 0;
    for (int i = 0; i < 1500 && replies == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      for (const auto& e : w.evals()) replies += e.rfind("window.qelUpdate(", 0) == 0;
    }
    ASSERT_EQ(replies, 1) << "the page never said it was ready";
    const auto readyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    std::printf("page ready %lld ms after Run\n", static_cast<long long>(readyMs));
    json v = d.probe(kPageView);
    ASSERT_TRUE(v.is_object()) << "the page never answered";
    EXPECT_EQ(v["id"], "111 222 333");
    EXPECT_EQ(v["pass"], "elma42");
    EXPECT_EQ(v["status"], "Hazır");
    EXPECT_EQ(v["dot"], "dot ok");
    EXPECT_EQ(v["ver"], "v1.5.9-lite");
    EXPECT_EQ(v["log"].get<std::string>().find("erken"), std::string::npos);
    EXPECT_FALSE(v["panel"]);
    replies = 0;
    for (const auto& e : w.evals()) replies += e.rfind("window.qelUpdate(", 0) == 0;
    EXPECT_EQ(replies, 1);
    Geometry g = d.geometry();
    EXPECT_EQ(g.contentW, 420);
    EXPECT_EQ(g.contentH, 600);
    d.screenshot("ui-start-view");

    // A session: the panel at the bottom-right corner, 12 pixels from the
    // edges (no window manager here, so the frame is the content).
    host.SetSession(true);
    ui.SessionStarted("Ayşe");
    ui.Chat("Ayşe", nasty, false);
    ui.Chat("Siz", "tamam", true);
    ui.Transfer({7, "in", nasty, 2048, 1024, "active", "", ""});
    ui.Transfer({2, "out", "rapor.pdf", 5'000'000, 5'000'000, "done", "", ""});
    v = d.probe(R"({
      panel: !document.getElementById('panel').hidden,
      text: [...document.querySelectorAll('.bubble.them .txt')].map(e => e.textContent),
      name: document.querySelector('.xfer .name') && [...document.querySelectorAll('.xfer .name')].map(e => e.textContent)
    })");
    EXPECT_TRUE(v["panel"]);
    EXPECT_EQ(v["text"], json::array({nasty}));
    EXPECT_EQ(v["name"], json::array({"rapor.pdf", nasty}));
    g = d.waitGeometry([](const Geometry& g) {
      return g.width == 360 && g.height == 520 && g.y == 1080 - 520 - 12;
    });
    EXPECT_EQ(g.width, 360);
    EXPECT_EQ(g.height, 520);
    EXPECT_EQ(g.x, 1920 - 360 - 12);
    EXPECT_EQ(g.y, 1080 - 520 - 12);
    EXPECT_TRUE(g.urgent);
    d.screenshot("ui-session-panel");

    // The page's functions reach the controller: inline ones on the UI
    // thread, the ones that may block on a task of their own.
    w.Post([&w] {
      w.real().Eval(
          "qelNewPassword(); qelCancelTransfer('in', 7.9); qelSendFiles(); "
          "qelCollapse(true);");
    });
    EXPECT_TRUE(host.WaitFor("NewPassword"));
    EXPECT_TRUE(host.WaitFor("CancelTransfer in 7"));
    EXPECT_TRUE(host.WaitFor("SendFiles"));
    g = d.waitGeometry([](const Geometry& g) { return g.height == 64 && g.y == 1080 - 64 - 12; });
    EXPECT_EQ(g.width, 360);
    EXPECT_EQ(g.height, 64);
    EXPECT_EQ(g.x, 1920 - 360 - 12);
    EXPECT_EQ(g.y, 1080 - 64 - 12);
    // The page's own collapse button gives the collapsed look too: from the
    // full panel, so that a button that does nothing cannot pass.
    w.Post([&w] { w.real().Eval("qelCollapse(false)"); });
    g = d.waitGeometry([](const Geometry& g) { return g.height == 520; });
    ASSERT_EQ(g.height, 520);
    w.Post([&w] { w.real().Eval("document.getElementById('collapse').click()"); });
    g = d.waitGeometry([](const Geometry& g) { return g.height == 64 && g.y == 1080 - 64 - 12; });
    EXPECT_EQ(g.height, 64);
    EXPECT_EQ(g.y, 1080 - 64 - 12);
    d.screenshot("ui-mini-panel");

    // A session started while mini always comes up as the panel.
    ui.SessionStarted("Mehmet");
    g = d.waitGeometry([](const Geometry& g) { return g.height == 520 && g.y == 1080 - 520 - 12; });
    EXPECT_EQ(g.height, 520);
    EXPECT_EQ(g.y, 1080 - 520 - 12);

    ui.SessionEnded("viewer-left");
    host.SetSession(false);
    g = d.waitGeometry([](const Geometry& g) {
      return g.width == 420 && g.height == 600 && g.y == (1080 - 600) / 2;
    });
    EXPECT_EQ(g.width, 420);
    EXPECT_EQ(g.height, 600);
    EXPECT_EQ(g.x, (1920 - 420) / 2);
    EXPECT_EQ(g.y, (1080 - 600) / 2);
    v = d.probe(kPageView);
    EXPECT_FALSE(v["panel"]);
  });
  std::thread quitter([&] {
    driver.join();
    ui.Quit();
  });
  ui.Run(host);
  quitter.join();

  // After the loop: late pushes from the controller's tasks go nowhere.
  ui.SetStatus("err", "geç");
  ui.SessionEnded("host-closed");
}

// A window manager puts a frame around the window and may place it where it
// likes at first; the panel's frame must still end 12 pixels from the work
// area's right and bottom edges, above other windows on every workspace.
TEST(WebWindow, PlacementUnderAWindowManager) {
  test::Xvfb& x = test::sharedXvfb();
  QEL_REQUIRE_XVFB(x);
  if (::system("command -v openbox >/dev/null 2>&1") != 0) {
    if (test::inCI()) FAIL() << "openbox is not installed";
    GTEST_SKIP() << "openbox is not installed";
  }
  const bool fromMain = test::OnMainThread();
  const pid_t wm = ::fork();
  if (wm == 0) {
    test::BecomeGuardedChild(fromMain);
    ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(wm, 0);
  ::setpgid(wm, wm);
  test::GuardGroup(wm);
  ASSERT_TRUE(waitForWindowManager()) << "openbox did not start";

  auto created = WebWindow::Create();
  ASSERT_TRUE(created);
  auto rec = std::make_unique<RecordingWindow>(std::move(*created));
  RecordingWindow& w = *rec;
  BlockingPool tasks("qel-ui-task", 1, 8);
  WebUI ui(std::move(rec), std::make_unique<test::FakeDesktop>("/nonexistent"), tasks);
  test::FakeHostActions host;
  Driver d(w, host);
  std::thread driver([&] {
    Geometry g =
        d.waitGeometry([](const Geometry& g) { return g.contentW == 420 && g.contentH == 600; });
    EXPECT_EQ(g.contentW, 420);
    EXPECT_EQ(g.contentH, 600);
    ui.SessionStarted("V");
    g = d.waitGeometry([](const Geometry& g) {
      return g.contentW == 360 && g.contentH == 520 && g.x + g.width == 1920 - 12 &&
             g.y + g.height == 1080 - 12 && wmState(g.xid).above();
    });
    EXPECT_EQ(g.contentW, 360);
    EXPECT_EQ(g.contentH, 520);
    EXPECT_GT(g.height, g.contentH) << "no frame: is the window manager running?";
    EXPECT_EQ(g.x + g.width, 1920 - 12);
    EXPECT_EQ(g.y + g.height, 1080 - 12);
    WmState wm = wmState(g.xid);
    EXPECT_TRUE(wm.above());
    EXPECT_TRUE(wm.onAllDesktops()) << "desktop " << wm.desktop;
    d.screenshot("ui-session-panel-framed");

    ui.SessionEnded("bye");
    g = d.waitGeometry([](const Geometry& g) {
      return g.contentW == 420 && g.contentH == 600 &&
             std::abs(g.y + g.height / 2 - 1080 / 2) <= 1 && !wmState(g.xid).above();
    });
    EXPECT_EQ(g.contentW, 420);
    EXPECT_EQ(g.contentH, 600);
    EXPECT_NEAR(g.x + g.width / 2, 1920 / 2, 1);
    EXPECT_NEAR(g.y + g.height / 2, 1080 / 2, 1);
    wm = wmState(g.xid);
    EXPECT_FALSE(wm.above());
    EXPECT_FALSE(wm.onAllDesktops()) << "desktop " << wm.desktop;
    ui.Quit();
  });
  ui.Run(host);
  driver.join();
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
  test::ReleaseGroup(wm);
}

TEST(WebWindow, ClosingTheWindowEndsRun) {
  test::Xvfb& x = test::sharedXvfb();
  QEL_REQUIRE_XVFB(x);
  auto created = WebWindow::Create();
  ASSERT_TRUE(created);
  WebWindow* w = created->get();
  BlockingPool tasks("qel-ui-task", 1, 8);
  WebUI ui(std::move(*created), std::make_unique<test::FakeDesktop>("/nonexistent"), tasks);
  test::FakeHostActions host;
  // The user closes the window: as the window manager's close does.
  w->Post([w] {
    if (GtkWindow* win = w->gtkWindow()) gtk_window_close(win);
  });
  ui.Run(host);
  // Run returned because the window went, not for another reason: the
  // window is gone, and the UI loop says it no longer runs.
  EXPECT_EQ(w->gtkWindow(), nullptr);
  EXPECT_FALSE(uiLoopRunning());
}

}  // namespace
}  // namespace qel::gtk
