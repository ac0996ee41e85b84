#pragma once

#include <gst/gst.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qel::webrtc {

// The recent RTP packets of the video stream, so that a NACKed packet can be
// sent again as it was. Written by the payloader's streaming thread, read by
// the RTCP thread.
class ResendRing {
 public:
  static constexpr size_t kSize = 2048;
  ~ResendRing();
  void Store(GstBuffer* rtp);  // takes a new reference

  enum class Lookup { Found, NotSentYet, Gone, Superseded, ResentLately };
  // A new reference to the packet with this sequence number in *out when
  // Found. A receiver may ask for a packet that was simply not sent yet
  // (its expected-packet timer ran out during a pause); that is no loss.
  // A packet from before the newest key frame is Superseded. One resent
  // less than `again` before `now` is ResentLately: a viewer asks again
  // every few tens of milliseconds while the resend still waits in the
  // pace's queue or is on its way, and each copy would take the budget.
  using Time = std::chrono::steady_clock::time_point;
  Lookup Find(uint16_t seq, GstBuffer** out, Time now = {},
              std::chrono::steady_clock::duration again = {});

 private:
  std::mutex mu_;
  struct Slot {
    int32_t seq = -1;
    GstBuffer* buf = nullptr;
    std::optional<Time> resentAt;
  };
  std::array<Slot, kSize> slots_{};  // guarded by mu_
  int32_t newest_ = -1;              // guarded by mu_
  int32_t keyStart_ = -1;            // guarded by mu_; the newest key frame's first packet
  uint32_t keyTs_ = 0;               // guarded by mu_; and its RTP timestamp
};

}  // namespace qel::webrtc
