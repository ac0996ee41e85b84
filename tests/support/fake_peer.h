#pragma once

// A PeerConnection that records what the session did to it and lets a test
// play the stack's part: raise candidates, state changes, channel events and
// key-frame requests. Events run synchronously on the thread of the test
// call that raises them (the real peer uses its own event thread).

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer.h"

namespace qel::test {

class FakeDataChannel final : public DataChannel {
 public:
  explicit FakeDataChannel(std::string label) : label_(std::move(label)) {}

  struct Sent {
    bool text;
    std::vector<uint8_t> data;
    std::string str() const { return std::string(data.begin(), data.end()); }
  };

  std::string Label() const override { return label_; }
  ChannelState ReadyState() const override;
  Result<void> SendText(std::string_view text) override;
  Result<void> SendBinary(std::span<const uint8_t> data) override;
  uint64_t BufferedAmount() const override;
  void SetBufferedAmountLowThreshold(uint64_t bytes) override;
  void OnOpen(std::function<void()> f) override;
  void OnClose(std::function<void()> f) override;
  void OnMessage(std::function<void(bool, std::span<const uint8_t>)> f) override;
  void OnBufferedAmountLow(std::function<void()> f) override;

  // --- the stack's side ---
  void Open();
  void Close();  // runs the close handler once
  void Receive(bool text, std::span<const uint8_t> data);
  void ReceiveText(std::string_view text);
  // Sets the buffered amount; at or below the threshold (after having been
  // above it) the low handler runs, as the stack would report it.
  void SetBufferedAmount(uint64_t bytes);
  // The next sends fail with this text (empty: succeed again).
  void FailSends(std::string why);

  // --- what happened ---
  std::vector<Sent> sent() const;
  uint64_t threshold() const;

 private:
  Result<void> SendBinaryOrText(bool text, std::span<const uint8_t> data);
  const std::string label_;
  mutable std::mutex mu_;
  ChannelState state_ = ChannelState::Connecting;                  // guarded by mu_
  std::vector<Sent> sent_;                                         // guarded by mu_
  uint64_t buffered_ = 0;                                          // guarded by mu_
  uint64_t threshold_ = 0;                                         // guarded by mu_
  std::string failSends_;                                          // guarded by mu_
  std::function<void()> onOpen_, onClose_, onLow_;                 // guarded by mu_
  std::function<void(bool, std::span<const uint8_t>)> onMessage_;  // guarded by mu_
};

class FakeH264Track final : public H264Track {
 public:
  struct Sample {
    std::vector<uint8_t> data;
    std::chrono::microseconds duration;
  };
  Result<void> WriteSample(std::span<const uint8_t> data,
                           std::chrono::microseconds duration) override;
  void OnKeyFrameRequest(std::function<void()> f) override;
  void OnLinkFeedback(std::function<void(const LinkFeedback&)> f) override;
  void SetTargetRate(int bps, int paceBps) override;

  void RequestKeyFrame();                // as a PLI/FIR from the viewer would
  void Feedback(const LinkFeedback& f);  // as the viewer's RTCP would
  int targetRate() const;
  std::vector<Sample> samples() const;

 private:
  mutable std::mutex mu_;
  std::vector<Sample> samples_;                          // guarded by mu_
  std::function<void()> onKeyFrame_;                     // guarded by mu_
  std::function<void(const LinkFeedback&)> onFeedback_;  // guarded by mu_
  int target_ = 0;                                       // guarded by mu_
};

class FakePeerConnection final : public PeerConnection {
 public:
  Result<std::shared_ptr<H264Track>> AddH264Track(const std::string& trackID,
                                                  const std::string& streamID) override;
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label) override;
  Result<SessionDescription> CreateOffer() override;
  Result<void> SetLocalDescription(const SessionDescription& d) override;
  Result<SessionDescription> LocalDescription() const override;
  Result<void> SetRemoteDescription(const SessionDescription& d) override;
  Result<void> AddIceCandidate(const IceCandidate& c) override;
  void OnLocalCandidate(std::function<void(const IceCandidate&)> f) override;
  void OnStateChange(std::function<void(PeerState)> f) override;
  PeerState State() const override;
  Result<CandidatePath> SelectedPath() override;
  void Close() override;  // state "closed", channels closed, as the real one

  // --- the stack's side ---
  void EmitLocalCandidate(const IceCandidate& c);
  // Runs inside SetLocalDescription, as early gathering would (for example
  // to emit a candidate before the caller has sent its offer).
  void OnSetLocalDescription(std::function<void()> f);
  void SetState(PeerState s);  // runs the handler on a change
  void SetPath(Result<CandidatePath> p);
  // The named operation fails once with this text: "AddH264Track",
  // "CreateDataChannel", "CreateOffer", "SetLocalDescription",
  // "SetRemoteDescription", "AddIceCandidate".
  void FailNext(const std::string& op, std::string why);

  // --- what happened ---
  std::shared_ptr<FakeDataChannel> channel(const std::string& label) const;
  std::shared_ptr<FakeH264Track> track() const;
  std::vector<std::string> channelLabels() const;              // in creation order
  std::vector<SessionDescription> remoteDescriptions() const;  // accepted ones
  std::vector<IceCandidate> candidates() const;                // accepted ones
  int closeCount() const;

 private:
  Result<void> takeFailure(const std::string& op);

  mutable std::mutex mu_;
  std::map<std::string, std::string> failNext_;             // guarded by mu_
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;  // guarded by mu_
  std::shared_ptr<FakeH264Track> track_;                    // guarded by mu_
  std::optional<SessionDescription> local_;                 // guarded by mu_
  std::vector<SessionDescription> remote_;                  // guarded by mu_
  std::vector<IceCandidate> candidates_;                    // guarded by mu_
  PeerState state_ = PeerState::New;                        // guarded by mu_
  Result<CandidatePath> path_ =
      std::unexpected(Error("no selected candidate pair"));  // guarded by mu_
  int closes_ = 0;                                           // guarded by mu_
  std::function<void(const IceCandidate&)> onCandidate_;     // guarded by mu_
  std::function<void(PeerState)> onState_;                   // guarded by mu_
  std::function<void()> onSetLocal_;                         // guarded by mu_
};

// A PeerFactory that hands out FakePeerConnections and remembers them.
class FakePeerFactory {
 public:
  PeerFactory factory();
  // The next call fails with this text.
  void FailNext(std::string why);
  std::vector<PeerConfig> configs() const;
  std::shared_ptr<FakePeerConnection> last() const;  // nullptr before the first

 private:
  mutable std::mutex mu_;
  std::vector<PeerConfig> configs_;                         // guarded by mu_
  std::vector<std::shared_ptr<FakePeerConnection>> peers_;  // guarded by mu_
  std::string failNext_;                                    // guarded by mu_
};

// The offer the fake makes: the real codec and channel lines, no network.
extern const char* const kFakeOfferSdp;

}  // namespace qel::test
