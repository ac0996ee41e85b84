// The technician's console in headless Chromium against the real host under
// Xvfb: real screen capture, XTest input, the GTK clipboard, the file engine
// and the local signaling server. The page is served over loopback HTTP under
// a strict Content-Security-Policy and driven through the DevTools protocol:
// mouse and keys are real browser input events, so the page's own handlers
// do the mapping under test.
//
// The desktop has two monitors: a 1920 × 1080 primary and a 640 × 480 one
// beside it. A recording window covers the primary and notes the keys and
// buttons that reach it.

#include <gtk/gtk.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard/clip.h"
#include "console/testing/cdp_browser.h"
#include "console/testing/static_server.h"
#include "input/injector.h"
#include "input/input.h"
#include "platform/linux/gtk/clipboard_gtk.h"
#include "platform/linux/gtk/ui_queue.h"
#include "platform/linux/webrtc/peer_connection.h"
#include "platform/linux/x11/injector_x11.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/x11_screens.h"
#include "session/session.h"
#include "signaling/host.h"
#include "tests/support/fake_ui.h"
#include "tests/support/fake_updater.h"
#include "tests/support/signal_server_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/file_picker.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers
// above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One X server for the program: GTK opens its display once per process.
test::Xvfb& desktop() {
  ::setenv("GIO_USE_VFS", "local", 0);
  ::setenv("NO_AT_BRIDGE", "1", 0);
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-test-no-bus", 0);
  static test::Xvfb x(2560, 1080, 24);
  return x;
}

// Runs a GTK loop on this thread, as the host's window does, while fn runs
// on another; ends the loop when fn returns.
void withUiLoop(const std::function<void()>& fn) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread t([&] {
    fn();
    gtk::uiQueue().Post([loop] { g_main_loop_quit(loop); });
  });
  gtk::setUiLoopRunning(true);
  g_main_loop_run(loop);
  gtk::setUiLoopRunning(false);
  t.join();
  g_main_loop_unref(loop);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Text that fills several file chunks and shows a misplaced chunk.
std::string pattern(size_t n, char salt) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + salt;
  s.resize(n);
  return s;
}

template <typename P>
bool eventually(P pred, std::chrono::milliseconds t = 10s) {
  const auto end = Clock::now() + t;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// A window over the primary monitor that has the keyboard focus and records
// what reaches it: typed text and button presses at root coordinates.
class Recorder {
 public:
  struct Press {
    unsigned button;
    int x, y;
  };

  Recorder() {
    d_ = XOpenDisplay(nullptr);
    query_ = XOpenDisplay(nullptr);
    if (!d_ || !query_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(d_, DefaultScreen(d_));
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XSelectInput(d_, w_, KeyPressMask | ButtonPressMask | ExposureMask);
    XMapRaised(d_, w_);
    XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Recorder() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
    if (query_) XCloseDisplay(query_);
  }
  bool ok() const { return d_ && query_; }

  std::string typed() {
    std::lock_guard lock(mu_);
    return typed_;
  }
  std::vector<Press> presses() {
    std::lock_guard lock(mu_);
    return presses_;
  }
  std::pair<int, int> pointer() {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(query_, DefaultRootWindow(query_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

 private:
  void run(std::stop_token st) {
    ::pthread_setname_np(::pthread_self(), "x-recorder");
    while (!st.stop_requested()) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 100);
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        std::lock_guard lock(mu_);
        if (e.type == KeyPress) {
          char buf[16];
          KeySym sym;
          const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
          typed_.append(buf, static_cast<size_t>(std::max(n, 0)));
        } else if (e.type == ButtonPress) {
          presses_.push_back({e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root});
        }
      }
    }
  }

  Display* d_ = nullptr;      // the recording thread's
  Display* query_ = nullptr;  // the test thread's
  Window w_ = 0;
  std::mutex mu_;
  std::string typed_;           // guarded by mu_
  std::vector<Press> presses_;  // guarded by mu_
  std::jthread thread_;
};

// The host's file dialog: answers with the paths the test set.
class PresetPicker : public FilePicker {
 public:
  std::vector<std::string> PickFiles(const std::string&) override {
    std::lock_guard lock(mu_);
    return paths_;
  }
  void Set(std::vector<std::string> p) {
    std::lock_guard lock(mu_);
    paths_ = std::move(p);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
};

std::string jsString(const std::string& s) {
  return json(s).dump();
}

// Fills the sign-in form and submits it, as a person typing would.
std::string signIn(const std::string& id, const std::string& password) {
  return "(() => { const $ = (i) => document.getElementById(i);"
         "$('device-id').value = " +
         jsString(id) + "; $('password').value = " + jsString(password) +
         "; $('tech-name').value = 'Ayşe'; $('login-form').requestSubmit(); return true; })()";
}

// Client coordinates of a point given as fractions of the picture shown in
// the video element (which keeps the remote screen's aspect inside it).
Result<std::pair<double, double>> onPicture(test::CdpBrowser& b, double fx, double fy) {
  auto r = b.Eval(
      "(() => { const v = document.getElementById('screen'); const r = v.getBoundingClientRect();"
      "const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);"
      "return [r.left + (r.width - v.videoWidth * s) / 2, r.top + (r.height - v.videoHeight * s) / "
      "2,"
      "v.videoWidth * s, v.videoHeight * s]; })()");
  if (!r) return std::unexpected(r.error());
  const json& p = *r;
  if (!p.is_array() || p.size() != 4 || !p[0].is_number())
    return fail("no picture yet: " + p.dump());
  return std::pair{p[0].get<double>() + fx * p[2].get<double>(),
                   p[1].get<double>() + fy * p[3].get<double>()};
}

bool near(std::pair<int, int> got, int x, int y) {
  return std::abs(got.first - x) <= 2 && std::abs(got.second - y) <= 2;
}

TEST(Console, TechnicianWorksOnTheHostThroughTheBrowserConsole) {
  test::Xvfb& x = desktop();
  QEL_REQUIRE_XVFB(x);
  if (!test::haveChromium()) {
    if (test::inCI()) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed";
  }
  ASSERT_EQ(x.run("xrandr --setmonitor '*A' 1920/500x1080/280+0+0 screen"), 0);
  ASSERT_EQ(x.run("xrandr --setmonitor B 640/160x480/120+1920+0 none"), 0);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  withUiLoop([&] {
    Recorder rec;
    ASSERT_TRUE(rec.ok());
    test::TempDir incoming, outgoing;

    // The host, as the program composes it, on the test's desktop.
    test::LocalSignalServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    test::ScopedEnv env("QEL_SERVER", server.url().c_str());
    auto injector = x11::createInjector();
    ASSERT_TRUE(injector) << injector.error().message();
    auto input = std::make_shared<Input>(std::move(*injector));
    SessionDeps sd;
    sd.makePeer = &webrtc::NewPeerConnection;
    sd.screens = &x11::listScreens;
    sd.capturers = [](const Screen& s) { return x11::createCapturer(s); };
    BlockingPool blocking("qel-blocking", 2, 32);
    sd.startClip = sharedClipStarter(&gtk::newClipboard, gtk::uiQueue(), blocking);
    sd.incomingDir = [dir = incoming.path()] { return dir; };
    sd.input = input;
    sd.loopback = true;
    auto picker = std::make_shared<PresetPicker>();
    HostDeps deps;
    deps.sessions = std::make_shared<RtcSessionFactory>(std::move(sd));
    deps.input = input;
    deps.updater = std::make_shared<test::FakeUpdater>();
    deps.picker = picker;
    deps.firstPassword = [] { return std::string("isik17"); };
    test::FakeUI ui;
    Host host(Settings{"", kSecret}, ui, std::move(deps));
    host.Start();
    ASSERT_TRUE(ui.WaitFor("SetStatus ok Hazır — bağlantı bekleniyor", 10s));
    std::string id;
    for (const auto& c : ui.calls())
      if (c.rfind("SetID ", 0) == 0) id = c.substr(6);

    // The console, allowed nothing but its own files and the test's server.
    const std::string wsOrigin = server.url().substr(0, server.url().rfind('/'));
    test::StaticServer web(QEL_CONSOLE_DIR, "default-src 'self'; connect-src 'self' " + wsOrigin);
    ASSERT_TRUE(web.ok());
    auto opened = test::CdpBrowser::Open(web.origin() + "/?ws=" + server.url());
    ASSERT_TRUE(opened) << opened.error().message();
    test::CdpBrowser& b = **opened;
    ASSERT_TRUE(b.Call(
        "Browser.grantPermissions",
        json{{"origin", web.origin()},
             {"permissions", json::array({"clipboardReadWrite", "clipboardSanitizedWrite"})}},
        ""));
    const std::string ready =
        "document.getElementById('server-text').textContent === 'Sunucuya bağlı'";
    ASSERT_TRUE(b.WaitFor(ready)) << "the console did not reach the server";

    // A wrong password is refused, and the page says so in Turkish.
    ASSERT_TRUE(b.Eval(signIn(id, "kiraz42")));
    auto refused = b.WaitFor(
        "(() => { const t = document.getElementById('login-msg').textContent;"
        "return t.includes('Şifre yanlış') && t; })()");
    EXPECT_TRUE(refused) << refused.error().message();
    EXPECT_FALSE(ui.WaitFor("SessionStarted Ayşe", 200ms));

    // The spoken password typed with Turkish capitals and a space gets in.
    ASSERT_TRUE(b.Eval(signIn(id, "IŞIK 17")));
    ASSERT_TRUE(ui.WaitFor("SessionStarted Ayşe", 15s));
    auto shown = b.WaitFor(
        "document.getElementById('screen').videoWidth === 1920 && "
        "!document.getElementById('session').hidden",
        20s);
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_TRUE(
        b.WaitFor("/fps/.test(document.getElementById('stats').textContent) && "
                  "/Doğrudan/.test(document.getElementById('stats').textContent)"));
    // Beside them, the rate the host aims at; on this link the preset's,
    // with the picture at its full size.
    auto target = b.WaitFor(
        "(() => { const t = document.getElementById('stats').textContent;"
        "return /hedef 6[.]0 Mbit/.test(t) && !/küçültüldü/.test(t) && t; })()");
    EXPECT_TRUE(target) << target.error().message();

    // The pointer lands where it points on the scaled picture.
    auto at = onPicture(b, 0.25, 0.6);
    ASSERT_TRUE(at);
    ASSERT_TRUE(b.Mouse("mouseMoved", at->first, at->second));
    EXPECT_TRUE(eventually([&] { return near(rec.pointer(), 480, 648); }))
        << rec.pointer().first << "," << rec.pointer().second;

    // All three buttons, and the wheel in pixels.
    struct {
      const char* button;
      double fx, fy;
      unsigned xButton;
      int x, y;
    } clicks[] = {{"left", 0.5, 0.5, 1, 960, 540},
                  {"middle", 0.1, 0.9, 2, 192, 972},
                  {"right", 0.75, 0.25, 3, 1440, 270}};
    for (const auto& c : clicks) {
      SCOPED_TRACE(c.button);
      auto p = onPicture(b, c.fx, c.fy);
      ASSERT_TRUE(p);
      ASSERT_TRUE(b.Mouse("mouseMoved", p->first, p->second));
      ASSERT_TRUE(b.Mouse("mousePressed", p->first, p->second, c.button));
      ASSERT_TRUE(b.Mouse("mouseReleased", p->first, p->second, c.button));
      EXPECT_TRUE(eventually([&] {
        for (const auto& e : rec.presses())
          if (e.button == c.xButton && std::abs(e.x - c.x) <= 2 && std::abs(e.y - c.y) <= 2)
            return true;
        return false;
      }));
    }
    {
      auto p = onPicture(b, 0.5, 0.5);
      ASSERT_TRUE(p);
      ASSERT_TRUE(b.Mouse("mouseWheel", p->first, p->second, "none", 100));
      EXPECT_TRUE(eventually([&] {
        int down = 0;
        for (const auto& e : rec.presses()) down += e.button == 5;
        return down == 2;
      }));
    }

    // Keys by physical code reach the focused window on the host.
    ASSERT_TRUE(b.Eval("document.getElementById('stage').focus()"));
    const std::tuple<const char*, const char*, int> keys[] = {
        {"KeyS", "s", 83}, {"KeyE", "e", 69},  {"KeyL", "l", 76},  {"KeyA", "a", 65},
        {"KeyM", "m", 77}, {"Space", " ", 32}, {"Digit1", "1", 49}};
    for (const auto& [code, key, vk] : keys) ASSERT_TRUE(b.Key(code, key, vk));
    EXPECT_TRUE(eventually([&] { return rec.typed() == "selam 1"; })) << rec.typed();

    // Chat both ways.
    ASSERT_TRUE(
        b.Eval("(() => { document.getElementById('chat-input').value = 'Merhaba, ben Ayşe';"
               "document.getElementById('chat-form').requestSubmit(); return true; })()"));
    EXPECT_TRUE(ui.WaitFor("Chat Ayşe Merhaba, ben Ayşe 0"));
    host.SendChat("Teşekkürler <b>");
    EXPECT_TRUE(
        b.WaitFor("document.getElementById('chat-log').textContent.includes('Teşekkürler <b>')"));

    // Clipboard both ways: the host's copy shows in the console's panel but
    // leaves the technician's own clipboard alone until the technician
    // switches that on for the session; the paste box reaches the host's
    // clipboard.
    ASSERT_TRUE(b.Eval("navigator.clipboard.writeText('teknisyenin metni').then(() => true)"));
    EXPECT_EQ(*b.Eval("document.getElementById('clip-sync').checked"), false);
    auto clip = gtk::newClipboard();
    ASSERT_TRUE(clip) << clip.error().message();
    // The synchroniser's first read only records what the clipboard holds,
    // and on a loaded machine it may come after a write of ours: copy
    // distinct texts until one reaches the panel, which shows that it
    // watches for changes now.
    bool watching = false;
    for (int i = 0; i < 5 && !watching; ++i) {
      const std::string probe = "hazırlık " + std::to_string(i);
      ASSERT_TRUE((*clip)->WriteText(probe, Clock::now() + 2s));
      watching =
          b.WaitFor("document.getElementById('clip-remote').textContent === '" + probe + "'", 3s)
              .has_value();
    }
    EXPECT_TRUE(watching);
    ASSERT_TRUE((*clip)->WriteText("uzak pano ğüş", Clock::now() + 2s));
    EXPECT_TRUE(
        b.WaitFor("document.getElementById('clip-remote').textContent === 'uzak pano ğüş'"));
    EXPECT_EQ(*b.Eval("navigator.clipboard.readText()"), "teknisyenin metni");
    ASSERT_TRUE(b.Eval("(() => { document.getElementById('clip-sync').click(); return true; })()"));
    ASSERT_TRUE((*clip)->WriteText("ikinci uzak pano", Clock::now() + 2s));
    EXPECT_TRUE(b.WaitFor("navigator.clipboard.readText().then((t) => t === 'ikinci uzak pano')"));
    ASSERT_TRUE(
        b.Eval("(() => { document.getElementById('paste-box').value = 'yerel pano çö';"
               "document.getElementById('paste-send').click(); return true; })()"));
    EXPECT_TRUE(eventually([&] {
      auto t = (*clip)->ReadText(Clock::now() + 2s);
      return t && *t == "yerel pano çö";
    }));

    // A file each way, compared byte for byte.
    const std::string up = pattern(300000, 'u');
    const std::string upPath = outgoing.path() + "/rapor.txt";
    std::ofstream(upPath, std::ios::binary) << up;
    auto doc = b.Page("DOM.getDocument");
    ASSERT_TRUE(doc);
    auto node = b.Page("DOM.querySelector",
                       json{{"nodeId", (*doc)["root"]["nodeId"]}, {"selector", "#file-pick"}});
    ASSERT_TRUE(node);
    ASSERT_TRUE(b.Page("DOM.setFileInputFiles",
                       json{{"nodeId", (*node)["nodeId"]}, {"files", json::array({upPath})}}));
    EXPECT_TRUE(ui.WaitFor("Transfer in 1 done", 15s));
    EXPECT_EQ(readFile(incoming.path() + "/rapor.txt"), up);

    const std::string down = pattern(200000, 'd');
    const std::string downPath = outgoing.path() + "/günlük.txt";
    std::ofstream(downPath, std::ios::binary) << down;
    picker->Set({downPath});
    std::jthread sender([&host] { host.SendFiles(); });
    // The console offers it as a download; the browser saves it. The file is
    // read once the browser says the download is over: under its final name
    // it may exist, empty, while the browser still writes elsewhere. Saved
    // under its download's id, so no earlier file can stand in for it.
    test::TempDir saved;
    ASSERT_TRUE(b.Call(
        "Browser.setDownloadBehavior",
        json{{"behavior", "allowAndName"}, {"downloadPath", saved.path()}, {"eventsEnabled", true}},
        ""));
    auto link = b.WaitFor(
        "(() => { const a = document.querySelector('#transfers li[data-state=done] a');"
        "if (!a) return null; a.click(); return a.download; })()",
        20s);
    sender.join();
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(*link, "günlük.txt");
    auto begun = b.WaitEvent("Browser.downloadWillBegin", [](const json&) { return true; });
    ASSERT_TRUE(begun) << begun.error().message();
    EXPECT_EQ(str(*begun, "suggestedFilename"), "günlük.txt");
    const std::string guid = str(*begun, "guid");
    auto over = b.WaitEvent("Browser.downloadProgress", [&](const json& p) {
      return str(p, "guid") == guid && str(p, "state") != "inProgress";
    });
    ASSERT_TRUE(over) << over.error().message();
    EXPECT_EQ(str(*over, "state"), "completed") << over->dump();
    const std::string got = readFile(saved.path() + "/" + guid);
    EXPECT_EQ(got.size(), down.size());
    EXPECT_TRUE(got == down);

    // Quality "speed" halves the wide primary; the second monitor comes at
    // its own size.
    ASSERT_TRUE(
        b.Eval("(() => { const q = document.getElementById('quality-select'); q.value = 'speed';"
               "q.dispatchEvent(new Event('change')); return true; })()"));
    EXPECT_TRUE(b.WaitFor("document.getElementById('screen').videoWidth === 960", 15s));
    auto second = b.Eval("document.getElementById('screen-select').options[1].value");
    ASSERT_TRUE(second && second->is_string());
    ASSERT_TRUE(b.Eval(
        "(() => { const s = document.getElementById('screen-select');"
        "s.value = s.options[1].value; s.dispatchEvent(new Event('change')); return true; })()"));
    EXPECT_TRUE(b.WaitFor("document.getElementById('screen').videoWidth === 640", 15s));
    EXPECT_EQ(b.Eval("document.getElementById('screen-select').value").value_or(json()), *second);

    // The local lock is refused by this host; the console shows why and
    // leaves the switch off.
    ASSERT_TRUE(b.Eval("document.getElementById('lock-switch').click()"));
    EXPECT_TRUE(b.WaitFor(
        "document.getElementById('stage-note').textContent.includes('Yerel kilit açılamadı')"));
    EXPECT_EQ(b.Eval("document.getElementById('lock-switch').checked").value_or(json()), false);

    // Ending from the console ends the host's session.
    ASSERT_TRUE(b.Eval("document.getElementById('end-btn').click()"));
    EXPECT_TRUE(ui.WaitFor("SessionEnded remote", 10s));
    EXPECT_TRUE(b.WaitFor(
        "!document.getElementById('login').hidden && "
        "document.getElementById('login-msg').textContent === 'Oturumu sonlandırdınız.'"));
  });
}

}  // namespace
}  // namespace qel
