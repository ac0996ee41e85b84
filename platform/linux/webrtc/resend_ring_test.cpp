#include "platform/linux/webrtc/resend_ring.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/linux/webrtc/gst_util.h"

namespace qel::webrtc {
namespace {

constexpr std::array<uint8_t, 4> kSps = {0x67, 0x42, 0xc0, 0x1f};
constexpr std::array<uint8_t, 4> kSpsFirstInAggregate = {0x78, 0x00, 0x04, 0x67};
constexpr std::array<uint8_t, 4> kSlice = {0x41, 0x9a, 0x00, 0x00};

// An RTP packet of the video stream with this payload, of the picture
// with this RTP timestamp.
GstBuffer* packet(uint16_t seq, const std::array<uint8_t, 4>& payload, uint32_t ts = 0) {
  GstBuffer* b = gst_rtp_buffer_new_allocate(payload.size(), 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map(b, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_seq(&rtp, seq);
  gst_rtp_buffer_set_timestamp(&rtp, ts);
  std::copy(payload.begin(), payload.end(),
            static_cast<uint8_t*>(gst_rtp_buffer_get_payload(&rtp)));
  gst_rtp_buffer_unmap(&rtp);
  return b;
}

TEST(ResendRing, ResendsWhatItHoldsSinceTheNewestKeyFrame) {
  ensureGstInit();
  ResendRing ring;
  GstBuffer* out = nullptr;
  EXPECT_EQ(ring.Find(5, &out), ResendRing::Lookup::NotSentYet);
  // A key frame at 65530, slices, a newer key frame at 0 (across the wrap),
  // slices up to 3.
  uint16_t seq = 65530;
  ring.Store(packet(seq++, kSps, 1000));
  for (int i = 0; i < 5; ++i) ring.Store(packet(seq++, kSlice, 1000));
  ring.Store(packet(seq++, kSpsFirstInAggregate, 4000));
  for (int i = 0; i < 3; ++i) ring.Store(packet(seq++, kSlice, 4000));
  struct Case {
    uint16_t seq;
    ResendRing::Lookup want;
  };
  const Case cases[] = {
      {65531, ResendRing::Lookup::Superseded},  // the viewer starts over from the newer one
      {65535, ResendRing::Lookup::Superseded},
      {0, ResendRing::Lookup::Found},  // the newer key frame itself
      {3, ResendRing::Lookup::Found},
      {4, ResendRing::Lookup::NotSentYet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    out = nullptr;
    EXPECT_EQ(ring.Find(c.seq, &out), c.want);
    if (out) {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      ASSERT_TRUE(gst_rtp_buffer_map(out, GST_MAP_READ, &rtp));
      EXPECT_EQ(gst_rtp_buffer_get_seq(&rtp), c.seq);
      gst_rtp_buffer_unmap(&rtp);
      gst_buffer_unref(out);
    }
  }
  // Overwritten by newer packets: gone.
  for (size_t i = 0; i < ResendRing::kSize; ++i) ring.Store(packet(seq++, kSlice));
  EXPECT_EQ(ring.Find(3, &out), ResendRing::Lookup::Gone);
}

// The payloader sends the parameter sets again before each slice of a key
// frame. A packet lost in its first slice is still the newest key frame's:
// counted as superseded, it was never sent again, and the viewer (which
// shows a key frame from the first slice it has whole) kept the lost part
// of the picture wrong until the next key frame.
TEST(ResendRing, AKeyFrameOfSeveralSlicesIsOneKeyFrame) {
  ensureGstInit();
  ResendRing ring;
  uint16_t seq = 100;
  for (int slice = 0; slice < 3; ++slice) {
    ring.Store(packet(seq++, kSpsFirstInAggregate, 9000));
    for (int i = 0; i < 4; ++i) ring.Store(packet(seq++, kSlice, 9000));
  }
  for (uint16_t s = 100; s < seq; ++s) {
    SCOPED_TRACE(s);
    GstBuffer* out = nullptr;
    EXPECT_EQ(ring.Find(s, &out), ResendRing::Lookup::Found);
    if (out) gst_buffer_unref(out);
  }
}

// A viewer asks again for a packet every few tens of milliseconds while
// the resend waits in the pace's queue: one copy per round trip, not one
// per request (each takes the resend budget, on a link already losing).
TEST(ResendRing, APacketIsResentOncePerRoundTrip) {
  ensureGstInit();
  ResendRing ring;
  ring.Store(packet(7, kSps, 1000));
  ring.Store(packet(8, kSlice, 1000));
  const auto t0 = std::chrono::steady_clock::now();
  const auto rtt = std::chrono::milliseconds(200);
  struct Ask {
    uint16_t seq;
    std::chrono::milliseconds at;
    ResendRing::Lookup want;
  };
  const Ask asks[] = {
      {8, std::chrono::milliseconds(0), ResendRing::Lookup::Found},
      {8, std::chrono::milliseconds(50), ResendRing::Lookup::ResentLately},
      {7, std::chrono::milliseconds(60), ResendRing::Lookup::Found},  // each packet its own
      {8, std::chrono::milliseconds(150), ResendRing::Lookup::ResentLately},
      {8, std::chrono::milliseconds(200), ResendRing::Lookup::Found},  // that copy was lost too
      {8, std::chrono::milliseconds(250), ResendRing::Lookup::ResentLately},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.at.count());
    GstBuffer* out = nullptr;
    EXPECT_EQ(ring.Find(a.seq, &out, t0 + a.at, rtt), a.want);
    if (out) gst_buffer_unref(out);
  }
  // A packet stored anew in the slot starts over.
  for (uint16_t seq = 9; seq < 8 + ResendRing::kSize + 1; ++seq) ring.Store(packet(seq, kSlice));
  GstBuffer* out = nullptr;
  EXPECT_EQ(ring.Find(static_cast<uint16_t>(8 + ResendRing::kSize), &out, t0 + rtt, rtt),
            ResendRing::Lookup::Found);
  if (out) gst_buffer_unref(out);
}

}  // namespace
}  // namespace qel::webrtc
