#include "platform/linux/webrtc/liveness.h"

#include <gtest/gtest.h>

namespace qel::webrtc {
namespace {

using namespace std::chrono_literals;
using V = Liveness::Verdict;

TEST(Liveness, CountsSilenceOnlyWhileSomethingIsUnanswered) {
  Liveness l({.disconnected = 3s, .failed = 30s});
  const auto t0 = Liveness::Clock::now();
  EXPECT_EQ(l.Check(t0 + 100s), V::Alive);  // nothing sent: nothing to answer

  l.Sent(t0);
  l.Sent(t0 + 2s);  // the clock runs from the first unanswered send
  EXPECT_EQ(l.Check(t0 + 2999ms), V::Alive);
  EXPECT_EQ(l.Check(t0 + 3s), V::Silent);
  EXPECT_EQ(l.Check(t0 + 30s), V::Lost);

  l.Heard(t0 + 31s);
  EXPECT_EQ(l.Check(t0 + 100s), V::Alive);
  l.Sent(t0 + 40s);
  EXPECT_EQ(l.Check(t0 + 42s), V::Alive);
  EXPECT_EQ(l.Check(t0 + 43s), V::Silent);
}

}  // namespace
}  // namespace qel::webrtc
