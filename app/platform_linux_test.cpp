// The product's object graph on a private X server: every piece the Host
// needs is there, and the session factory it was given offers a real session
// over the real peer, screens and capture.

#include "app/platform.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/gtk/test_display.h"
#include "tests/support/fake_ui.h"

namespace qel {
namespace {

class RecordingHost : public SessionHost {
 public:
  bool SendSignal(const json& msg) override {
    std::lock_guard lock(mu_);
    sent_.push_back(msg);
    return true;
  }
  UI& ui() override { return ui_; }
  void sessionEnded(Session&, const std::string&) override {}
  std::vector<json> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  test::FakeUI ui_;
  std::mutex mu_;
  std::vector<json> sent_;
};

TEST(LinuxPlatform, GivesTheHostEveryPieceAndSessionsTheRealPeerAndScreens) {
  test::Xvfb& x = test::sharedXvfb();
  QEL_REQUIRE_XVFB(x);

  auto platform = app::MakePlatform();
  ASSERT_TRUE(platform) << platform.error().message();
  ASSERT_TRUE(platform->ui);
  HostDeps& deps = platform->hostDeps;
  EXPECT_TRUE(deps.sessions);
  EXPECT_TRUE(deps.input);
  EXPECT_TRUE(deps.picker);
  EXPECT_TRUE(deps.keepAwake);
  EXPECT_TRUE(deps.updater);

  // A factory missing its peer, screens or capture would refuse here. (An
  // empty screen list would not: the session would go on without picture.)
  // Outlives the platform: the peer's threads may still report a late
  // candidate while the session ends, until the platform joins them.
  static RecordingHost host;
  auto s = deps.sessions->newSession(host, "s1", "Ayşe", {});
  ASSERT_TRUE(s) << s.error().message();
  auto sent = host.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(str(sent[0], "t"), "signal");
  const std::string sdp = str(obj(obj(sent[0], "data"), "sdp"), "sdp");
  EXPECT_NE(sdp.find("m=video"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=application"), std::string::npos) << sdp;
  (*s)->end("host-closed", false);
}

}  // namespace
}  // namespace qel
