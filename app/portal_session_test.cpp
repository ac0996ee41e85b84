// Whole sessions over the desktop portal's route on a private headless GNOME
// desktop with the portal started (tests/support/wayland_rig.h): the route as
// the program composes it, a Host on the local signaling server, Chromium
// and the scripted WebRTC viewer as technicians, and the portal's own
// permission dialog answered (or not) through the compositor's input, as the
// person at the computer would.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/gnome_route.h"
#include "app/portal_route.h"
#include "app/testing/connected_viewer.h"
#include "app/testing/console_page.h"
#include "app/testing/session_rig.h"
#include "input/keymap.h"
#include "input/local_lock.h"
#include "platform/linux/wayland/injector_mutter.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_session.h"
#include "platform/linux/wayland/portal_desktop.h"
#include "platform/linux/wayland/testing/gtk_client.h"
#include "platform/linux/wayland/wayland_capture.h"
#include "platform/linux/webrtc/gst_util.h"
#include "shell/settings.h"
#include "tests/support/eventually.h"
#include "tests/support/h264_decode.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wayland_rig.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::ConsolePage;
using test::eventually;

constexpr const char* kPassword = "kiraz42";

// The portal route's sessions behind a Host on the local signaling server,
// with the restore token kept in memory instead of the settings file.
struct PortalHost {
  // `inSettings`: the token kept in the settings file as the program keeps
  // it, instead of `token` in memory.
  PortalHost(bool input, std::chrono::milliseconds answerTimeout, std::string token = {},
             bool inSettings = false) {
    token_ = std::move(token);
    wayland::PortalOptions o;
    o.input = input;
    o.answerTimeout = answerTimeout;
    std::function<std::string()> load = [this] {
      std::lock_guard lock(mu_);
      return token_;
    };
    std::function<void(const std::string&)> save = [this](const std::string& t) {
      std::lock_guard lock(mu_);
      token_ = t;
    };
    if (inSettings) {
      app::keepTokenInSettings(o);
      load = o.loadToken;
      save = o.saveToken;
    }
    o.loadToken = [this, load] {
      std::string t = load();
      std::lock_guard lock(mu_);
      offered_.push_back(t);
      return t;
    };
    o.saveToken = [this, save](const std::string& t) {
      save(t);
      std::lock_guard lock(mu_);
      ++saves_;
    };
    auto d = wayland::PortalDesktop::Connect(std::move(o));
    if (!d) {
      error = d.error().message();
      return;
    }
    desktop = *d;
    SessionDeps sd;
    sd.input = app::composePortalSessions(desktop, sd, blocking);
    sd.lock = lock;
    rig = std::make_unique<test::SessionRig>(0, 0, kPassword, std::move(sd));
  }

  std::string token() {
    std::lock_guard lock(mu_);
    return token_;
  }
  int saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }
  std::vector<std::string> offered() {
    std::lock_guard lock(mu_);
    return offered_;
  }

  std::string error;
  std::shared_ptr<wayland::PortalDesktop> desktop;
  BlockingPool blocking{"qel-blocking", 2, 32};
  ThreadSequence unlockSeq{"qel-unlock"};
  std::shared_ptr<LocalLock> lock =
      std::make_shared<LocalLock>(unavailableGrabber(app::kWaylandLockReason), unlockSeq);
  std::unique_ptr<test::SessionRig> rig;  // last: its sessions go first

 private:
  std::mutex mu_;
  std::string token_;                 // guarded by mu_
  std::vector<std::string> offered_;  // guarded by mu_
  int saves_ = 0;                     // guarded by mu_
};

// The person at the computer, typing on the compositor's own seat (a
// remote-desktop session of the compositor's API, which the test holds).
struct Person {
  Person() {
    auto d = wayland::MutterDesktop::Connect();
    if (!d) return;
    desktop = *d;
    auto s = desktop->OpenSession();
    if (!s) return;
    session = *s;
    wayland::warmUpInput(*session);
    injector = wayland::createInjector(desktop);
  }
  bool ok() const { return injector != nullptr; }
  void tap(KeyId k) {
    injector->Key(k, true);
    injector->Key(k, false);
  }

  std::shared_ptr<wayland::MutterDesktop> desktop;
  std::shared_ptr<wayland::MutterSession> session;
  std::unique_ptr<Injector> injector;
  std::unique_ptr<Capturer> capturer;  // the test's thread; made by dialogShown
  int nudges = 0;                      // pointer moves made to get a new picture
};

// The picture of the desktop's first monitor (through the compositor's own
// screencast, on the test's thread), the last one when nothing changed.
std::optional<ImageView> picture(Person& p) {
  if (!p.capturer) {
    auto screens = p.desktop->Screens();
    if (screens.empty()) return std::nullopt;
    auto cap = wayland::createCapturer(p.desktop, screens[0]);
    if (!cap) return std::nullopt;
    p.capturer = std::move(*cap);
  }
  auto f = p.capturer->Next(200ms);
  if (!f || !f->image) return std::nullopt;
  return f->image;
}

// The portal's dialog as a person sees it, read from one picture by the
// theme's colours, so that it does not depend on where the dialog is or on
// how many monitors it lists.
struct DialogView {
  Rect share;                 // the "Share" button
  bool shareEnabled = false;  // accent blue; pale while nothing is chosen
  struct Row {
    int top = 0, bottom = 0;
    bool checked = false;   // a chosen monitor shows a check mark
    bool switchOn = false;  // the "Allow remote interaction" switch, on
    int middle() const { return (top + bottom) / 2; }
  };
  // The dialog's list rows top to bottom: one per monitor, then (when input
  // is asked for) the row of the remote-interaction switch.
  std::vector<Row> rows;
  int column = 0;  // x where the rows were read: clear of their labels
};

// B, G, R as the compositor delivers them.
bool accent(const uint8_t* px) {
  // #3584e4, or #4990e7 under the pointer (hovered).
  return std::abs(px[0] - 230) < 12 && std::abs(px[1] - 138) < 16 && std::abs(px[2] - 63) < 20;
}
bool paleAccent(const uint8_t* px) {  // the disabled "Share"
  return std::abs(px[0] - 240) < 16 && std::abs(px[1] - 190) < 22 && std::abs(px[2] - 152) < 26;
}
bool neutralDark(const uint8_t* px) {  // text and the check mark
  const int lo = std::min({px[0], px[1], px[2]}), hi = std::max({px[0], px[1], px[2]});
  return hi < 120 && hi - lo < 20;
}

std::optional<DialogView> readDialog(const ImageView& im) {
  auto at = [&](int x, int y) { return im.row(y) + static_cast<size_t>(x) * 4; };
  DialogView d;
  // "Share" is the first run of lines with a button's width of (pale)
  // accent blue; the "remember" check box below it is far narrower.
  int top = -1, bottom = -1, left = im.width, right = 0, enabled = 0, pale = 0;
  for (int y = 0; y < im.height; ++y) {
    int n = 0, l = im.width, r = 0;
    for (int x = 0; x < im.width; ++x) {
      const uint8_t* px = at(x, y);
      const bool a = accent(px), pa = !a && paleAccent(px);
      if (!a && !pa) continue;
      ++n;
      enabled += a;
      pale += pa;
      l = std::min(l, x);
      r = std::max(r, x + 1);
    }
    if (n >= 50) {
      if (top < 0) top = y;
      bottom = y + 1;
      left = std::min(left, l);
      right = std::max(right, r);
    } else if (top >= 0) {
      break;
    }
  }
  if (top < 0 || bottom - top < 15) return std::nullopt;
  d.share = {{left, top}, {right, bottom}};
  d.shareEnabled = enabled > pale;
  // The rows, down a column left of "Share": runs of one light grey (white
  // unchosen, grey chosen) at least a row high, not the dialog's own
  // background (#fafafa); the desktop's dark blue ends the dialog.
  d.column = left - 150;
  if (d.column < 0) return std::nullopt;
  int runTop = -1, runValue = -1;
  auto endRun = [&](int y) {
    if (runTop >= 0 && y - runTop >= 30 && (runValue < 247 || runValue > 252))
      d.rows.push_back({runTop, y});
    runTop = -1;
  };
  for (int y = bottom + 8; y < im.height; ++y) {
    const uint8_t* px = at(d.column, y);
    const int lo = std::min({px[0], px[1], px[2]}), hi = std::max({px[0], px[1], px[2]});
    if (px[0] > px[2] + 40 && px[2] < 100) {  // the desktop behind
      endRun(y);
      break;
    }
    // The dialog's greys are exactly neutral; an application's window
    // behind it (GTK 3's #f6f5f4) is not.
    const bool light = lo >= 225 && hi == lo;
    if (light && (runTop < 0 || std::abs(lo - runValue) <= 2)) {
      if (runTop < 0) {
        runTop = y;
        runValue = lo;
      }
      continue;
    }
    endRun(y);
    if (light) {
      runTop = y;
      runValue = lo;
    }
  }
  endRun(im.height);
  for (auto& row : d.rows) {
    const int mid = row.middle();
    int accentSeen = 0;
    for (int y = std::max(0, mid - 9); y < std::min(im.height, mid + 9); ++y)
      for (int x = std::max(0, left - 20); x < std::min(im.width, right); ++x) {
        if (x >= right - 62 && x < right - 34 && neutralDark(at(x, y))) row.checked = true;
        accentSeen += accent(at(x, y));
      }
    row.switchOn = accentSeen >= 40;
  }
  return d;
}

std::optional<DialogView> readDialog(Person& p) {
  auto im = picture(p);
  if (!im) return std::nullopt;
  return readDialog(*im);
}

bool dialogShown(Person& p) {
  return readDialog(p).has_value();
}

// Whether the screen shows no dialog now. The compositor sends a frame only
// for a change and may leave out the last frame of one: a closed dialog then
// stays in the last picture (for over 25 s while a new screencast of the
// same screen showed it gone). So the pointer, which is drawn into the
// picture, is moved by a pixel, and the frame that this brings is read.
bool dialogGone(Person& p) {
  // The capturer is made on first use; its first picture may take a moment.
  if (!eventually([&] { return picture(p).has_value(); }, 5s)) return false;
  p.injector->MouseMove(8 + p.nudges++ % 2, 5);
  for (int i = 0; i < 5; ++i) {
    auto f = p.capturer->Next(200ms);
    if (f && f->changed && f->image) return !readDialog(*f->image);
  }
  return false;
}

// Moves the pointer, waits until the picture shows it moved (the pointer
// is drawn into the frames), clicks, and takes the pointer off the dialog's
// rows, which look different under it.
void click(Person& p, int x, int y) {
  p.injector->MouseMove(x, y);
  (void)eventually(
      [&] {
        auto f = p.capturer->Next(200ms);
        return f && f->changed;
      },
      2s);
  p.injector->MouseButton(0, true);
  p.injector->MouseButton(0, false);
  p.injector->MouseMove(x, 5);
}

// Answers the dialog as the person would: every listed monitor chosen, the
// remote-interaction switch on when `input`, then "Share". A window that
// has just appeared may take its first click as focus only, so each choice
// is clicked again until the picture shows it. The error says what did not
// work.
std::string answerDialog(Person& p, size_t monitors, bool input) {
  std::optional<DialogView> d;
  const size_t rows = monitors + (input ? 1 : 0);
  if (!eventually([&] { return (d = readDialog(p)) && d->rows.size() == rows; }, 30s))
    return d ? "the dialog shows " + std::to_string(d->rows.size()) + " rows, not " +
                   std::to_string(rows)
             : "no dialog";
  DialogView last = *d;  // the last view that showed every row
  auto choose = [&](size_t i, int x, bool DialogView::Row::*shown) {
    auto done = [&] {
      if (!(d = readDialog(p)) || d->rows.size() != rows) return false;
      last = *d;
      return last.rows[i].*shown;
    };
    for (int tries = 0; tries < 4 && !done(); ++tries) {
      click(p, x, last.rows[i].middle());
      if (eventually(done, 3s)) return true;
    }
    return done();
  };
  for (size_t i = 0; i < monitors; ++i)
    if (!choose(i, last.column, &DialogView::Row::checked))
      return "monitor " + std::to_string(i) + " not chosen";
  if (input) {
    const int x = (last.share.min.x + last.share.max.x) / 2 - 22;
    if (!choose(monitors, x, &DialogView::Row::switchOn)) return "the switch did not turn on";
  }
  if (!eventually([&] { return (d = readDialog(p)) && d->shareEnabled; }, 3s))
    return "\"Share\" stays disabled";
  click(p, (d->share.min.x + d->share.max.x) / 2, (d->share.min.y + d->share.max.y) / 2);
  return {};
}

// A screen choice remembered in the portal (a screen-cast session, which
// portal 1.16 lets persist) gives Chromium the picture with no dialog; the
// portal's new token replaces the offered one; "hello" says there is no
// clipboard and why.
TEST(PortalSession, RememberedChoiceGivesChromiumThePictureWithoutADialog) {
  webrtc::ensureGstInit();
  test::WaylandRig desk({{1920, 1080}}, /*portal=*/true);
  QEL_REQUIRE_WAYLAND(desk);
  // The portal takes only UUIDs as tokens.
  const std::string seeded = "6a1c7d3e-2b4f-4c1a-9d2e-0f1e2d3c4b5a";
  ASSERT_TRUE(desk.SeedScreenCastToken(seeded));
  PortalHost host(/*input=*/false, 60s, seeded);
  ASSERT_TRUE(host.error.empty()) << host.error;
  ASSERT_TRUE(host.rig->ok()) << host.rig->error();
  const std::string id = host.rig->WaitRegistered();
  ASSERT_FALSE(id.empty());

  auto opened = ConsolePage::Open({{"server", host.rig->url()},
                                   {"id", id},
                                   {"password", kPassword},
                                   {"name", "Ayşe"},
                                   {"tech", "t-1"}});
  if (!opened) {
    if (test::inCI()) FAIL() << opened.error().msg;
    GTEST_SKIP() << opened.error().msg;
  }
  auto& page = **opened;
  auto video = page.WaitFor(
      [](const json& e) {
        return str(e, "t") == "video" && num(e, "framesDecoded") > 0 && num(e, "width") > 0;
      },
      30s);
  ASSERT_TRUE(video) << page.log();
  EXPECT_EQ(num(*video, "width"), 1920);
  EXPECT_EQ(num(*video, "height"), 1080);
  // The last "hello" is the granted one (a first one may have said the
  // host was waiting, when the answer came after the channel opened).
  auto hello = page.waitMsg("ctl", "hello", 5s);
  ASSERT_TRUE(hello) << page.log();
  EXPECT_EQ(host.offered(), std::vector<std::string>{seeded});
  EXPECT_TRUE(eventually([&] { return host.saves() > 0; })) << "the portal's token was not kept";
  EXPECT_EQ(host.token(), seeded);  // this portal hands the same token back

  host.rig->host().Disconnect();
  ASSERT_TRUE(page.waitMsg("ctl", "bye", 10s)) << page.log();
}

// The person refuses the dialog (Escape), does not answer it, or the
// viewer leaves while it is open: the session ends with a reason on both
// sides within the time-out, the host stays registered, the portal's
// backend stays up, and the next session asks again.
TEST(PortalSession, RefusedUnansweredOrAbandonedDialogEndsTheSessionCleanly) {
  webrtc::ensureGstInit();
  test::WaylandRig desk({{1280, 720}}, /*portal=*/true);
  QEL_REQUIRE_WAYLAND(desk);
  Person person;
  ASSERT_TRUE(person.ok());
  // Long enough for a loaded machine to bring the viewer's channel up
  // before it passes.
  PortalHost host(/*input=*/true, 15s);
  ASSERT_TRUE(host.error.empty()) << host.error;
  ASSERT_TRUE(host.rig->ok()) << host.rig->error();
  const std::string id = host.rig->WaitRegistered();
  ASSERT_FALSE(id.empty());
  test::LogCapture log;

  struct Case {
    const char* name;
    const char* reason;  // the viewer's "bye" and the window's end
  } const kCases[] = {
      {"no answer", "desktop-timeout"},
      {"refused", "desktop-denied"},
      {"viewer leaves during the dialog", "remote"},
      {"refused after the abandoned dialog", "desktop-denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    host.rig->ui.Clear();
    test::ConnectedViewer v(*host.rig, id, kPassword);
    ASSERT_TRUE(v.ok()) << v.error();
    json hello = v.NextCtl("hello", 20s);
    ASSERT_FALSE(hello.is_null());
    EXPECT_EQ(hello["screenOk"], false) << hello.dump();
    json status = v.NextCtl("status", 10s);
    EXPECT_EQ(status["text"], app::kPortalWaitText) << status.dump();
    EXPECT_TRUE(host.rig->ui.WaitFor(std::string("SessionNote warn ") + app::kPortalAskText, 5s));
    const std::string reason = c.reason;
    ASSERT_TRUE(eventually([&] { return dialogShown(person); }, 30s)) << "no dialog";
    if (reason == "desktop-denied") {
      // The dialog has the keyboard focus.
      person.tap(KeyId::Escape);
    } else if (reason == "remote") {
      ASSERT_TRUE(v.SendCtl(R"({"t":"bye"})"));
    }
    if (reason != "remote") {
      json bye = v.NextCtl("bye", 30s);
      EXPECT_EQ(bye["reason"], reason) << bye.dump();
    }
    EXPECT_TRUE(host.rig->ui.WaitFor("SessionEnded " + reason, 15s));
    EXPECT_TRUE(host.rig->ui.WaitFor("SessionNote  ", 5s));
    EXPECT_TRUE(desk.portalBackendUp()) << "the portal's backend went down";
    EXPECT_TRUE(eventually([&] { return dialogGone(person); }, 15s)) << "the dialog stayed";
  }
  EXPECT_TRUE(log.Contains("masaüstü izni yok (desktop-timeout)"));
}

// The person allows the screen and remote interaction in the dialog,
// clicking as a person would; the viewer is greeted with the screen and
// input and gets the picture, and leaving ends the portal's session.
TEST(PortalSession, PersonAllowsScreenAndInputTheViewerDrivesAnApplication) {
  webrtc::ensureGstInit();
  test::WaylandRig desk({{1280, 720}}, /*portal=*/true);
  QEL_REQUIRE_WAYLAND(desk);
  Person person;
  ASSERT_TRUE(person.ok());
  PortalHost host(/*input=*/true, 60s);
  ASSERT_TRUE(host.error.empty()) << host.error;
  ASSERT_TRUE(host.rig->ok()) << host.rig->error();
  const std::string id = host.rig->WaitRegistered();
  ASSERT_FALSE(id.empty());
  // A native application covering the monitor, there before the session.
  wayland::testing::GtkClient app(0);
  ASSERT_TRUE(app.ok()) << app.error();

  test::ConnectedViewer v(*host.rig, id, kPassword);
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_FALSE(v.NextCtl("status", 20s).is_null());
  const std::string answer = answerDialog(person, 1, /*input=*/true);
  ASSERT_EQ(answer, "");
  json hello = v.NextCtl("hello", 20s);
  ASSERT_FALSE(hello.is_null());
  EXPECT_EQ(hello["screenOk"], true) << hello.dump();
  EXPECT_EQ(hello["inputOk"], true) << hello.dump();
  EXPECT_EQ(hello["clip"], (json{{"ok", false}, {"error", app::kPortalNoClipText}}));
  ASSERT_EQ(hello["screens"].size(), 1u);
  EXPECT_EQ(hello["screens"][0]["w"], 1280);

  // The viewer clicks and types at once, as a technician would: the
  // application gets the click where the viewer pointed and the key.
  app.Drain();
  for (const char* m :
       {R"({"t":"mm","x":0.25,"y":0.5})", R"({"t":"md","b":0})", R"({"t":"mu","b":0})",
        R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})"})
    ASSERT_TRUE(v.SendCtl(m));
  auto press = app.NextOf({"button"});
  ASSERT_TRUE(press);
  EXPECT_EQ((*press)["press"], true);
  EXPECT_EQ(static_cast<int>((*press)["x"].get<double>()), 320) << press->dump();
  EXPECT_EQ(static_cast<int>((*press)["y"].get<double>()), 360) << press->dump();
  auto release = app.NextOf({"button"});
  ASSERT_TRUE(release);
  EXPECT_EQ((*release)["press"], false);
  auto key = app.NextOf({"key"});
  ASSERT_TRUE(key);
  EXPECT_EQ(str(*key, "name"), "a") << key->dump();
  EXPECT_EQ((*key)["press"], true);
  EXPECT_FALSE(v.tv().WaitVideo(1, 20s).empty());

  ASSERT_TRUE(v.SendCtl(R"({"t":"bye"})"));
  EXPECT_TRUE(host.rig->ui.WaitFor("SessionEnded remote", 10s));
  EXPECT_TRUE(desk.portalBackendUp());
}

// The person shares the screen only (QEL_PORTAL_VIEW_ONLY) and leaves
// "Remember this selection" ticked: the portal's new token is kept in the
// settings file, private to the user, and offered by the next session,
// which gets the picture with no dialog.
TEST(PortalSession, AViewOnlyChoiceIsKeptInTheSettingsFileAndSkipsTheNextDialog) {
  webrtc::ensureGstInit();
  test::TempDir settingsDir;
  ASSERT_FALSE(settingsDir.path().empty());
  {
    std::FILE* f = std::fopen(settingsDir.file("settings.json").c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("{}", f);
    std::fclose(f);
  }
  std::string arg = "--settings-dir=" + settingsDir.path();
  char* argv[] = {const_cast<char*>("portal_session_test"), arg.data(), nullptr};
  ASSERT_TRUE(loadSettings(2, argv));
  ASSERT_EQ(settingsPath(), settingsDir.file("settings.json"));

  test::WaylandRig desk({{1280, 720}}, /*portal=*/true);
  QEL_REQUIRE_WAYLAND(desk);
  Person person;
  ASSERT_TRUE(person.ok());
  PortalHost host(/*input=*/false, 60s, {}, /*inSettings=*/true);
  ASSERT_TRUE(host.error.empty()) << host.error;
  ASSERT_TRUE(host.rig->ok()) << host.rig->error();
  const std::string id = host.rig->WaitRegistered();
  ASSERT_FALSE(id.empty());

  std::string token;
  {
    test::ConnectedViewer v(*host.rig, id, kPassword);
    ASSERT_TRUE(v.ok()) << v.error();
    ASSERT_FALSE(v.NextCtl("status", 20s).is_null());
    const std::string answer = answerDialog(person, 1, /*input=*/false);
    ASSERT_EQ(answer, "");
    json hello = v.NextCtl("hello", 20s);
    ASSERT_FALSE(hello.is_null());
    EXPECT_EQ(hello["screenOk"], true) << hello.dump();
    EXPECT_EQ(hello["inputOk"], false) << hello.dump();
    ASSERT_TRUE(eventually([&] { return host.saves() > 0; })) << "the portal's token was not kept";
    token = loadSettingsValue(app::kPortalTokenKey);
    EXPECT_EQ(token.size(), 36u) << token;  // a UUID
    struct stat st {};
    ASSERT_EQ(0, ::stat(settingsPath().c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(v.SendCtl(R"({"t":"bye"})"));
    EXPECT_TRUE(host.rig->ui.WaitFor("SessionEnded remote", 10s));
  }

  // The next session offers the kept token and is granted by it alone.
  test::ConnectedViewer v(*host.rig, id, kPassword);
  ASSERT_TRUE(v.ok()) << v.error();
  json hello;
  ASSERT_TRUE(eventually(
      [&] {
        json h = v.NextCtl("hello", 1s);
        if (!h.is_null()) hello = h;
        return hello.value("screenOk", false);
      },
      20s))
      << hello.dump();
  EXPECT_TRUE(dialogGone(person));
  EXPECT_EQ(host.offered(), (std::vector<std::string>{"", token}));
  EXPECT_FALSE(v.tv().WaitVideo(1, 20s).empty());
  EXPECT_EQ(loadSettingsValue(app::kPortalTokenKey), token);
  ASSERT_TRUE(v.SendCtl(R"({"t":"bye"})"));
  EXPECT_TRUE(host.rig->ui.WaitFor("SessionEnded remote", 10s));
}

// Waits until the viewer decodes a picture of w x h.
bool decodesPictureOf(test::ConnectedViewer& v, int w, int h, std::chrono::seconds limit = 20s) {
  test::H264Decoder dec;
  size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto units = v.tv().WaitVideo(done + 1, 1s);
    for (; done < units.size(); ++done) {
      auto size = dec.Decode(units[done]);
      if (size && size->first == w && size->second == h) return true;
    }
  }
  return false;
}

// The person chooses both monitors: they are the viewer's screens, and
// switching between them switches the portal's streams, with no new
// dialog; pointer motion follows the stream shown.
TEST(PortalSession, BothMonitorsChosenTheViewerSwitchesScreensWithoutANewDialog) {
  webrtc::ensureGstInit();
  test::WaylandRig desk({{1280, 720}, {1024, 768}}, /*portal=*/true);
  QEL_REQUIRE_WAYLAND(desk);
  Person person;
  ASSERT_TRUE(person.ok());
  PortalHost host(/*input=*/true, 60s);
  ASSERT_TRUE(host.error.empty()) << host.error;
  ASSERT_TRUE(host.rig->ok()) << host.rig->error();
  const std::string id = host.rig->WaitRegistered();
  ASSERT_FALSE(id.empty());
  // A native application on the second monitor, there before the session.
  wayland::testing::GtkClient app(1);
  ASSERT_TRUE(app.ok()) << app.error();

  test::ConnectedViewer v(*host.rig, id, kPassword);
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_FALSE(v.NextCtl("status", 20s).is_null());
  const std::string answer = answerDialog(person, 2, /*input=*/true);
  ASSERT_EQ(answer, "");
  json hello = v.NextCtl("hello", 20s);
  ASSERT_FALSE(hello.is_null());
  EXPECT_EQ(hello["inputOk"], true) << hello.dump();
  ASSERT_EQ(hello["screens"].size(), 2u) << hello.dump();
  EXPECT_EQ(hello["screens"][0]["w"], 1280);
  const json second = hello["screens"][1];
  EXPECT_EQ(second["w"], 1024);
  ASSERT_TRUE(decodesPictureOf(v, 1280, 720));
  const auto session = host.desktop->Current();
  ASSERT_TRUE(session);
  const auto streams = session->Streams();
  ASSERT_EQ(streams.size(), 2u);

  ASSERT_TRUE(v.SendCtl(json{{"t", "screen"}, {"id", second["id"]}}.dump()));
  EXPECT_EQ(v.NextCtl("screen-changed", 10s)["current"], second["id"]);
  ASSERT_TRUE(decodesPictureOf(v, 1024, 768));
  EXPECT_EQ(host.desktop->Current(), session) << "a new portal session";
  EXPECT_TRUE(dialogGone(person)) << "a new dialog";

  app.Drain();
  for (const char* m :
       {R"({"t":"mm","x":0.25,"y":0.5})", R"({"t":"md","b":0})", R"({"t":"mu","b":0})",
        R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})"})
    ASSERT_TRUE(v.SendCtl(m));
  auto press = app.NextOf({"button"});
  ASSERT_TRUE(press);
  EXPECT_EQ(static_cast<int>((*press)["x"].get<double>()), 256) << press->dump();
  EXPECT_EQ(static_cast<int>((*press)["y"].get<double>()), 384) << press->dump();
  auto key = app.NextOf({"key"});
  ASSERT_TRUE(key);
  EXPECT_EQ(str(*key, "name"), "a") << key->dump();

  // And back to the first monitor.
  ASSERT_TRUE(v.SendCtl(json{{"t", "screen"}, {"id", hello["screens"][0]["id"]}}.dump()));
  EXPECT_EQ(v.NextCtl("screen-changed", 10s)["current"], hello["screens"][0]["id"]);
  ASSERT_TRUE(decodesPictureOf(v, 1280, 720));
  EXPECT_EQ(host.desktop->Current(), session);

  ASSERT_TRUE(v.SendCtl(R"({"t":"bye"})"));
  EXPECT_TRUE(host.rig->ui.WaitFor("SessionEnded remote", 10s));
  EXPECT_TRUE(desk.portalBackendUp());
}

// The host quits while the person has not answered the dialog yet (the
// window closed, Ctrl-C, an update): with the viewer still there, it hears
// "bye" "host-closed"; with the viewer leaving at the same moment, the
// session's end on the connection's thread meets the Host's destructor.
// Either way the dialog goes away, the portal's backend stays up, and
// nothing is used after the Host is gone.
TEST(PortalSession, TheHostQuitsWhileTheDialogIsOpen) {
  webrtc::ensureGstInit();
  test::WaylandRig desk({{1280, 720}}, /*portal=*/true);
  QEL_REQUIRE_WAYLAND(desk);
  Person person;
  ASSERT_TRUE(person.ok());
  for (const bool viewerLeaves : {false, true}) {
    SCOPED_TRACE(viewerLeaves ? "the viewer leaves too" : "the viewer stays");
    PortalHost host(/*input=*/true, 60s);
    ASSERT_TRUE(host.error.empty()) << host.error;
    ASSERT_TRUE(host.rig->ok()) << host.rig->error();
    const std::string id = host.rig->WaitRegistered();
    ASSERT_FALSE(id.empty());
    auto v = std::make_unique<test::ConnectedViewer>(*host.rig, id, kPassword);
    ASSERT_TRUE(v->ok()) << v->error();
    ASSERT_FALSE(v->NextCtl("status", 20s).is_null());
    ASSERT_TRUE(eventually([&] { return dialogShown(person); }, 30s)) << "no dialog";
    if (viewerLeaves) v.reset();
    host.rig.reset();
    if (!viewerLeaves) {
      json bye = v->NextCtl("bye", 10s);
      EXPECT_EQ(bye["reason"], "host-closed") << bye.dump();
    }
    EXPECT_TRUE(eventually([&] { return dialogGone(person); }, 15s)) << "the dialog stayed";
    EXPECT_TRUE(desk.portalBackendUp()) << "the portal's backend went down";
  }
}

}  // namespace
}  // namespace qel
