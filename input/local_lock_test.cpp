#include "input/local_lock.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_local_grab.h"
#include "tests/support/manual_sequence.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::FakeGrabber;

class LocalLockTest : public ::testing::Test {
 protected:
  // The callback does what the session's does: it switches the lock off.
  std::function<void()> unlocker() {
    return [this] {
      ++lifts;
      (void)lock.blockLocalInput(false, nullptr);
    };
  }

  ManualClock clock;
  ManualSequence seq{clock};
  std::shared_ptr<FakeGrabber> grabber = std::make_shared<FakeGrabber>();
  LocalLock lock{grabber, seq};
  int lifts = 0;
};

TEST_F(LocalLockTest, EscapeWindow) {
  struct Press {
    std::chrono::milliseconds at;
    bool repeat = false;
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
    // Lifts after each press, counted from the start of the case.
    std::vector<int> lifts;
  };
  const Case cases[] = {
      {"three within the window", {{0ms}, {700ms}, {1400ms}}, {0, 0, 1}},
      {"the first expired at 1.6 s", {{0ms}, {800ms}, {1600ms}}, {0, 0, 0}},
      {"a fourth press lifts", {{0ms}, {800ms}, {1600ms}, {2000ms}}, {0, 0, 0, 1}},
      {"exactly 1.5 s apart is too late", {{0ms}, {750ms}, {1500ms}}, {0, 0, 0}},
      {"repeats do not count",
       {{0ms}, {100ms, true}, {200ms, true}, {300ms, true}, {400ms}},
       {0, 0, 0, 0, 0}},
      {"after a lift the count starts from zero",
       {{0ms}, {100ms}, {200ms}, {300ms}, {400ms}, {500ms}},
       {0, 0, 1, 1, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = lifts;
    auto start = clock.Now();
    // A callback that leaves the lock on, so that presses after a lift keep
    // reaching the same lock.
    ASSERT_TRUE(lock.blockLocalInput(true, [this] { ++lifts; }));
    for (size_t i = 0; i < c.presses.size(); ++i) {
      clock.Set(start + c.presses[i].at);
      grabber->PressEscape(c.presses[i].repeat);
      seq.RunUntilIdle();
      EXPECT_EQ(lifts - before, c.lifts[i]) << "after press " << i;
    }
    ASSERT_TRUE(lock.blockLocalInput(false, nullptr));
    clock.Advance(10s);
  }
}

TEST_F(LocalLockTest, EscapeLiftsThroughTheCallbackOffTheGrabThread) {
  ASSERT_TRUE(lock.blockLocalInput(true, unlocker()));
  grabber->PressEscape();
  grabber->PressEscape();
  grabber->PressEscape();
  // The grab's thread only posts: the lock is lifted by the callback.
  EXPECT_TRUE(lock.Active());
  EXPECT_EQ(seq.RunUntilIdle(), 1);
  EXPECT_EQ(lifts, 1);
  EXPECT_FALSE(lock.Active());
  EXPECT_FALSE(grabber->Held());

  // A new lock starts counting afresh, even with presses left over.
  ASSERT_TRUE(lock.blockLocalInput(true, unlocker()));
  grabber->PressEscape();
  grabber->PressEscape();
  seq.RunUntilIdle();
  EXPECT_TRUE(lock.Active());
  EXPECT_EQ(lifts, 1);
}

TEST_F(LocalLockTest, OnTwiceKeepsTheFirstCallbackOffTwiceDoesNothing) {
  EXPECT_TRUE(lock.blockLocalInput(false, nullptr));  // no lock: nothing to do
  EXPECT_EQ(grabber->Grabs(), 0);

  int second = 0;
  ASSERT_TRUE(lock.blockLocalInput(true, unlocker()));
  ASSERT_TRUE(lock.blockLocalInput(true, [&] { ++second; }));
  EXPECT_EQ(grabber->Grabs(), 1);
  for (int i = 0; i < 3; ++i) grabber->PressEscape();
  seq.RunUntilIdle();
  EXPECT_EQ(lifts, 1);
  EXPECT_EQ(second, 0);

  EXPECT_TRUE(lock.blockLocalInput(false, nullptr));
  EXPECT_TRUE(lock.blockLocalInput(false, nullptr));
  EXPECT_FALSE(grabber->Held());
}

TEST_F(LocalLockTest, RefusedGrabLeavesTheLockOff) {
  grabber->SetRefuse(true);
  auto r = lock.blockLocalInput(true, unlocker());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Erişilebilirlik izni gerekli");
  EXPECT_FALSE(lock.Active());

  grabber->SetRefuse(false);
  EXPECT_TRUE(lock.blockLocalInput(true, unlocker()));
  EXPECT_TRUE(lock.Active());

  LocalLock none(nullptr, seq);
  EXPECT_FALSE(none.Trusted());
  r = none.blockLocalInput(true, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Erişilebilirlik izni gerekli");
}

// A lock switched on again while the previous one is being lifted: the
// callback and Escape count of each belong to it alone.
TEST_F(LocalLockTest, PressesOfALiftedGrabNeverReachTheNextLock) {
  // A grabber whose grab reports to the test even after it was lifted, as
  // a grab's thread still winding down could.
  struct Lingering : LocalGrabber {
    bool Trusted() override { return true; }
    Result<std::unique_ptr<LocalGrab>> Grab(EscapeFn f) override {
      reports.push_back(std::move(f));
      return std::make_unique<LocalGrab>();
    }
    std::vector<EscapeFn> reports;
  };
  auto lingering = std::make_shared<Lingering>();
  LocalLock l(lingering, seq);
  int first = 0, second = 0;
  ASSERT_TRUE(l.blockLocalInput(true, [&] { ++first; }));
  lingering->reports[0](false);
  lingering->reports[0](false);
  ASSERT_TRUE(l.blockLocalInput(false, nullptr));
  ASSERT_TRUE(l.blockLocalInput(true, [&] { ++second; }));
  for (int i = 0; i < 3; ++i) lingering->reports[0](false);
  seq.RunUntilIdle();
  EXPECT_EQ(first + second, 0);
  for (int i = 0; i < 3; ++i) lingering->reports[1](false);
  seq.RunUntilIdle();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// An "off" that arrives while an "on" is still grabbing waits for it and
// then lifts it, so the last call decides.
TEST(LocalLockOrder, OffAfterASlowOnLeavesNoLock) {
  struct Slow : LocalGrabber {
    bool Trusted() override { return true; }
    Result<std::unique_ptr<LocalGrab>> Grab(EscapeFn) override {
      entered.set_value();
      release.get_future().wait();
      return std::make_unique<LocalGrab>();
    }
    std::promise<void> entered, release;
  };
  auto slow = std::make_shared<Slow>();
  ManualClock clock;
  ManualSequence seq(clock);
  LocalLock l(slow, seq);
  std::thread on([&] { EXPECT_TRUE(l.blockLocalInput(true, nullptr)); });
  slow->entered.get_future().wait();
  auto off = std::async(std::launch::async, [&] { return l.blockLocalInput(false, nullptr); });
  EXPECT_EQ(off.wait_for(50ms), std::future_status::timeout);
  slow->release.set_value();
  on.join();
  ASSERT_EQ(off.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(off.get());
  EXPECT_FALSE(l.Active());
}

}  // namespace
}  // namespace qel
