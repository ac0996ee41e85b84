#include "platform/linux/webrtc/rtcp_feedback.h"

#include <glib.h>

#include <algorithm>

namespace qel::webrtc {
namespace {

constexpr uint8_t kSenderReport = 200, kReceiverReport = 201, kPayloadFeedback = 206;
constexpr uint8_t kApplicationFeedback = 15;  // REMB is one

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void readBlocks(std::span<const uint8_t> blocks, int count, uint32_t nowNtp, LinkFeedback& out) {
  for (int i = 0; i < count && blocks.size() >= 24; ++i, blocks = blocks.subspan(24)) {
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

LinkFeedback parseRtcpFeedback(std::span<const uint8_t> rtcp, uint32_t nowNtp) {
  LinkFeedback out;
  while (rtcp.size() >= 4) {
    const uint8_t count = rtcp[0] & 0x1f;
    const uint8_t type = rtcp[1];
    const size_t len = (size_t{rtcp[2]} << 8 | rtcp[3]) * 4 + 4;
    if ((rtcp[0] >> 6) != 2 || len > rtcp.size()) break;
    const std::span<const uint8_t> body = rtcp.subspan(4, len - 4);
    if (type == kReceiverReport && body.size() >= 4) {
      readBlocks(body.subspan(4), count, nowNtp, out);
    } else if (type == kSenderReport && body.size() >= 24) {
      readBlocks(body.subspan(24), count, nowNtp, out);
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

void SendPacer::SetTarget(int bps) {
  std::lock_guard lock(mu_);
  target_ = std::max(bps, 0);
}

std::chrono::nanoseconds SendPacer::Delay(size_t bytes, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono_literals;
  std::lock_guard lock(mu_);
  if (target_ == 0) return 0ns;
  const double pace = target_ * 2.5 / 8;  // bytes a second
  const auto burst = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(32'000 / pace));
  const auto cost = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(bytes) / pace));
  // free_: when what went out is paid for at the pace; a quiet spell owes
  // nothing, and a burst may run ahead of it by `burst`.
  free_ = std::max(free_, now) + cost;
  const auto wait = free_ - now - burst;
  if (wait > 500ms) {
    free_ = now;  // give up: better a burst now than a backlog that grows
    return 0ns;
  }
  return std::max(wait, std::chrono::nanoseconds(0));
}

}  // namespace qel::webrtc
