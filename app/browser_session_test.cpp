// A whole session with headless Chromium as the technician's console: the
// page (testing/viewer.html) reaches the Host only through the local
// signaling server, proves the password with WebCrypto and answers the offer
// with the browser's own WebRTC stack. The page reports what it sees as
// console lines, which Chromium writes to its stderr.

#include <string>

#include <gtest/gtest.h>

#include "app/testing/console_page.h"
#include "app/testing/session_rig.h"
#include "tests/support/chromium.h"
#include "tests/support/xvfb.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::ConsolePage;

TEST(BrowserSession, ChromiumConsoleConnectsSeesVideoChatsAndIsDisconnected) {
  test::SessionRig rig(640, 360, "kiraz42");
  ASSERT_TRUE(rig.ok()) << rig.error();
  test::FakeUI& ui = rig.ui;
  Host& host = rig.host();
  std::string id = rig.WaitRegistered();
  ASSERT_FALSE(id.empty());

  auto opened = ConsolePage::Open({{"server", rig.url()},
                                   {"id", id},
                                   {"password", "kiraz42"},
                                   {"name", "Ayşe"},
                                   {"tech", "t-1"},
                                   {"say", "merhaba"}});
  if (!opened) {
    if (test::inCI()) FAIL() << opened.error().msg;
    GTEST_SKIP() << opened.error().msg;
  }
  auto& page = **opened;

  // The page's proof is accepted and the offer it answers gives a session
  // whose control channel greets it.
  auto auth = page.waitMsg("sig", "auth-result", 10s);
  ASSERT_TRUE(auth) << page.log();
  EXPECT_EQ((*auth)["msg"]["ok"], true) << page.log();
  auto hello = page.waitMsg("ctl", "hello", 15s);
  ASSERT_TRUE(hello) << page.log();
  EXPECT_EQ((*hello)["msg"]["current"], "screen:0");
  EXPECT_TRUE(ui.WaitFor("SessionStarted Ayşe"));

  // The changing screen is decoded by the browser at its own size, and
  // decoding goes on past the first picture. Chromium's statistics may count
  // a decoded picture one report before they give its size.
  auto decoded = [&](double more) {
    return page.WaitFor(
        [&](const json& e) {
          return str(e, "t") == "video" && num(e, "framesDecoded") > more && num(e, "width") > 0;
        },
        10s);
  };
  auto video = decoded(0);
  ASSERT_TRUE(video) << page.log();
  EXPECT_EQ(num(*video, "width"), 640);
  EXPECT_EQ(num(*video, "height"), 360);
  EXPECT_TRUE(decoded(num(*video, "framesDecoded") + 5)) << page.log();

  // Chat both ways: the page says "merhaba" once greeted.
  EXPECT_TRUE(ui.WaitFor("Chat Ayşe merhaba 0"));
  host.SendChat("selam");
  auto chat = page.waitMsg("ctl", "chat", 5s);
  ASSERT_TRUE(chat) << page.log();
  EXPECT_EQ((*chat)["msg"], (json{{"t", "chat"}, {"text", "selam"}}));

  // The host ends the session: "bye" on the channel, then the channel closes
  // under the page.
  host.Disconnect();
  auto bye = page.waitMsg("ctl", "bye", 5s);
  ASSERT_TRUE(bye) << page.log();
  EXPECT_EQ((*bye)["msg"], (json{{"t", "bye"}, {"reason", "host-closed"}}));
  auto sigBye = page.waitMsg("sig", "bye", 5s);
  ASSERT_TRUE(sigBye) << page.log();
  EXPECT_EQ(str((*sigBye)["msg"], "reason"), "host-closed");
  EXPECT_TRUE(page.WaitFor(
      [](const json& e) { return str(e, "t") == "close" && str(e, "label") == "ctl"; }, 5s))
      << page.log();
  EXPECT_TRUE(ui.WaitFor("SessionEnded host-closed"));
}

}  // namespace
}  // namespace qel
