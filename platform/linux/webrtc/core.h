#pragma once

// Shared state of one webrtcbin peer connection. The public objects
// (PeerConnection, DataChannel, H264Track) are thin handles onto it. It is
// kept alive by the handles and, after Close(), by the teardown job until
// the pipeline has stopped and the event thread has delivered the last
// events.

#include <gst/webrtc/webrtc.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/webrtc/event_loop.h"
#include "platform/linux/webrtc/gst_util.h"
#include "platform/linux/webrtc/ice_urls.h"
#include "platform/linux/webrtc/liveness.h"
#include "platform/linux/webrtc/resend_ring.h"
#include "platform/linux/webrtc/rtcp_feedback.h"
#include "rtc/peer.h"

namespace qel::webrtc {

class Core;

// One data channel. The GStreamer signal handlers hold a raw pointer to it;
// Core keeps it alive as long as the channel object can emit.
struct ChannelCore {
  Core* core = nullptr;
  GstWebRTCDataChannel* dc = nullptr;  // owned reference, set once
  std::string label;

  std::mutex mu;
  std::function<void()> onOpen;                                   // guarded by mu
  std::function<void()> onClose;                                  // guarded by mu
  std::function<void(bool, std::span<const uint8_t>)> onMessage;  // guarded by mu
  std::function<void()> onLow;                                    // guarded by mu
  bool closeReported = false;                                     // guarded by mu

  // Event thread: the close handler, at most once.
  void ReportClose();
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(PeerConfig cfg);
  ~Core();

  Result<void> Build();

  // --- event thread ---
  // Works out the state from webrtcbin's, the liveness and the transport,
  // and reports a change.
  void Evaluate();
  void Tick();

  // --- any thread ---
  void Post(std::function<void()> f) { loop->Post(std::move(f)); }
  bool IsClosing() {
    std::lock_guard lock(mu);
    return closing;
  }
  void KeyFrameRequested();                   // posts the handler
  void LinkFeedbackReceived(LinkFeedback f);  // posts the handler
  void StartPlaying();
  // Close(): marks closing, reports "closed" and the channel closes, and
  // hands the pipeline to the reaper. Returns at once.
  void Close();

  // Set once by build(); the pipeline and its elements live until the
  // teardown job has set the pipeline to NULL.
  PeerConfig cfg;
  IceMapping ice;
  Liveness liveness;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::unique_ptr<EventLoop> loop;

  // Video path, made by AddH264Track.
  GstElement* videoSrc = nullptr;
  GstElement* resendSrc = nullptr;
  ResendRing ring;
  std::atomic<bool> resendCapsSet{false};
  ResendBudget resendBudget;
  SendPacer pacer;
  DeliveryMeter delivery;
  std::atomic<int64_t> resentBytes{0};  // since the last feedback reported
  std::atomic<int64_t> rttMs{0};        // the last round trip a report gave
  uint64_t videoPts = 0;                // only the video writer's thread

  std::mutex mu;
  bool closing = false;                                // guarded by mu
  bool playing = false;                                // guarded by mu
  bool hasTrack = false;                               // guarded by mu
  PeerState reported = PeerState::New;                 // guarded by mu
  bool peerClosed = false;                             // guarded by mu
  bool wasConnected = false;                           // guarded by mu
  std::chrono::steady_clock::time_point brokenAt{};    // guarded by mu; set on a pipeline error
  bool broken = false;                                 // guarded by mu
  std::vector<std::shared_ptr<ChannelCore>> channels;  // guarded by mu
  std::vector<GstElement*> sctpEncoders;               // guarded by mu; owned refs
  std::vector<GstElement*> dtlsEncoders;               // guarded by mu; owned refs
  GObject* dtls = nullptr;                             // guarded by mu; owned ref
  std::vector<std::string> mids;                       // guarded by mu; of the local description
  std::string msid;  // guarded by mu; "<stream> <track>" of the video
  std::function<void(const IceCandidate&)> onCandidate;     // guarded by mu
  std::function<void(PeerState)> onState;                   // guarded by mu
  std::function<void()> onKeyFrame;                         // guarded by mu
  std::function<void(const LinkFeedback&)> onLinkFeedback;  // guarded by mu

 private:
  void hookTransport();
  void teardown();  // reaper thread
  static void watchElement(GstElement* e, Core* core);
  static void onElementAdded(GstBin*, GstBin*, GstElement* e, gpointer self);
  static GstBusSyncReply onBus(GstBus*, GstMessage* m, gpointer self);
};

// Event thread: every channel not yet reported closed reports it.
void reportAllChannelsClosed(Core& core);

}  // namespace qel::webrtc
