#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "shell/error.h"

namespace qel {

// What the viewer reported about the path in one RTCP packet: its receive
// estimate (REMB), and from a receiver report the share of our packets lost
// since its previous report and the round trip; any of them may be missing.
// With it, the bytes the track resent for lost packets since the last one.
struct LinkFeedback {
  std::optional<int64_t> remb{};  // bits per second
  std::optional<double> loss{};   // 0..1
  std::optional<std::chrono::milliseconds> rtt{};
  // What reached the viewer over about the last second, bits per second:
  // on a full link, what the link carries.
  std::optional<int64_t> delivered{};
  int64_t resent = 0;
};

// How fast outgoing file data may go out: the share of the link the
// picture leaves it. The transport would take the data as fast as its own
// window allows and fill the link's queue in front of the picture and the
// control messages. The link's estimate implements it; called on the file
// senders' threads.
class FileLink {
 public:
  virtual ~FileLink() = default;
  // Bits per second now; 0 for no limit. Asked before each chunk.
  virtual int64_t FileRate() = 0;
  // Bytes of file data handed to the channel.
  virtual void FileSent(int64_t bytes) = 0;
};

// Where the video pipeline writes its encoded pictures: one H.264 access unit
// (Annex B byte stream) per sample, with how long it is shown. The WebRTC
// peer's track implements it; tests use a recording fake. Called from the
// video pipeline's task only.
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual Result<void> WriteSample(std::span<const uint8_t> data,
                                   std::chrono::microseconds duration) = 0;
  // The rate the pictures aim at now, bits per second: the track bounds
  // what it resends for lost packets by it; and the rate its packets may
  // go out at (0: a few times the target). Called from the video
  // pipeline's task; a track that neither resends nor paces ignores them.
  virtual void SetTargetRate(int bps, int paceBps) {
    (void)bps;
    (void)paceBps;
  }
  // Bytes of pictures written and not yet on their way (held back by the
  // pace). Any thread.
  virtual int64_t QueuedBytes() { return 0; }
};

}  // namespace qel
