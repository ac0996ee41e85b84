#pragma once

#include <memory>

#include "rtc/peer.h"
#include "shell/error.h"

namespace qel::webrtc {

// The WebRTC peer on GStreamer's webrtcbin, each connection with its own
// event thread. A PeerFactory (rtc/peer.h).
Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const PeerConfig& config);

}  // namespace qel::webrtc
