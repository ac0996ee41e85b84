/*
 * Checks the SDP edits as pure text, with no pipeline or connection involved. Fixed descriptions
 * go through the editing functions, and the results are either compared whole, so that a stray
 * change to any line fails, or searched for the lines of interest. Feeding an edited offer back in
 * shows that repeated edits do not pile up duplicate lines.
 */
#include "platform/linux/webrtc/offer_sdp.h"

#include <gtest/gtest.h>

namespace qel::webrtc {
namespace {

// The shape of webrtcbin's own offer: its feedback order, no goog-remb, its
// fmtp order, and a data section without a message size.
constexpr const char* kNative =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "a=mid:video0\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=rtcp-fb:102 ccm fir\r\n"
    "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1\r\n"
    "a=ssrc:1 cname:x\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=bundle-only\r\n"
    "a=mid:application1\r\n"
    "a=sctp-port:5000\r\n";

TEST(OfferSdp, RewritesCodecLinesAndMessageSizeOnly) {
  const std::string want =
      "v=0\r\n"
      "o=- 1 0 IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE video0 application1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
      "a=mid:video0\r\n"
      "a=sendrecv\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=rtcp-fb:102 goog-remb\r\n"
      "a=rtcp-fb:102 ccm fir\r\n"
      "a=rtcp-fb:102 nack\r\n"
      "a=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=ssrc:1 cname:x\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=bundle-only\r\n"
      "a=mid:application1\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n";
  EXPECT_EQ(editOffer(kNative), want);
  // Editing an edited offer changes nothing.
  EXPECT_EQ(editOffer(want), want);
}

TEST(OfferSdp, AnnouncesTheVideoStreamOnce) {
  std::string once = editOffer(kNative, "qel video");
  // The msid line has to follow the mid line directly, so both are searched for as one string.
  EXPECT_NE(once.find("a=mid:video0\r\na=msid:qel video\r\n"), std::string::npos) << once;
  EXPECT_EQ(editOffer(once, "qel video"), once);
  // The search starts at the data section, so the video section's own msid line cannot match.
  EXPECT_EQ(once.find("a=msid:", once.find("m=application")), std::string::npos);
}

TEST(OfferSdp, ReplacesAnExistingMessageSizeAndReadsBareNewlines) {
  std::string in =
      "v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=max-message-size:65536\n"
      "a=sctp-port:5000\n";
  // The old size stood before a=sctp-port, but the new one comes after it: the old line is removed
  // and the insert position is taken from the port line.
  EXPECT_EQ(setMaxMessageSize(in, 1000),
            "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n"
            "a=max-message-size:1000\r\n");
}

TEST(OfferSdp, ListsTheMidOfEachSection) {
  EXPECT_EQ(sectionMids(kNative), (std::vector<std::string>{"video0", "application1"}));
  // A section without a mid still yields an entry, so the list has one empty string and is not
  // itself empty.
  EXPECT_EQ(sectionMids("v=0\r\nm=video 9 X 1\r\n"), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace qel::webrtc
