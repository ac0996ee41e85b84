#include "video/pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;
constexpr std::chrono::nanoseconds kT = 33'333'333ns;  // 30 pictures per second

// Takes a picture whenever one is available and allowed; returns the times.
std::vector<Clock::time_point> run(const std::vector<Clock::time_point>& changes) {
  Pacer p(kT);
  std::vector<Clock::time_point> taken;
  Clock::time_point allowed{};
  for (auto c : changes) {
    if (!taken.empty() && c < taken.back()) continue;  // merged into the last picture
    taken.push_back(std::max(c, allowed));
    allowed = p.Taken(taken.back());
  }
  return taken;
}

int mostInOneSecond(const std::vector<Clock::time_point>& t) {
  int most = 0;
  for (size_t i = 0, j = 0; i < t.size(); ++i) {
    while (t[i] - t[j] > 1s) ++j;
    most = std::max(most, static_cast<int>(i - j + 1));
  }
  return most;
}

TEST(Pacer, KeepsTheRateAndTakesASourceAtThatRateAsItChanges) {
  const Clock::time_point t0{1s};
  struct Case {
    const char* name;
    std::chrono::nanoseconds period, phase, jitter;
  };
  for (const Case& c : {Case{"changes all the time", 1ms, 0ns, 0ns},
                        Case{"at the rate, late in the slot", kT, kT - 1ms, 0ns},
                        Case{"at the rate, with 4 ms of jitter", kT, 10ms, 4ms},
                        Case{"at twice the rate", kT / 2, 0ns, 0ns}}) {
    SCOPED_TRACE(c.name);
    std::vector<Clock::time_point> changes;
    for (int i = 0; t0 + i * c.period < t0 + 10s; ++i)
      changes.push_back(t0 + c.phase + i * c.period + ((i % 3) - 1) * c.jitter);
    auto taken = run(changes);
    // No one-second span holds more pictures than a fixed gap allows.
    EXPECT_LE(mostInOneSecond(taken), 31);
    EXPECT_GE(taken.size(), 295u);  // and the rate itself is kept up
    if (c.period == kT) {
      // Every change is taken at once, none waits for a slot.
      for (size_t i = 1; i < taken.size(); ++i) EXPECT_EQ(taken[i], changes[i]) << i;
    }
  }
}

}  // namespace
}  // namespace qel
