// The host window on a real headless GNOME desktop (tests/support/
// wayland_rig.h), once through XWayland, which the window takes wherever
// the desktop runs it, and once natively, where it does not. Either way the
// window shows the ID and password, its copy buttons put them on the
// desktop's clipboard (pressed with the compositor's own input, read back
// through its selection API), it shrinks to its session panel during a
// session and comes back after. Through XWayland the compositor also puts
// the panel in the screen's corner above other windows on every workspace;
// natively it places the window itself, which the test prints, as found in
// the compositor's own picture of the screen.
//
// GTK opens one display per process: each test needs a process of its own,
// as ctest gives it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard/clip.h"
#include "input/input.h"
#include "platform/linux/gtk/test_window.h"
#include "platform/linux/gtk/web_window.h"
#include "platform/linux/wayland/clipboard_mutter.h"
#include "platform/linux/wayland/injector_mutter.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_session.h"
#include "platform/linux/wayland/testing/gtk_client.h"
#include "platform/linux/wayland/wayland_capture.h"
#include "shell/task.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_host_actions.h"
#include "tests/support/fake_window.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_rig.h"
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
using test::eventually;
using test::netWmState;
using test::WaylandRig;

constexpr int kScreenW = 1920, kScreenH = 1080;

// The window as its own process sees it: the page's size (the web view's),
// and where the window manager says its frame is (X11 only: a Wayland
// client does not learn its position).
struct Geometry {
  int pageW = 0, pageH = 0;
  int x = 0, y = 0, width = 0, height = 0;  // the frame, X11 only
  unsigned long xid = 0;                    // X11 only
};

// Where the window is in the compositor's picture of the screen: the box of
// the rows and columns with many bright pixels (the page and its title bar
// are light, the empty desktop black, shadows dark; the cursor is too small
// to count).
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
};

std::optional<Box> windowIn(const ImageView& img) {
  auto bright = [&](int x, int y) {
    const uint8_t* p = img.row(y) + static_cast<size_t>(x) * 4;
    return p[0] > 150 && p[1] > 150 && p[2] > 150;
  };
  std::vector<int> cols(img.width, 0);
  int top = -1, bottom = -1;
  for (int y = 0; y < img.height; ++y) {
    int n = 0;
    for (int x = 0; x < img.width; ++x) {
      if (bright(x, y)) {
        ++n;
        ++cols[x];
      }
    }
    if (n >= 48) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  int left = -1, right = -1;
  for (int x = 0; x < img.width; ++x) {
    if (cols[x] >= 48) {
      if (left < 0) left = x;
      right = x;
    }
  }
  if (top < 0 || left < 0) return std::nullopt;
  return Box{left, top, right - left + 1, bottom - top + 1};
}

// How many pixels of the panel's red "Bağlantıyı Kes" button (#c0392b) the
// screen shows: none once another window covers the panel.
int dangerPixels(const ImageView& img) {
  const bool bgr = img.order == ChannelOrder::BGRA;
  auto near = [](int a, int b) { return std::abs(a - b) <= 8; };
  int n = 0;
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* row = img.row(y);
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * 4;
      const int r = bgr ? p[2] : p[0], g = p[1], b = bgr ? p[0] : p[2];
      n += near(r, 0xc0) && near(g, 0x39) && near(b, 0x2b);
    }
  }
  return n;
}

// The test's own remote-desktop session in the compositor: its keyboard
// presses the window's buttons, its screencast shows where the window is,
// its selection API reads the clipboard.
struct Desk {
  std::string Open() {
    auto d = wayland::MutterDesktop::Connect();
    if (!d) return d.error().message();
    desktop = *d;
    screens = desktop->Screens();
    if (screens.empty()) return "no screens";
    auto s = desktop->OpenSession();
    if (!s) return s.error().message();
    session = *s;
    wayland::warmUpInput(*session);
    input = std::make_unique<Input>(wayland::createInjector(desktop));
    auto c = wayland::newClipboard(desktop);
    if (!c) return c.error().message();
    clipboard = *c;
    return "";
  }

  void Key(const char* code) {
    for (const char* t : {"kd", "ku"}) {
      InputEvent ev;
      ev.t = t;
      ev.c = code;
      input->Handle(ev, screens[0]);
    }
  }
  void PointerTo(double x, double y) {
    InputEvent ev;
    ev.t = "mm";
    ev.x = x;
    ev.y = y;
    input->Handle(ev, screens[0]);
  }
  std::string ClipText() {
    auto t = clipboard->ReadText(std::chrono::steady_clock::now() + 2s);
    return t ? *t : std::string();
  }

  std::shared_ptr<wayland::MutterDesktop> desktop;
  std::vector<Screen> screens;
  std::shared_ptr<wayland::MutterSession> session;
  std::unique_ptr<Input> input;
  std::shared_ptr<Clipboard> clipboard;
};

enum class Way { XWayland, Native };

void windowOnTheDesktop(Way way) {
  const bool x11 = way == Way::XWayland;
  WaylandRig rig({{kScreenW, kScreenH}}, false,
                 x11 ? WaylandRig::X11::XWayland : WaylandRig::X11::Off);
  QEL_REQUIRE_WAYLAND(rig);
  // As the program sets it on Wayland: WebKit's DMA-buffer drawing stays
  // blank without a GPU.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  Desk desk;
  const std::string opened = desk.Open();
  ASSERT_EQ(opened, "");

  ASSERT_EQ(WebWindow::Backend(), std::string()) << "GTK was already open: one test per process";
  auto created = WebWindow::Create();
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(WebWindow::Backend(), std::string(x11 ? "x11" : "wayland"));
  auto rec = std::make_unique<test::RecordingWindow>(std::move(*created));
  test::RecordingWindow& w = *rec;
  test::TempDir dir;
  BlockingPool tasks("qel-ui-task", 1, 8);
  WebUI ui(std::move(rec), std::make_unique<test::FakeDesktop>(dir.path()), tasks);
  test::FakeHostActions host;
  test::PageDriver page(w, host);
  ui.SetID("111222333");
  ui.SetPassword("elma42");
  ui.SetStatus("ok", "Hazır");

  auto geometry = [&] {
    return page.onUi<Geometry>([&w, x11] {
      Geometry g;
      GtkWindow* win = w.real().gtkWindow();
      GtkWidget* view = win ? gtk_bin_get_child(GTK_BIN(win)) : nullptr;
      GdkWindow* gw = win ? gtk_widget_get_window(GTK_WIDGET(win)) : nullptr;
      if (!view || !gw) return g;
      g.pageW = gtk_widget_get_allocated_width(view);
      g.pageH = gtk_widget_get_allocated_height(view);
      if (x11) {
        GdkRectangle fr;
        gdk_window_get_frame_extents(gw, &fr);
        g = {g.pageW, g.pageH, fr.x, fr.y, fr.width, fr.height, gdk_x11_window_get_xid(gw)};
      }
      return g;
    });
  };
  auto waitGeometry = [&](auto pred) {
    Geometry g = geometry();
    eventually([&] { return pred(g = geometry()); }, 15s);
    return g;
  };
  auto above = [](const Geometry& g) {
    const auto s = netWmState(g.xid);
    return s.count("_NET_WM_STATE_ABOVE") && s.count("_NET_WM_STATE_STICKY");
  };

  // Runs on its own thread while the test's main thread runs the window's
  // loop; the capturer belongs to this thread.
  auto scenario = [&] {
    ASSERT_TRUE(page.waitReady()) << "the page never said it was ready";
    json v = page.probe(test::kPageView);
    ASSERT_TRUE(v.is_object()) << "the page never answered";
    EXPECT_EQ(v["id"], "111 222 333");
    EXPECT_EQ(v["pass"], "elma42");
    EXPECT_EQ(v["status"], "Hazır");
    EXPECT_FALSE(v["panel"]);
    Geometry g = waitGeometry([](const Geometry& g) { return g.pageW == 420 && g.pageH == 600; });
    EXPECT_EQ(g.pageW, 420);
    EXPECT_EQ(g.pageH, 600);

    auto capturer = wayland::createCapturer(desk.desktop, desk.screens[0]);
    ASSERT_TRUE(capturer) << capturer.error().message();
    // The pointer out of the way, in the corner the window never takes.
    desk.PointerTo(0.99, 0.01);
    auto seen = [&] {
      auto f = (*capturer)->Next(200ms);
      return f && f->image ? windowIn(*f->image) : std::nullopt;
    };
    auto waitSeen = [&](auto pred) {
      std::optional<Box> b;
      eventually([&] { return (b = seen()) && pred(*b); }, 15s);
      return b;
    };
    auto print = [&](const char* what, const std::optional<Box>& b) {
      if (b)
        std::printf("%s %s: %dx%d at (%d, %d) on the screen\n", x11 ? "XWayland" : "native", what,
                    b->width, b->height, b->x, b->y);
    };
    std::optional<Box> b = waitSeen([](const Box& b) { return b.width >= 420; });
    ASSERT_TRUE(b) << "the window is not on the screen";
    print("start view", b);

    // The copy buttons, pressed from the keyboard as a person would, through
    // the compositor, which gives the new window the keyboard.
    ASSERT_TRUE(eventually([&] { return page.probe("document.hasFocus()") == true; }, 15s))
        << "the window never got the keyboard";
    struct Copy {
      const char* button;
      const char* text;
    };
    for (const Copy& c : {Copy{"copyId", "111222333"}, Copy{"copyPass", "elma42"}}) {
      SCOPED_TRACE(c.button);
      page.eval("document.getElementById('" + std::string(c.button) + "').focus()");
      ASSERT_TRUE(eventually([&] { return page.probe("document.activeElement.id") == c.button; }))
          << "the button did not take the focus";
      desk.Key("Space");
      std::string got;
      EXPECT_TRUE(eventually([&] { return (got = desk.ClipText()) == c.text; }, 15s))
          << "clipboard: " << got;
    }

    // A session: the panel, collapsed and expanded; through XWayland in the
    // screen's bottom-right corner, 12 pixels from the edges, above the
    // others on every workspace.
    host.SetSession(true);
    ui.SessionStarted("Ayşe");
    g = waitGeometry([&](const Geometry& g) {
      return g.pageW == 360 && g.pageH == 520 &&
             (!x11 ||
              (g.x + g.width == kScreenW - 12 && g.y + g.height == kScreenH - 12 && above(g)));
    });
    EXPECT_EQ(g.pageW, 360);
    EXPECT_EQ(g.pageH, 520);
    EXPECT_TRUE(page.probe(test::kPageView)["panel"] == true);
    b = waitSeen([&](const Box& b) {
      return b.width < 420 && (!x11 || (b.right() == kScreenW - 12 && b.bottom() == kScreenH - 12));
    });
    print("session panel", b);
    if (x11) {
      EXPECT_EQ(g.x + g.width, kScreenW - 12);
      EXPECT_EQ(g.y + g.height, kScreenH - 12);
      EXPECT_TRUE(above(g));
      // What the compositor shows agrees with what it told the window.
      ASSERT_TRUE(b);
      EXPECT_EQ(b->right(), kScreenW - 12);
      EXPECT_EQ(b->bottom(), kScreenH - 12);
    }

    // Another application opened over the whole screen after the panel:
    // the panel stays above it through XWayland.
    {
      auto danger = [&] {
        auto f = (*capturer)->Next(200ms);
        return f && f->image ? dangerPixels(*f->image) : -1;
      };
      int before = -1;
      eventually([&] { return (before = danger()) > 100; });
      EXPECT_GT(before, 100) << "the panel's button is not on the screen";
      wayland::testing::GtkClient other(0);
      ASSERT_TRUE(other.ok()) << other.error();
      int after = -1;
      if (x11) {
        // Once the other window shows, the button must still be there.
        EXPECT_TRUE(eventually([&] {
          auto f = (*capturer)->Next(200ms);
          if (!f || !f->image) return false;
          const auto box = windowIn(*f->image);
          after = dangerPixels(*f->image);
          return box && box->width == kScreenW && after > 100;
        })) << "covered: "
            << after << " of " << before << " pixels of the button left";
      } else {
        eventually([&] { return (after = danger()) == 0; });
      }
      std::printf(
          "%s: another full-screen window on top leaves %d of %d pixels of the panel's "
          "red button\n",
          x11 ? "XWayland" : "native", after, before);
    }
    // The other window gone: the picture of the panel alone again.
    EXPECT_TRUE(eventually([&] {
      auto b = seen();
      return b && b->width < 420;
    }));

    page.eval("qelCollapse(true)");
    g = waitGeometry([&](const Geometry& g) {
      return g.pageH == 64 && (!x11 || g.y + g.height == kScreenH - 12);
    });
    EXPECT_EQ(g.pageW, 360);
    EXPECT_EQ(g.pageH, 64);
    if (x11) {
      EXPECT_EQ(g.y + g.height, kScreenH - 12);
    }
    print("collapsed panel", waitSeen([](const Box& b) { return b.height < 200; }));
    page.eval("qelCollapse(false)");
    g = waitGeometry([](const Geometry& g) { return g.pageH == 520; });
    EXPECT_EQ(g.pageH, 520);

    // After the session: the start view at its size again; through XWayland
    // centred and no longer above the others.
    ui.SessionEnded("viewer-left");
    host.SetSession(false);
    g = waitGeometry([&](const Geometry& g) {
      return g.pageW == 420 && g.pageH == 600 &&
             (!x11 || (std::abs(g.y + g.height / 2 - kScreenH / 2) <= 1 && !above(g)));
    });
    EXPECT_EQ(g.pageW, 420);
    EXPECT_EQ(g.pageH, 600);
    if (x11) {
      EXPECT_NEAR(g.x + g.width / 2, kScreenW / 2, 1);
      EXPECT_NEAR(g.y + g.height / 2, kScreenH / 2, 1);
      EXPECT_FALSE(netWmState(g.xid).count("_NET_WM_STATE_ABOVE"));
    }
    EXPECT_TRUE(page.probe(test::kPageView)["panel"] == false);
    print("start view after the session", waitSeen([](const Box& b) { return b.width >= 420; }));
    (*capturer)->Close();
  };
  std::thread driver([&] {
    scenario();
    ui.Quit();
  });
  ui.Run(host);
  driver.join();
}

TEST(WebWindowOnWayland, ThroughXWaylandInTheCornerAboveTheOthers) {
  windowOnTheDesktop(Way::XWayland);
}

TEST(WebWindowOnWayland, NativeWithoutXWayland) {
  windowOnTheDesktop(Way::Native);
}

}  // namespace
}  // namespace qel::gtk
