/*
 * Stands in for a WebRTC stack in memory: no packet is sent, and the test plays the network and
 * the viewer. Code under test gets a connection from the factory, adds its track and channels, and
 * exchanges descriptions and candidates, which are recorded for the test to read back. The test
 * drives the other direction by opening channels, delivering messages, changing states and
 * scripting failures. Handlers are copied under the object's mutex and called after it is
 * released, on the thread that caused the event, so a handler may call back into the same object.
 */
#include "tests/support/fake_peer.h"

namespace qel::test {

// CreateOffer returns this same text every time, whatever tracks or channels were added. The names
// in the BUNDLE line have to match the two mid lines below, so change them together.
const char* const kFakeOfferSdp =
    "v=0\r\n"
    "o=- 0 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "a=mid:video0\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 goog-remb\r\n"
    "a=rtcp-fb:102 ccm fir\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:application1\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// ---- FakeDataChannel ----

ChannelState FakeDataChannel::ReadyState() const {
  std::lock_guard lock(mu_);
  return state_;
}

Result<void> FakeDataChannel::SendText(std::string_view text) {
  return SendBinaryOrText(true,
                          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<void> FakeDataChannel::SendBinary(std::span<const uint8_t> data) {
  return SendBinaryOrText(false, data);
}

Result<void> FakeDataChannel::SendBinaryOrText(bool text, std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  // The state is checked before the scripted failure, so a channel that is not open reports that
  // reason even after FailSends. Refused sends are not recorded, and accepted ones leave the
  // buffered amount alone: only SetBufferedAmount moves it.
  if (state_ != ChannelState::Open) return fail("channel " + label_ + " is not open");
  if (!failSends_.empty()) return fail(failSends_);
  sent_.push_back({text, std::vector<uint8_t>(data.begin(), data.end())});
  return ok();
}

uint64_t FakeDataChannel::BufferedAmount() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

void FakeDataChannel::SetBufferedAmountLowThreshold(uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Only stores the value; the low handler is not called from here. The next SetBufferedAmount
  // compares the old amount with the new threshold: with 150 buffered, raising the threshold from
  // 100 to 200 means a later drop to 50 reports nothing, since 150 no longer counts as above.
  threshold_ = bytes;
}

void FakeDataChannel::OnOpen(std::function<void()> f) {
  // Replaces any earlier handler. One installed after the channel has opened is not called for
  // that opening.
  std::lock_guard lock(mu_);
  onOpen_ = std::move(f);
}
void FakeDataChannel::OnClose(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(f);
}
void FakeDataChannel::OnMessage(std::function<void(bool, std::span<const uint8_t>)> f) {
  std::lock_guard lock(mu_);
  onMessage_ = std::move(f);
}
void FakeDataChannel::OnBufferedAmountLow(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onLow_ = std::move(f);
}

void FakeDataChannel::Open() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    // Opening works from Connecting alone, so a second call, or one after Close, changes nothing
    // and does not run the handler again.
    if (state_ != ChannelState::Connecting) return;
    state_ = ChannelState::Open;
    f = onOpen_;
  }
  if (f) f();
}

void FakeDataChannel::Close() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    // A channel that has not opened yet can be closed too. Repeated calls stop here, so the
    // handler runs once even when both the test and the connection's Close end the channel.
    if (state_ == ChannelState::Closed) return;
    state_ = ChannelState::Closed;
    f = onClose_;
  }
  if (f) f();
}

void FakeDataChannel::Receive(bool text, std::span<const uint8_t> data) {
  std::function<void(bool, std::span<const uint8_t>)> f;
  {
    // The channel's state is not consulted, so a test can deliver a message before Open or after
    // Close. Without a handler the message is dropped, not queued. The handler gets a view of the
    // caller's bytes and must copy what it keeps.
    std::lock_guard lock(mu_);
    f = onMessage_;
  }
  if (f) f(text, data);
}

void FakeDataChannel::ReceiveText(std::string_view text) {
  Receive(true, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void FakeDataChannel::SetBufferedAmount(uint64_t bytes) {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    // The low handler runs only on a crossing from above the threshold to at or below it. With a
    // threshold of 100, going from 150 to 100 calls it; going on from 100 to 50 does not, until
    // the amount has been above 100 again.
    bool wasAbove = buffered_ > threshold_;
    buffered_ = bytes;
    if (wasAbove && buffered_ <= threshold_) f = onLow_;
  }
  if (f) f();
}

void FakeDataChannel::FailSends(std::string why) {
  // Stays in force for every later send until called with an empty string, unlike the connection's
  // FailNext, which is used up by one call.
  std::lock_guard lock(mu_);
  failSends_ = std::move(why);
}

std::vector<FakeDataChannel::Sent> FakeDataChannel::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

uint64_t FakeDataChannel::threshold() const {
  std::lock_guard lock(mu_);
  return threshold_;
}

// ---- FakeH264Track ----

Result<void> FakeH264Track::WriteSample(std::span<const uint8_t> data,
                                        std::chrono::microseconds duration) {
  std::lock_guard lock(mu_);
  // The bytes are copied because the span belongs to the caller, who may reuse the buffer after
  // this returns.
  samples_.push_back({std::vector<uint8_t>(data.begin(), data.end()), duration});
  return ok();
}

void FakeH264Track::OnKeyFrameRequest(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onKeyFrame_ = std::move(f);
}

void FakeH264Track::RequestKeyFrame() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    f = onKeyFrame_;
  }
  if (f) f();
}

void FakeH264Track::OnLinkFeedback(std::function<void(const LinkFeedback&)> f) {
  std::lock_guard lock(mu_);
  onFeedback_ = std::move(f);
}

void FakeH264Track::SetTargetRate(int bps, int /*paceBps*/) {
  // Keeps only the latest bitrate; the pacing rate is ignored.
  std::lock_guard lock(mu_);
  target_ = bps;
}

int FakeH264Track::targetRate() const {
  std::lock_guard lock(mu_);
  return target_;
}

void FakeH264Track::Feedback(const LinkFeedback& fb) {
  std::function<void(const LinkFeedback&)> f;
  {
    std::lock_guard lock(mu_);
    f = onFeedback_;
  }
  if (f) f(fb);
}

std::vector<FakeH264Track::Sample> FakeH264Track::samples() const {
  std::lock_guard lock(mu_);
  return samples_;
}

// ---- FakePeerConnection ----

Result<void> FakePeerConnection::takeFailure(const std::string& op) {
  // Takes mu_ itself, so callers must run it before locking. A closed connection is refused first,
  // which leaves a scripted failure unused. Otherwise the failure is removed as it is reported, so
  // the next call of the same operation succeeds.
  std::lock_guard lock(mu_);
  if (state_ == PeerState::Closed) return fail("peer connection is closed");
  auto it = failNext_.find(op);
  if (it == failNext_.end()) return ok();
  // Moved out before the erase, which destroys the string the iterator refers to.
  std::string why = std::move(it->second);
  failNext_.erase(it);
  return fail(why);
}

Result<std::shared_ptr<H264Track>> FakePeerConnection::AddH264Track(const std::string&,
                                                                    const std::string&) {
  if (auto r = takeFailure("AddH264Track"); !r) return std::unexpected(r.error());
  std::lock_guard lock(mu_);
  // A connection carries one video track; a second request fails and the first track stays in
  // place.
  if (track_) return fail("the connection already has its video track");
  track_ = std::make_shared<FakeH264Track>();
  return track_;
}

Result<std::shared_ptr<DataChannel>> FakePeerConnection::CreateDataChannel(
    const std::string& label) {
  if (auto r = takeFailure("CreateDataChannel"); !r) return std::unexpected(r.error());
  auto ch = std::make_shared<FakeDataChannel>(label);
  std::lock_guard lock(mu_);
  channels_.push_back(ch);
  return ch;
}

Result<SessionDescription> FakePeerConnection::CreateOffer() {
  if (auto r = takeFailure("CreateOffer"); !r) return std::unexpected(r.error());
  return SessionDescription{"offer", kFakeOfferSdp};
}

Result<void> FakePeerConnection::SetLocalDescription(const SessionDescription& d) {
  if (auto r = takeFailure("SetLocalDescription"); !r) return r;
  std::function<void()> gathered;
  {
    std::lock_guard lock(mu_);
    local_ = d;
    gathered = onSetLocal_;
  }
  // Runs before this call returns, with the description already stored, so a handler can emit
  // candidates from inside SetLocalDescription as an early gatherer would.
  if (gathered) gathered();
  return ok();
}

void FakePeerConnection::OnSetLocalDescription(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onSetLocal_ = std::move(f);
}

Result<SessionDescription> FakePeerConnection::LocalDescription() const {
  std::lock_guard lock(mu_);
  if (!local_) return fail("no local description");
  return *local_;
}

Result<void> FakePeerConnection::SetRemoteDescription(const SessionDescription& d) {
  if (auto r = takeFailure("SetRemoteDescription"); !r) return r;
  // Only the type is checked; the SDP text is recorded unread. A description with an unknown type
  // is not recorded.
  if (d.type != "offer" && d.type != "pranswer" && d.type != "answer" && d.type != "rollback")
    return fail("unknown session description type \"" + d.type + "\"");
  std::lock_guard lock(mu_);
  remote_.push_back(d);
  return ok();
}

Result<void> FakePeerConnection::AddIceCandidate(const IceCandidate& c) {
  if (auto r = takeFailure("AddIceCandidate"); !r) return r;
  std::lock_guard lock(mu_);
  // Recorded in order of arrival, even when no remote description has been set.
  candidates_.push_back(c);
  return ok();
}

void FakePeerConnection::OnLocalCandidate(std::function<void(const IceCandidate&)> f) {
  std::lock_guard lock(mu_);
  onCandidate_ = std::move(f);
}

void FakePeerConnection::OnStateChange(std::function<void(PeerState)> f) {
  std::lock_guard lock(mu_);
  onState_ = std::move(f);
}

PeerState FakePeerConnection::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

Result<CandidatePath> FakePeerConnection::SelectedPath() {
  std::lock_guard lock(mu_);
  return path_;
}

void FakePeerConnection::Close() {
  std::vector<std::shared_ptr<FakeDataChannel>> chans;
  {
    std::lock_guard lock(mu_);
    // Counts every call, repeated ones included, so a test can tell a double close from a single
    // one.
    ++closes_;
    chans = channels_;
  }
  // The state changes before the channels close, so in the channels' close handlers the connection
  // already reads as Closed and refuses new operations.
  SetState(PeerState::Closed);
  for (auto& c : chans) c->Close();
}

void FakePeerConnection::EmitLocalCandidate(const IceCandidate& c) {
  std::function<void(const IceCandidate&)> f;
  {
    std::lock_guard lock(mu_);
    f = onCandidate_;
  }
  if (f) f(c);
}

void FakePeerConnection::SetState(PeerState s) {
  std::function<void(PeerState)> f;
  {
    std::lock_guard lock(mu_);
    // Setting the current state again is not reported. Setting Closed from a test makes operations
    // fail but, unlike Close, leaves the channels open and the close count unchanged.
    if (state_ == s) return;
    state_ = s;
    f = onState_;
  }
  if (f) f(s);
}

void FakePeerConnection::SetPath(Result<CandidatePath> p) {
  std::lock_guard lock(mu_);
  path_ = std::move(p);
}

void FakePeerConnection::FailNext(const std::string& op, std::string why) {
  std::lock_guard lock(mu_);
  // The name must be exactly the one the method passes to takeFailure, such as "CreateOffer". A
  // second call for the same name replaces the reason rather than queueing another failure.
  failNext_[op] = std::move(why);
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::channel(const std::string& label) const {
  std::lock_guard lock(mu_);
  // Labels need not be unique; with duplicates the channel created first is returned.
  for (const auto& c : channels_)
    if (c->Label() == label) return c;
  return nullptr;
}

std::shared_ptr<FakeH264Track> FakePeerConnection::track() const {
  std::lock_guard lock(mu_);
  return track_;
}

std::vector<std::string> FakePeerConnection::channelLabels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : channels_) out.push_back(c->Label());
  return out;
}

std::vector<SessionDescription> FakePeerConnection::remoteDescriptions() const {
  std::lock_guard lock(mu_);
  return remote_;
}

std::vector<IceCandidate> FakePeerConnection::candidates() const {
  std::lock_guard lock(mu_);
  return candidates_;
}

int FakePeerConnection::closeCount() const {
  std::lock_guard lock(mu_);
  return closes_;
}

// ---- FakePeerFactory ----

PeerFactory FakePeerFactory::factory() {
  // The returned function captures this object by pointer, so the fake factory must outlive every
  // copy of it.
  return [this](const PeerConfig& cfg) -> Result<std::shared_ptr<PeerConnection>> {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so configs() includes refused attempts and can be longer
    // than the list of peers.
    configs_.push_back(cfg);
    if (!failNext_.empty()) {
      std::string why = std::move(failNext_);
      // A moved-from string has no guaranteed content; clearing it makes sure that only one
      // creation fails.
      failNext_.clear();
      return std::unexpected(Error(why));
    }
    auto pc = std::make_shared<FakePeerConnection>();
    peers_.push_back(pc);
    return pc;
  };
}

void FakePeerFactory::FailNext(std::string why) {
  std::lock_guard lock(mu_);
  failNext_ = std::move(why);
}

std::vector<PeerConfig> FakePeerFactory::configs() const {
  std::lock_guard lock(mu_);
  return configs_;
}

std::shared_ptr<FakePeerConnection> FakePeerFactory::last() const {
  std::lock_guard lock(mu_);
  // Null until a connection has been made; a refused attempt leaves the previous one as the last.
  return peers_.empty() ? nullptr : peers_.back();
}

}  // namespace qel::test
