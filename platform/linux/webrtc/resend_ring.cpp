#include "platform/linux/webrtc/resend_ring.h"

#include <gst/rtp/gstrtpbuffer.h>

#include "platform/linux/webrtc/h264.h"

namespace qel::webrtc {

ResendRing::~ResendRing() {
  for (auto& s : slots_)
    if (s.buf) gst_buffer_unref(s.buf);
}

void ResendRing::Store(GstBuffer* rtp) {
  GstRTPBuffer r = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(rtp, GST_MAP_READ, &r)) {
    gst_buffer_unref(rtp);
    return;
  }
  uint16_t seq = gst_rtp_buffer_get_seq(&r);
  const uint32_t ts = gst_rtp_buffer_get_timestamp(&r);
  const bool key = startsKeyFrame({static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&r)),
                                   gst_rtp_buffer_get_payload_len(&r)});
  gst_rtp_buffer_unmap(&r);
  GstBuffer* old = nullptr;
  {
    std::lock_guard lock(mu_);
    Slot& s = slots_[seq % kSize];
    old = s.buf;
    s.seq = seq;
    s.buf = rtp;
    s.resentAt.reset();
    if (newest_ < 0 || static_cast<int16_t>(seq - newest_) > 0) newest_ = seq;
    // The payloader sends the parameter sets again before each slice of a
    // key frame: only the first of its picture starts it.
    if (key && (keyStart_ < 0 || ts != keyTs_)) {
      keyStart_ = seq;
      keyTs_ = ts;
    }
  }
  if (old) gst_buffer_unref(old);
}

ResendRing::Lookup ResendRing::Find(uint16_t seq, GstBuffer** out, Time now,
                                    std::chrono::steady_clock::duration again) {
  std::lock_guard lock(mu_);
  if (newest_ < 0 || static_cast<int16_t>(seq - newest_) > 0) return Lookup::NotSentYet;
  // From before the newest key frame: the viewer starts over from that.
  // On a slow link, resends of a key frame the link could not carry would
  // otherwise keep crowding out the smaller one that replaced it.
  if (keyStart_ >= 0 && static_cast<int16_t>(seq - keyStart_) < 0) return Lookup::Superseded;
  Slot& s = slots_[seq % kSize];
  if (s.seq != seq || !s.buf) return Lookup::Gone;
  if (s.resentAt && now - *s.resentAt < again) return Lookup::ResentLately;
  s.resentAt = now;
  // A shallow copy: the memory is shared, the metadata is the packet's own.
  *out = gst_buffer_copy(s.buf);
  return Lookup::Found;
}

}  // namespace qel::webrtc
