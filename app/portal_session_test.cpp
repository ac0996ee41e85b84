// Whole sessions over the desktop portal's route on a private headless GNOME
// desktop with the portal started (tests/support/wayland_rig.h): the route as
// the program composes it, a Host on the local signaling server, Chromium
// and the scripted WebRTC viewer as technicians, and the portal's own
// permission dialog answered (or not) through the compositor's input, as the
// person at the computer would.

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
#include "platform/linux/wayland/wayland_capture.h"
#include "platform/linux/webrtc/gst_util.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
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
  PortalHost(bool input, std::chrono::milliseconds answerTimeout, std::string token = {}) {
    token_ = std::move(token);
    wayland::PortalOptions o;
    o.input = input;
    o.answerTimeout = answerTimeout;
    o.loadToken = [this] {
      std::lock_guard lock(mu_);
      offered_.push_back(token_);
      return token_;
    };
    o.saveToken = [this](const std::string& t) {
      std::lock_guard lock(mu_);
      token_ = t;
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
};

// Where the theme's accent blue is on the desktop's first monitor (seen
// through the compositor's own screencast, on the test's thread): the
// portal dialog's "Share" button, and its switch once it is on. Nullopt
// when there is hardly any (no dialog).
std::optional<Rect> accentBlue(Person& p) {
  if (!p.capturer) {
    auto screens = p.desktop->Screens();
    if (screens.empty()) return std::nullopt;
    auto cap = wayland::createCapturer(p.desktop, screens[0]);
    if (!cap) return std::nullopt;
    p.capturer = std::move(*cap);
  }
  auto f = p.capturer->Next(200ms);
  if (!f || !f->image) return std::nullopt;
  const ImageView& im = *f->image;
  int blue = 0;
  Rect box{{im.width, im.height}, {0, 0}};
  for (int y = 0; y < im.height; y += 2)
    for (int x = 0; x < im.width; x += 2) {
      const uint8_t* px = im.row(y) + static_cast<size_t>(x) * 4;  // B, G, R
      // #3584e4, or #4990e7 under the pointer (hovered).
      if (std::abs(px[0] - 230) >= 12 || std::abs(px[1] - 138) >= 16 || std::abs(px[2] - 63) >= 20)
        continue;
      ++blue;
      box.min = {std::min(box.min.x, x), std::min(box.min.y, y)};
      box.max = {std::max(box.max.x, x + 1), std::max(box.max.y, y + 1)};
    }
  if (blue < 200) return std::nullopt;
  return box;
}

bool dialogShown(Person& p) {
  return accentBlue(p).has_value();
}

// Moves the pointer, waits until the picture shows it moved (the pointer
// is drawn into the frames), then clicks.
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
    EXPECT_TRUE(eventually([&] { return !dialogShown(person); }, 15s)) << "the dialog stayed";
  }
  EXPECT_TRUE(log.Contains("masaüstü izni yok (desktop-timeout)"));
}

// The person allows the screen and remote interaction in the dialog,
// clicking as a person would; the viewer is greeted with the screen and
// input and gets the picture, and leaving ends the portal's session.
TEST(PortalSession, PersonAllowsScreenAndInputTheViewerGetsThePicture) {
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

  test::ConnectedViewer v(*host.rig, id, kPassword);
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_FALSE(v.NextCtl("status", 20s).is_null());
  // The dialog is found by its "Share" button; "Allow remote interaction"
  // is the switch on the row 200 pixels below it, at its right end (the
  // dialog's layout in this desktop's version). The switch is seen on
  // (accent blue) before "Share" is pressed.
  std::optional<Rect> share;
  ASSERT_TRUE(eventually([&] { return (share = accentBlue(person)).has_value(); }, 30s))
      << "no dialog";
  const Point centre{(share->min.x + share->max.x) / 2, (share->min.y + share->max.y) / 2};
  auto switchOn = [&] {
    auto blue = accentBlue(person);
    return blue && blue->max.y > share->max.y + 150;
  };
  // A window that has just appeared may take its first click as focus
  // only: clicked again until the switch shows on.
  for (int i = 0; i < 4 && !switchOn(); ++i) {
    click(person, centre.x - 22, centre.y + 200);
    if (eventually(switchOn, 3s)) break;
  }
  ASSERT_TRUE(switchOn()) << "the switch did not turn on";
  click(person, centre.x, centre.y);
  json hello = v.NextCtl("hello", 20s);
  ASSERT_FALSE(hello.is_null());
  EXPECT_EQ(hello["screenOk"], true) << hello.dump();
  EXPECT_EQ(hello["inputOk"], true) << hello.dump();
  EXPECT_EQ(hello["clip"], (json{{"ok", false}, {"error", app::kPortalNoClipText}}));
  ASSERT_EQ(hello["screens"].size(), 1u);
  EXPECT_EQ(hello["screens"][0]["w"], 1280);
  EXPECT_FALSE(v.tv().WaitVideo(1, 20s).empty());

  ASSERT_TRUE(v.SendCtl(R"({"t":"bye"})"));
  EXPECT_TRUE(host.rig->ui.WaitFor("SessionEnded remote", 10s));
  EXPECT_TRUE(desk.portalBackendUp());
}

}  // namespace
}  // namespace qel
