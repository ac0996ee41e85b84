// Whole sessions over the desktop portal's route on a private headless GNOME
// desktop with the portal started (tests/support/wayland_rig.h): the route as
// the program composes it, a Host on the local signaling server, Chromium
// and the scripted WebRTC viewer as technicians, and the portal's own
// permission dialog answered (or not) through the compositor's input, as the
// person at the computer would.

#include <chrono>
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
};

// A screen choice remembered in the portal (a screen-cast session, which
// portal 1.16 lets persist) gives Chromium the picture with no dialog; the
// portal's new token replaces the offered one; "hello" says there is no
// clipboard and why.
TEST(PortalSession, RememberedChoiceGivesChromiumThePictureWithoutADialog) {
  webrtc::ensureGstInit();
  test::WaylandRig desk({{1920, 1080}}, /*portal=*/true);
  QEL_REQUIRE_WAYLAND(desk);
  const std::string seeded = "qel-test-choice";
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
  EXPECT_TRUE(eventually([&] { return !host.token().empty() && host.token() != seeded; }))
      << "the portal's new token was not kept";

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
    if (reason == "desktop-denied") {
      // The dialog has the keyboard focus once it shows.
      std::this_thread::sleep_for(1s);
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
  }
  EXPECT_TRUE(log.Contains("masaüstü izni yok (desktop-timeout)"));
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// PROBE (temporary): pictures of the dialog while keys are typed.
void snapshot(const std::shared_ptr<wayland::MutterDesktop>& d, const std::string& path) {
  auto screens = d->Screens();
  if (screens.empty()) return;
  auto cap = wayland::createCapturer(d, screens[0]);
  if (!cap) return;
  for (int i = 0; i < 40; ++i) {
    auto f = (*cap)->Next(200ms);
    if (!f || !f->image.pixels) continue;
    FILE* out = fopen(path.c_str(), "wb");
    fprintf(out, "P6\n%d %d\n255\n", f->image.width, f->image.height);
    for (int y = 0; y < f->image.height; ++y)
      for (int x = 0; x < f->image.width; ++x) {
        const uint8_t* p = f->image.row(y) + x * 4;
        fputc(p[2], out);
        fputc(p[1], out);
        fputc(p[0], out);
      }
    fclose(out);
    return;
  }
}

TEST(PortalProbe, Dialog) {
  webrtc::ensureGstInit();
  test::WaylandRig desk({{1280, 720}}, /*portal=*/true);
  QEL_REQUIRE_WAYLAND(desk);
  Person person;
  ASSERT_TRUE(person.ok());
  PortalHost host(/*input=*/true, 60s);
  ASSERT_TRUE(host.rig->ok());
  const std::string id = host.rig->WaitRegistered();
  test::ConnectedViewer v(*host.rig, id, kPassword);
  ASSERT_TRUE(v.ok());
  ASSERT_FALSE(v.NextCtl("status", 20s).is_null());
  std::this_thread::sleep_for(2s);
  snapshot(person.desktop, "/tmp/qel-probe-0.ppm");
  std::string keys = getenv("QEL_PROBE_KEYS") ? getenv("QEL_PROBE_KEYS") : "";
  int n = 1;
  size_t at = 0;
  while (at < keys.size()) {
    size_t comma = keys.find(',', at);
    std::string k = keys.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? keys.size() : comma + 1;
    if (auto id2 = keyFromName(k)) person.tap(*id2);
    std::this_thread::sleep_for(700ms);
    snapshot(person.desktop, "/tmp/qel-probe-" + std::to_string(n++) + ".ppm");
  }
  json hello = v.NextCtl("hello", 5s);
  printf("HELLO %s\n", hello.dump().c_str());
}

}  // namespace
}  // namespace qel
