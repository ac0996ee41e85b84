// Whole sessions over the desktop portal's route on a private headless GNOME
// desktop with the portal started (tests/support/wayland_rig.h): the route as
// the program composes it, a Host on the local signaling server, Chromium
// and the scripted WebRTC viewer as technicians, and the portal's own
// permission dialog answered (or not) through the compositor's input, as the
// person at the computer would.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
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

// Whether the portal's dialog shows on the desktop's first monitor: its
// "Share" button, the one area of the theme's accent blue, is in the
// picture (seen through the compositor's own screencast, on the test's
// thread).
bool dialogShown(Person& p) {
  if (!p.capturer) {
    auto screens = p.desktop->Screens();
    if (screens.empty()) return false;
    auto cap = wayland::createCapturer(p.desktop, screens[0]);
    if (!cap) return false;
    p.capturer = std::move(*cap);
  }
  auto f = p.capturer->Next(200ms);
  if (!f || !f->image) return false;
  const ImageView& im = *f->image;
  int blue = 0;
  for (int y = 0; y < im.height; y += 2)
    for (int x = 0; x < im.width; x += 2) {
      const uint8_t* px = im.row(y) + static_cast<size_t>(x) * 4;  // B, G, R
      if (std::abs(px[0] - 228) < 12 && std::abs(px[1] - 132) < 12 && std::abs(px[2] - 53) < 12)
        ++blue;
    }
  return blue > 200;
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
  PortalHost host(/*input=*/true, 4s);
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
      {"no answer again", "desktop-timeout"},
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
      json bye = v.NextCtl("bye", 15s);
      EXPECT_EQ(bye["reason"], reason) << bye.dump();
    }
    EXPECT_TRUE(host.rig->ui.WaitFor("SessionEnded " + reason, 15s));
    EXPECT_TRUE(host.rig->ui.WaitFor("SessionNote  ", 5s));
    EXPECT_TRUE(desk.portalBackendUp()) << "the portal's backend went down";
    EXPECT_TRUE(eventually([&] { return !dialogShown(person); }, 15s)) << "the dialog stayed";
  }
  EXPECT_TRUE(log.Contains("masaüstü izni yok (desktop-timeout)"));
}

// The person allows the screen and remote interaction in the dialog (with
// the keyboard, as its focus order is: the monitor, the interaction row,
// its switch, Cancel, Share); the viewer gets the picture and a native
// Wayland application gets its clicks and keys through the portal.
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

  test::ConnectedViewer v(*host.rig, id, kPassword);
  ASSERT_TRUE(v.ok()) << v.error();
  ASSERT_FALSE(v.NextCtl("status", 20s).is_null());
  ASSERT_TRUE(eventually([&] { return dialogShown(person); }, 30s)) << "no dialog";
  for (KeyId k : {KeyId::Tab, KeyId::Tab, KeyId::Space, KeyId::Tab, KeyId::Tab, KeyId::Space})
    person.tap(k);
  json hello = v.NextCtl("hello", 20s);
  ASSERT_FALSE(hello.is_null());
  EXPECT_EQ(hello["screenOk"], true) << hello.dump();
  EXPECT_EQ(hello["inputOk"], true) << hello.dump();
  EXPECT_EQ(hello["clip"], (json{{"ok", false}, {"error", app::kPortalNoClipText}}));
  ASSERT_EQ(hello["screens"].size(), 1u);
  EXPECT_EQ(hello["screens"][0]["w"], 1280);
  EXPECT_FALSE(v.tv().WaitVideo(1, 20s).empty());

  wayland::testing::GtkClient app(0);
  ASSERT_TRUE(app.ok()) << app.error();
  for (const char* m :
       {R"({"t":"mm","x":0.25,"y":0.5})", R"({"t":"md","b":0})", R"({"t":"mu","b":0})",
        R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})"})
    ASSERT_TRUE(v.SendCtl(m));
  auto press = app.NextOf({"button"});
  ASSERT_TRUE(press);
  EXPECT_EQ(static_cast<int>((*press)["x"].get<double>()), 320) << press->dump();
  EXPECT_EQ(static_cast<int>((*press)["y"].get<double>()), 360) << press->dump();
  auto key = app.NextOf({"key"});
  ASSERT_TRUE(key);
  EXPECT_EQ(str(*key, "name"), "a") << key->dump();

  ASSERT_TRUE(v.SendCtl(R"({"t":"bye"})"));
  EXPECT_TRUE(host.rig->ui.WaitFor("SessionEnded remote", 10s));
  EXPECT_TRUE(desk.portalBackendUp());
}

}  // namespace
}  // namespace qel
