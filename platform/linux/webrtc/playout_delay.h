#pragma once

#include <gst/rtp/gstrtphdrext.h>

namespace qel::webrtc {

// The RTP header extension that asks the receiver to play frames out with
// no added delay (minimum 0, maximum 0), as browsers do for screen sharing.
inline constexpr const char* kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// A new writer of that extension (minimum and maximum 0) with the given id;
// the caller owns the reference.
GstRTPHeaderExtension* newPlayoutDelayExtension(guint id);

}  // namespace qel::webrtc
