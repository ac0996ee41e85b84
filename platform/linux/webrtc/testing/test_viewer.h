#pragma once

// An in-process answering peer for tests, on webrtcbin like the host's own
// peer but built independently of it: it answers an offer, receives the
// H.264 track (depayloaded access units), takes the data channels the host
// announces, and can fall silent, ask for key frames and close like a
// viewer. Signaling is passed by the test through callbacks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtc/peer.h"

namespace qel::test {

struct ViewerMessage {
  bool text = false;
  std::vector<uint8_t> data;
  std::string str() const { return std::string(data.begin(), data.end()); }
};

class TestViewer {
 public:
  static Result<std::unique_ptr<TestViewer>> Create();
  virtual ~TestViewer() = default;

  // Each local candidate, on webrtcbin's thread (may call into the host's
  // peer directly). Set before Answer.
  virtual void OnLocalCandidate(std::function<void(const IceCandidate&)> f) = 0;
  // Sets the offer, makes and sets the answer, returns it.
  virtual Result<SessionDescription> Answer(const SessionDescription& offer) = 0;
  virtual void AddIceCandidate(const IceCandidate& c) = 0;

  // Waits until the host's channel with this label is open here.
  virtual bool WaitChannelOpen(const std::string& label, std::chrono::milliseconds timeout) = 0;
  virtual Result<void> SendText(const std::string& label, const std::string& text) = 0;
  virtual Result<void> SendBinary(const std::string& label, const std::vector<uint8_t>& data) = 0;
  // The next message received on the channel, or nothing by the timeout.
  virtual std::optional<ViewerMessage> NextMessage(const std::string& label,
                                                   std::chrono::milliseconds timeout) = 0;
  virtual void CloseChannel(const std::string& label) = 0;

  // Waits until at least n access units arrived; returns those received.
  virtual std::vector<std::vector<uint8_t>> WaitVideo(size_t n,
                                                      std::chrono::milliseconds timeout) = 0;
  // Asks the host for a key frame through RTCP (a PLI or FIR).
  virtual void RequestKeyFrame() = 0;
  // Drops the next n inbound RTP video packets, so that the viewer NACKs.
  virtual void LoseVideoPackets(int n) = 0;
  // The bytes of the packets dropped so far, as they came (SRTP).
  virtual int64_t LostVideoBytes() const = 0;
  // Waits until at least n RTP video packets arrived (the dropped ones not
  // counted); returns when each of those received arrived.
  virtual std::vector<std::chrono::steady_clock::time_point> WaitVideoPackets(
      size_t n, std::chrono::milliseconds timeout) = 0;

  // While silent nothing leaves the viewer (a frozen or unplugged viewer).
  virtual void SetSilent(bool silent) = 0;
  // Closes the viewer's peer connection.
  virtual void Close() = 0;
};

}  // namespace qel::test
