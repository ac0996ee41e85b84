#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::webrtc {

// The codec table the host offers: H.264 only, payload type 102.
inline constexpr int kH264PayloadType = 102;
inline constexpr std::string_view kH264Fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
// Large enough for the 65 540-byte messages of the file channel; webrtcbin's
// default refuses them.
inline constexpr int kMaxMessageSize = 262144;

// Rewrites webrtcbin's offer into the one the host sends: in the video
// section the H.264 fmtp line is exactly kH264Fmtp and the feedback lines
// are "goog-remb", "ccm fir", "nack", "nack pli" in that order (webrtcbin
// drops goog-remb and orders them its own way); in the application section
// a=max-message-size is kMaxMessageSize. Everything else is kept. Lines end
// in CRLF.
std::string editOffer(std::string_view sdp);

// Sets a=max-message-size in every application section (the test viewer's
// answer needs the same edit).
std::string setMaxMessageSize(std::string_view sdp, int bytes);

// The a=mid value of each media section in order ("" where it has none).
std::vector<std::string> sectionMids(std::string_view sdp);

}  // namespace qel::webrtc
