#include "platform/linux/webrtc/rtcp_feedback.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::webrtc {
namespace {

using namespace std::chrono_literals;

void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// A receiver report with one block: `lost` in 256ths, LSR and DLSR.
std::vector<uint8_t> receiverReport(uint8_t lost, uint32_t lsr, uint32_t dlsr) {
  std::vector<uint8_t> v = {0x81, 201, 0, 7};
  put32(v, 0x1111);  // the viewer
  put32(v, 0x2222);  // our stream
  v.push_back(lost);
  v.insert(v.end(), {0, 0, 3});  // cumulative
  put32(v, 1000);                // highest sequence
  put32(v, 10);                  // jitter
  put32(v, lsr);
  put32(v, dlsr);
  return v;
}

std::vector<uint8_t> remb(uint8_t exp, uint32_t mantissa) {
  std::vector<uint8_t> v = {0x8f, 206, 0, 5};
  put32(v, 0x1111);
  put32(v, 0);
  v.insert(v.end(), {'R', 'E', 'M', 'B', 1});
  v.push_back(static_cast<uint8_t>(exp << 2 | (mantissa >> 16)));
  v.push_back(static_cast<uint8_t>(mantissa >> 8));
  v.push_back(static_cast<uint8_t>(mantissa));
  put32(v, 0x2222);
  return v;
}

TEST(RtcpFeedback, ReadsTheEstimateLossAndRoundTripOfACompoundPacket) {
  const uint32_t now = 0x12340000;
  // Our report went out 0.5 s ago and the viewer held it 0.25 s: 250 ms.
  std::vector<uint8_t> pkt = receiverReport(64, now - 0x8000, 0x4000);
  const std::vector<uint8_t> r = remb(3, 250'000);
  pkt.insert(pkt.end(), r.begin(), r.end());
  std::vector<ReportBlock> blocks;
  LinkFeedback f = parseRtcpFeedback(pkt, now, &blocks);
  ASSERT_TRUE(f.remb && f.loss && f.rtt);
  EXPECT_EQ(*f.remb, 2'000'000);
  EXPECT_DOUBLE_EQ(*f.loss, 0.25);
  EXPECT_EQ(*f.rtt, 250ms);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].ssrc, 0x2222u);
  EXPECT_EQ(blocks[0].highestSeq, 1000u);
  EXPECT_EQ(blocks[0].cumulativeLost, 3);
}

// A stream of ours as the meter sees it: packets going out, reports of
// the viewer's counters coming back every 100 ms.
struct MeteredStream {
  static constexpr uint32_t kSsrc = 0x2222;
  DeliveryMeter meter;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  uint32_t seq = 0;
  void send(int packets, size_t bytes) {
    for (int i = 0; i < packets; ++i) meter.Sent(kSsrc, static_cast<uint16_t>(seq++), bytes);
  }
  std::optional<DeliveryMeter::Delivery> report(uint32_t highest, int32_t lost) {
    now += 100ms;
    const ReportBlock blocks[] = {{0x9999, 5, 0}, {kSsrc, highest, lost}};
    return meter.Report(blocks, now);
  }
};

TEST(DeliveryMeter, MeasuresWhatArrivedAtTheSizeOfThePacketsItCovered) {
  MeteredStream s;
  // Before: small packets. Then 20 packets of 1200 bytes each 100 ms, of
  // which the viewer gets 18: 1.728 Mbit/s arrives, a tenth is lost.
  s.send(100, 200);
  std::optional<DeliveryMeter::Delivery> d;
  int32_t lost = 0;
  for (int i = 0; i < 15; ++i) {
    s.send(20, 1200);
    lost += 2;
    d = s.report(s.seq - 1, lost);
    if (i < 4) {
      EXPECT_FALSE(d) << "before half a second of reports";
    }
  }
  ASSERT_TRUE(d);
  EXPECT_NEAR(static_cast<double>(d->bps), 1'728'000, 20'000);
  EXPECT_NEAR(d->loss, 0.1, 0.01);
  EXPECT_GE(d->expected, 200);
  // Reports about another stream only are no measure of ours.
  EXPECT_FALSE(s.meter.Report(std::vector<ReportBlock>{{0x9999, 50, 0}}, s.now));
}

TEST(DeliveryMeter, CountersThatJumpBackAreNotCountedAsArrivals) {
  enum class Then { BackOnTheOldLine, OnFromTheLowerValue, OnAndBackToTheOldLine };
  for (Then then :
       {Then::BackOnTheOldLine, Then::OnFromTheLowerValue, Then::OnAndBackToTheOldLine}) {
    SCOPED_TRACE(static_cast<int>(then));
    MeteredStream s;
    uint32_t viewer = 0;  // the highest as the viewer counts it
    auto step = [&](uint32_t jump = 0) {
      s.send(20, 1000);
      viewer += 20;
      return s.report(viewer - jump, 0);
    };
    for (int i = 0; i < 10; ++i) (void)step();
    std::vector<std::optional<DeliveryMeter::Delivery>> after;
    if (then == Then::BackOnTheOldLine) {
      after.push_back(step(600));
    } else {
      viewer -= 600;  // the viewer starts over 600 packets back
      if (then == Then::OnAndBackToTheOldLine) {
        for (int i = 0; i < 3; ++i) after.push_back(step());
        viewer += 600;
      }
    }
    for (int i = 0; i < 15; ++i) after.push_back(step());
    // 20 packets of 1000 bytes each 100 ms: 1.6 Mbit/s, whatever the
    // counters did; some reports may say nothing.
    for (const auto& d : after)
      if (d) {
        EXPECT_NEAR(static_cast<double>(d->bps), 1'600'000, 50'000);
      }
    ASSERT_TRUE(after.back());
  }
}

TEST(RtcpFeedback, LeavesOutWhatCannotBeTrusted) {
  const uint32_t now = 0x12340000;
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool remb, loss, rtt;
  };
  std::vector<uint8_t> cut = remb(3, 250'000);
  cut.resize(cut.size() - 6);
  const Case cases[] = {
      {"no sender report reached the viewer", receiverReport(0, 0, 0), false, true, false},
      {"a report from the future", receiverReport(0, now + 0x10000, 0), false, true, false},
      {"a packet cut short", cut, false, false, false},
      {"not RTCP", {0x00, 0x01, 0x02, 0x03, 0x04}, false, false, false},
      {"nothing", {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkFeedback f = parseRtcpFeedback(c.pkt, now);
    EXPECT_EQ(f.remb.has_value(), c.remb);
    EXPECT_EQ(f.loss.has_value(), c.loss);
    EXPECT_EQ(f.rtt.has_value(), c.rtt);
  }
}

TEST(RtcpFeedback, ResendsTakeHalfOfTheTarget) {
  ResendBudget b;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.Take(1'000'000, t0));  // no target: nothing is bounded
  b.SetTarget(800'000);                // 50 kB a second, 25 kB at once
  int64_t sent = 0;
  for (int ms = 0; ms <= 2000; ms += 10)
    if (b.Take(1200, t0 + std::chrono::milliseconds(ms))) sent += 1200;
  EXPECT_GE(sent, 25'000 + 100'000 - 1200);
  EXPECT_LE(sent, 25'000 + 100'000 + 1200);
}

TEST(RtcpFeedback, ThePacerSpreadsABurstAndNeverHoldsForLong) {
  SendPacer p;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.Delay(100'000, t0), 0ns);  // no target: nothing waits
  p.SetTarget(3'200'000);                // a pace of 1 MB a second
  // A picture of 32 kB goes at once; what follows at the pace.
  std::chrono::nanoseconds last{0};
  for (int i = 0; i < 100; ++i) last = p.Delay(1000, t0 + 1s);  // 100 kB at once
  EXPECT_GE(last, 67ms);
  EXPECT_LE(last, 69ms);
  // Nothing is held for more than a second: the pacer gives up on a
  // backlog that long and starts again.
  std::chrono::nanoseconds longest{0};
  bool gaveUp = false;
  for (int i = 0; i < 1000; ++i) {
    const auto d = p.Delay(1000, t0 + 1s);
    longest = std::max(longest, d);
    gaveUp = gaveUp || (d == 0ns && longest > 0ns);
  }
  EXPECT_LE(longest, 1s);
  EXPECT_TRUE(gaveUp);
  // After a quiet spell a picture goes at once again.
  EXPECT_EQ(p.Delay(1000, t0 + 5s), 0ns);
  // A pace given goes before the target's: 100 kB at 200 kB a second.
  p.SetTarget(3'200'000, 1'600'000);
  for (int i = 0; i < 100; ++i) last = p.Delay(1000, t0 + 10s);
  EXPECT_GE(last, 335ms);
  EXPECT_LE(last, 345ms);
}

}  // namespace
}  // namespace qel::webrtc
