#pragma once

// The WebRTC peer as the session sees it: a peer connection that offers one
// H.264 track and ordered, reliable data channels, exchanges descriptions and
// candidates, and reports its state and selected path. No library types
// appear here; the Linux implementation lives in platform/linux/webrtc (the
// program passes its factory in as a PeerFactory) and tests use
// tests/support/fake_peer.h.
//
// Threads. Every handler registered on a PeerConnection, on its DataChannels
// and on its H264Track runs on that connection's own event thread, one at a
// time and in the order the events happened. Handlers may call any operation
// of this file, including Close() and SelectedPath(), without deadlock; they
// should not block for long, since they hold up the connection's later
// events. All other operations may be called from any thread.
//
// Example:
//   auto pc = makePeer({.iceServers = servers});  // a PeerFactory
//   if (!pc) return std::unexpected(pc.error());
//   auto track = (*pc)->AddH264Track("video", "qel");
//   auto ctl = (*pc)->CreateDataChannel("ctl");
//   ctl.value()->OnOpen([] { /* event thread */ });
//   (*pc)->OnLocalCandidate([](const IceCandidate& c) { /* event thread */ });
//   auto offer = (*pc)->CreateOffer();
//   (*pc)->SetLocalDescription(*offer);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/ice_server.h"
#include "rtc/track.h"
#include "shell/error.h"

namespace qel {

// A session description: type is "offer", "pranswer", "answer" or
// "rollback"; any other text is refused by SetRemoteDescription.
struct SessionDescription {
  std::string type;
  std::string sdp;
};

// An ICE candidate in the form of the standard's initialisation dictionary.
struct IceCandidate {
  std::string candidate{};  // "candidate:..."
  std::optional<std::string> sdpMid{};
  std::optional<uint16_t> sdpMLineIndex{};
  std::optional<std::string> usernameFragment{};

  bool operator==(const IceCandidate&) const = default;
};

// The standard connection states, as a browser reports them.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
inline std::string_view peerStateName(PeerState s) {
  switch (s) {
    case PeerState::New:
      return "new";
    case PeerState::Connecting:
      return "connecting";
    case PeerState::Connected:
      return "connected";
    case PeerState::Disconnected:
      return "disconnected";
    case PeerState::Failed:
      return "failed";
    case PeerState::Closed:
      return "closed";
  }
  return "unknown";
}

enum class ChannelState { Connecting, Open, Closing, Closed };

// The selected candidate pair, for the path report.
struct CandidatePath {
  std::string local;  // "host", "srflx", "prflx", "relay" or "unknown"
  // For a relay local candidate the transport to the relay server ("udp",
  // "tcp", "tls"); empty otherwise.
  std::string relay;
  // Absent when the statistics hold no entry for the remote candidate.
  std::optional<std::string> remote;
};

// An ordered, reliable data channel of a PeerConnection.
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string Label() const = 0;
  virtual ChannelState ReadyState() const = 0;

  // Queue a message. Fails when the channel is not open or the message is
  // larger than the peer admits.
  virtual Result<void> SendText(std::string_view text) = 0;
  virtual Result<void> SendBinary(std::span<const uint8_t> data) = 0;

  // Bytes queued and not yet handed to the network.
  virtual uint64_t BufferedAmount() const = 0;
  // OnBufferedAmountLow runs when the buffered amount falls to this or below.
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;

  // Handlers; each replaces the previous one. Event thread.
  virtual void OnOpen(std::function<void()> f) = 0;
  // Runs once, when the channel closes for any reason: closed by the peer,
  // the peer connection closed by either side, or Close() of the connection.
  virtual void OnClose(std::function<void()> f) = 0;
  virtual void OnMessage(std::function<void(bool text, std::span<const uint8_t> data)> f) = 0;
  virtual void OnBufferedAmountLow(std::function<void()> f) = 0;
};

// The connection's one video track: WriteSample (from VideoTrack) sends one
// H.264 access unit and advances the RTP clock by its duration.
class H264Track : public VideoTrack {
 public:
  // The viewer asked for a key frame (a picture loss indication, a full intra
  // request, or a lost packet that can no longer be resent). Event thread.
  virtual void OnKeyFrameRequest(std::function<void()> f) = 0;
  // Each report of the viewer's about the path (its receive estimate, a
  // receiver report's loss and round trip), with what was resent since the
  // last. Event thread.
  virtual void OnLinkFeedback(std::function<void(const LinkFeedback&)> f) = 0;
};

// How quickly the connection gives up on a viewer that stopped answering.
// The viewer answers the host's traffic (video, channel data) within about a
// second while it is alive; silence only counts while the host is sending.
struct LivenessTimeouts {
  std::chrono::milliseconds disconnected{3000};
  // Consent to send expires after 30 s without answers.
  std::chrono::milliseconds failed{30000};
};

struct PeerConfig {
  std::vector<IceServer> iceServers{};
  LivenessTimeouts liveness{};
  // Offer candidates on loopback addresses too (tests run on loopback only).
  bool loopback = false;
  // Gather relay candidates only (the standard's ice transport policy
  // "relay"); the session leaves it off.
  bool relayOnly = false;
};

class PeerConnection {
 public:
  // Closes the connection (without blocking) if Close() was not called.
  virtual ~PeerConnection() = default;

  // Before CreateOffer: the one H.264 track (payload type 102, 90 kHz), and
  // the data channels, all covered by one offer.
  virtual Result<std::shared_ptr<H264Track>> AddH264Track(const std::string& trackID,
                                                          const std::string& streamID) = 0;
  virtual Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label) = 0;

  virtual Result<SessionDescription> CreateOffer() = 0;
  // Setting the local description starts candidate gathering.
  virtual Result<void> SetLocalDescription(const SessionDescription& d) = 0;
  virtual Result<SessionDescription> LocalDescription() const = 0;
  virtual Result<void> SetRemoteDescription(const SessionDescription& d) = 0;
  virtual Result<void> AddIceCandidate(const IceCandidate& c) = 0;

  // Each gathered local candidate, with the media section it belongs to.
  // The end of gathering is not reported. Event thread.
  virtual void OnLocalCandidate(std::function<void(const IceCandidate&)> f) = 0;
  // Each change of State(). Event thread.
  virtual void OnStateChange(std::function<void(PeerState)> f) = 0;
  virtual PeerState State() const = 0;

  // Statistics of the selected candidate pair. Waits for the stack for a
  // short while; an error when no pair is selected.
  virtual Result<CandidatePath> SelectedPath() = 0;

  // Closes the connection and returns at once: the state becomes "closed",
  // every open channel reports its close, and the network objects are torn
  // down in the background, abandoned with a log line if they hang.
  virtual void Close() = 0;
};

// Builds a connection in state "new". A malformed server URL, or a TURN
// server without username and credential, is an error (as in a browser);
// valid URLs the stack cannot express (a second STUN server, STUN over TLS,
// TURN over DTLS) are logged and skipped. The platform's factory in the
// program, a fake in tests.
using PeerFactory = std::function<Result<std::shared_ptr<PeerConnection>>(const PeerConfig&)>;

}  // namespace qel
