#include "platform/linux/webrtc/rtcp_feedback.h"

#include <glib.h>

#include <algorithm>
#include <vector>

namespace qel::webrtc {
namespace {

constexpr uint8_t kSenderReport = 200, kReceiverReport = 201, kPayloadFeedback = 206;
constexpr uint8_t kApplicationFeedback = 15;  // REMB is one

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void readBlocks(std::span<const uint8_t> blocks, int count, uint32_t nowNtp, LinkFeedback& out,
                std::vector<ReportBlock>* counters) {
  for (int i = 0; i < count && blocks.size() >= 24; ++i, blocks = blocks.subspan(24)) {
    if (counters) {
      // The cumulative loss is a signed 24-bit number (duplicates make it
      // negative).
      const uint32_t lost24 = uint32_t{blocks[5]} << 16 | uint32_t{blocks[6]} << 8 | blocks[7];
      const int32_t lost = static_cast<int32_t>(lost24 << 8) >> 8;
      counters->push_back({be32(&blocks[0]), be32(&blocks[8]), lost});
    }
    const double loss = blocks[4] / 256.0;
    out.loss = std::max(out.loss.value_or(0), loss);
    const uint32_t lsr = be32(&blocks[16]), dlsr = be32(&blocks[20]);
    if (lsr == 0) continue;  // no sender report of ours reached it yet
    const auto rtt = static_cast<int32_t>(nowNtp - lsr - dlsr);
    if (rtt < 0 || rtt > 10 * 65536) continue;
    out.rtt = std::chrono::milliseconds(static_cast<int64_t>(rtt) * 1000 / 65536);
  }
}

}  // namespace

LinkFeedback parseRtcpFeedback(std::span<const uint8_t> rtcp, uint32_t nowNtp,
                               std::vector<ReportBlock>* blocks) {
  LinkFeedback out;
  while (rtcp.size() >= 4) {
    const uint8_t count = rtcp[0] & 0x1f;
    const uint8_t type = rtcp[1];
    const size_t len = (size_t{rtcp[2]} << 8 | rtcp[3]) * 4 + 4;
    if ((rtcp[0] >> 6) != 2 || len > rtcp.size()) break;
    const std::span<const uint8_t> body = rtcp.subspan(4, len - 4);
    if (type == kReceiverReport && body.size() >= 4) {
      readBlocks(body.subspan(4), count, nowNtp, out, blocks);
    } else if (type == kSenderReport && body.size() >= 24) {
      readBlocks(body.subspan(24), count, nowNtp, out, blocks);
    } else if (type == kPayloadFeedback && count == kApplicationFeedback && body.size() >= 16 &&
               body[8] == 'R' && body[9] == 'E' && body[10] == 'M' && body[11] == 'B') {
      const int exp = body[13] >> 2;
      const uint32_t mantissa = (uint32_t{body[13]} & 3) << 16 | uint32_t{body[14]} << 8 | body[15];
      // A huge exponent overflows any rate; it says "no limit".
      out.remb = exp > 40 ? INT64_MAX : static_cast<int64_t>(mantissa) << exp;
    }
    rtcp = rtcp.subspan(len);
  }
  return out;
}

uint32_t ntpMiddleNow() {
  const int64_t us = g_get_real_time();
  const uint64_t secs = static_cast<uint64_t>(us / 1'000'000) + 2'208'988'800ULL;
  const uint64_t frac = (static_cast<uint64_t>(us % 1'000'000) << 32) / 1'000'000;
  return static_cast<uint32_t>((secs & 0xffff) << 16 | frac >> 16);
}

DeliveryMeter::DeliveryMeter() : marks_(kMarks) {}

void DeliveryMeter::Sent(uint32_t ssrc, uint16_t seq, size_t bytes) {
  std::lock_guard lock(mu_);
  if (ssrc_ != ssrc) {  // the stream (re)started: what was counted is another's
    ssrc_ = ssrc;
    packets_ = bytes_ = 0;
    std::fill(marks_.begin(), marks_.end(), Mark{});
    samples_.clear();
    behind_.reset();
    highestShift_ = receivedShift_ = 0;
  }
  ++packets_;
  bytes_ += static_cast<int64_t>(bytes);
  marks_[seq % kMarks] = {seq, true, bytes_};
}

std::optional<DeliveryMeter::Delivery> DeliveryMeter::Report(std::span<const ReportBlock> blocks,
                                                             Time now) {
  using namespace std::chrono_literals;
  constexpr auto kMinWindow = 500ms, kKeep = 1500ms;
  constexpr int64_t kJumpSlack = 32;  // packets
  std::lock_guard lock(mu_);
  const ReportBlock* ours = nullptr;
  for (const ReportBlock& b : blocks)
    if (ssrc_ && b.ssrc == *ssrc_) ours = &b;
  if (!ours) return std::nullopt;
  const int64_t rawHighest = ours->highestSeq;
  const int64_t rawReceived = rawHighest - ours->cumulativeLost;
  // The viewer's counters jump back now and then, by hundreds of packets
  // (an old packet resent reads to it like a restart of the stream): for
  // a report or two, then on from where they were, or on from the lower
  // value. A report behind is held; the next one tells which: back on the
  // old line, the held one was noise; on from the lower, the counters are
  // shifted to continue the old line.
  int64_t highest = rawHighest + highestShift_;
  int64_t received = rawReceived + receivedShift_;
  if (!samples_.empty() &&
      (received < samples_.back().received || highest < samples_.back().highest)) {
    if (!behind_ || rawHighest < behind_->highest) {
      behind_ = Raw{rawHighest, rawReceived};
      return std::nullopt;
    }
    highestShift_ += samples_.back().highest - (behind_->highest + highestShift_);
    receivedShift_ += samples_.back().received - (behind_->received + receivedShift_);
    highest = rawHighest + highestShift_;
    received = rawReceived + receivedShift_;
    samples_.clear();  // what came before the jump is on another footing
  }
  behind_.reset();
  // And a line that was shifted may come back to where it was: more
  // packets than we sent meanwhile take back the shift.
  if (!samples_.empty()) {
    const Sample& last = samples_.back();
    const int64_t excess = (highest - last.highest) - (packets_ - last.sent) - kJumpSlack;
    if (excess > 0) {
      highestShift_ -= excess;
      receivedShift_ -= excess;
      highest -= excess;
      received -= excess;
      samples_.clear();
    }
  }
  samples_.push_back({now, highest, received, rawHighest, packets_});
  while (samples_.size() > 2 && now - samples_[1].at >= kKeep) samples_.pop_front();
  const Sample& from = samples_.front();
  const auto span = now - from.at;
  if (span < kMinWindow || packets_ == 0) return std::nullopt;
  // The size of the packets the window's sequence numbers covered: a key
  // frame's full packets and a quiet picture's small ones differ several
  // times over.
  double perPacket = static_cast<double>(bytes_) / static_cast<double>(packets_);
  auto mark = [&](int64_t seq) -> const Mark* {
    const Mark& m = marks_[static_cast<size_t>(seq) % kMarks];
    return m.set && m.seq == static_cast<uint16_t>(seq) ? &m : nullptr;
  };
  // The sizes are by our own numbers.
  const Mark* a = mark(from.ours);
  const Mark* b = mark(rawHighest);
  if (rawHighest > from.ours && rawHighest - from.ours < static_cast<int64_t>(kMarks) && a && b &&
      b->bytes > a->bytes)
    perPacket =
        static_cast<double>(b->bytes - a->bytes) / static_cast<double>(rawHighest - from.ours);
  const double seconds = std::chrono::duration<double>(span).count();
  if (received < from.received || highest < from.highest) return std::nullopt;
  Delivery d;
  d.bps =
      static_cast<int64_t>(static_cast<double>(received - from.received) * perPacket * 8 / seconds);
  d.expected = highest - from.highest;
  if (d.expected > 0) {
    const auto lost = static_cast<double>(d.expected - (received - from.received));
    d.loss = std::clamp(lost / static_cast<double>(d.expected), 0.0, 1.0);
  }
  return d;
}

void ResendBudget::SetTarget(int bps) {
  std::lock_guard lock(mu_);
  target_ = std::max(bps, 0);
}

bool ResendBudget::Take(size_t bytes, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (target_ == 0) return true;
  const double rate = target_ / 8.0 / 2;  // bytes a second
  const double depth = rate / 2;
  const double dt = std::chrono::duration<double>(now - filled_).count();
  tokens_ = filled_ == std::chrono::steady_clock::time_point{}
                ? depth
                : std::min(depth, tokens_ + std::max(dt, 0.0) * rate);
  filled_ = now;
  if (tokens_ < static_cast<double>(bytes)) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

void SendPacer::SetTarget(int bps, int paceBps) {
  std::lock_guard lock(mu_);
  target_ = std::max(bps, 0);
  pace_ = std::max(paceBps, 0);
}

std::chrono::nanoseconds SendPacer::Delay(size_t bytes, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono_literals;
  std::lock_guard lock(mu_);
  if (target_ == 0) return 0ns;
  const double pace = (pace_ > 0 ? pace_ : target_ * 2.5) / 8;  // bytes a second
  const auto burst = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(32'000 / pace));
  const auto cost = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(bytes) / pace));
  // free_: when what went out is paid for at the pace; a quiet spell owes
  // nothing, and a burst may run ahead of it by `burst`.
  free_ = std::max(free_, now) + cost;
  const auto wait = free_ - now - burst;
  if (wait > 1s) {
    free_ = now;  // give up: better a burst now than a backlog that grows
    return 0ns;
  }
  return std::max(wait, std::chrono::nanoseconds(0));
}

}  // namespace qel::webrtc
