/*
 * Runs a webrtcbin pipeline as the answering peer and turns its asynchronous callbacks into
 * blocking calls for a test. Create() builds the pipeline, Answer() takes the host's offer through
 * to a local answer, and webrtcbin then announces data channels and a video pad. GStreamer threads
 * store messages, access units and packet arrival times under one mutex and signal one condition
 * variable, on which the waiting methods sleep until their predicate holds or the timeout passes.
 * Pad probes at the network edge of the pipeline simulate loss and silence. Close() ends the
 * connection and releases the pipeline, so signaling calls must come before it.
 */
#include "platform/linux/webrtc/testing/test_viewer.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/webrtc/gst_util.h"
#include "platform/linux/webrtc/offer_sdp.h"

namespace qel::test {
namespace {

using webrtc::PromiseWait;
// The limit for one promise, not for a whole call: Answer() waits for three in turn, so it can
// take up to 15 s before it fails.
constexpr auto kDeadline = std::chrono::seconds(5);

// Tells video from the rest of the traffic on the shared transport. SRTP leaves the RTP header
// readable, so this works before decryption. The top two bits must be 10 (RTP version 2), which
// rules out STUN and DTLS; the mask on the second byte strips the marker bit. With payload type
// 102, a picture's last packet has 0xe6 there, and 0xe6 & 0x7f = 0x66 = 102. A buffer shorter than
// two bytes is not video.
bool isVideoRtp(GstBuffer* b) {
  uint8_t head[2];
  if (gst_buffer_extract(b, 0, head, 2) != 2) return false;
  return (head[0] & 0xc0) == 0x80 && (head[1] & 0x7f) == webrtc::kH264PayloadType;
}

class Viewer final : public TestViewer {
 public:
  // Close() comes first so that the pipeline has stopped before the channel references go. It does
  // nothing if the test has already called it.
  ~Viewer() override {
    Close();
    std::lock_guard lock(mu_);
    for (auto& [label, ch] : channels_) gst_object_unref(ch.dc);
  }

  Result<void> build() {
    webrtc::ensureGstInit();
    pipe_ = gst_pipeline_new("viewer");
    wb_ = gst_element_factory_make("webrtcbin", "viewer-webrtc");
    if (!pipe_ || !wb_) return fail("webrtcbin is not available");
    // A jitter buffer deep enough for a resent packet to still count.
    g_object_set(wb_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 1000u,
                 nullptr);
    // Given an explicit local address, the ICE agent gathers host candidates from it alone instead
    // of from every interface, which keeps the test on loopback. The property read returns a
    // reference, hence the unref.
    GstWebRTCICE* agent = nullptr;
    g_object_get(wb_, "ice-agent", &agent, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
    gst_object_unref(agent);
    // Connected before wb_ joins the pipeline, so that the elements inside webrtcbin, and those it
    // creates later for each transport, all pass through onElementAdded.
    g_signal_connect(pipe_, "deep-element-added", G_CALLBACK(onElementAdded), this);
    gst_bin_add(GST_BIN(pipe_), wb_);
    g_signal_connect(wb_, "on-ice-candidate", G_CALLBACK(onCandidate), this);
    g_signal_connect(wb_, "on-data-channel", G_CALLBACK(onDataChannel), this);
    g_signal_connect(wb_, "on-new-transceiver", G_CALLBACK(onTransceiver), this);
    g_signal_connect(wb_, "pad-added", G_CALLBACK(onPad), this);
    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return fail("viewer pipeline refused to start");
    return ok();
  }

  void OnLocalCandidate(std::function<void(const IceCandidate&)> f) override {
    std::lock_guard lock(mu_);
    onCandidate_ = std::move(f);
  }

  // Runs the steps strictly in order, each waiting for its promise: remote offer, answer creation,
  // local answer. A failed or late step returns its error and the later ones are not tried.
  Result<SessionDescription> Answer(const SessionDescription& offer) override {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(offer.sdp.c_str(), &msg) != GST_SDP_OK)
      return fail("bad offer");
    // The description takes over msg, so freeing the description frees both. The signal below does
    // not take the description, which is why it is freed here whatever the outcome.
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    {
      PromiseWait w;
      g_signal_emit_by_name(wb_, "set-remote-description", desc, w.promise());
      gst_webrtc_session_description_free(desc);
      if (auto r = w.Wait(kDeadline, "viewer remote"); !r) return std::unexpected(r.error());
    }
    PromiseWait w;
    g_signal_emit_by_name(wb_, "create-answer", nullptr, w.promise());
    auto reply = w.Wait(kDeadline, "viewer answer");
    if (!reply) return std::unexpected(reply.error());
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(reply->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                      nullptr);
    if (!answer) return fail("no answer");
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    // The message size limit is edited into the text, which is then parsed again, so that
    // webrtcbin and the host are given the same answer.
    std::string sdp = webrtc::setMaxMessageSize(text, webrtc::kMaxMessageSize);
    g_free(text);
    gst_webrtc_session_description_free(answer);

    GstSDPMessage* edited = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &edited);
    auto* local = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, edited);
    PromiseWait w2;
    g_signal_emit_by_name(wb_, "set-local-description", local, w2.promise());
    gst_webrtc_session_description_free(local);
    if (auto r = w2.Wait(kDeadline, "viewer local"); !r) return std::unexpected(r.error());
    return SessionDescription{"answer", sdp};
  }

  // A candidate without an m-line index goes to section 0. With max-bundle the sections share one
  // transport.
  void AddIceCandidate(const IceCandidate& c) override {
    g_signal_emit_by_name(wb_, "add-ice-candidate", static_cast<guint>(c.sdpMLineIndex.value_or(0)),
                          c.candidate.c_str());
  }

  // The channel need not exist yet. The wait is woken both when a channel is announced and when
  // its state changes; a channel that is already open when announced may bring no further state
  // change.
  bool WaitChannelOpen(const std::string& label, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      auto it = channels_.find(label);
      if (it == channels_.end()) return false;
      GstWebRTCDataChannelState st;
      g_object_get(it->second.dc, "ready-state", &st, nullptr);
      return st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    });
  }

  // Sends on a reference of its own, without holding mu_, so callbacks can go on storing messages
  // meanwhile. The text passes as a C string and so ends at its first NUL byte.
  Result<void> SendText(const std::string& label, const std::string& text) override {
    auto* dc = channel(label);
    if (!dc) return fail("no channel " + label);
    GError* err = nullptr;
    bool sent = gst_webrtc_data_channel_send_string_full(dc, text.c_str(), &err);
    gst_object_unref(dc);
    return sent ? ok() : failed(err);
  }

  Result<void> SendBinary(const std::string& label, const std::vector<uint8_t>& data) override {
    auto* dc = channel(label);
    if (!dc) return fail("no channel " + label);
    GError* err = nullptr;
    GBytes* b = g_bytes_new(data.data(), data.size());
    bool sent = gst_webrtc_data_channel_send_data_full(dc, b, &err);
    g_bytes_unref(b);
    gst_object_unref(dc);
    return sent ? ok() : failed(err);
  }

  std::optional<ViewerMessage> NextMessage(const std::string& label,
                                           std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // Creates an empty queue for an unknown label, so a test may wait before the channel is
    // announced. The reference stays valid while the lock is released in the wait, since inserting
    // into a std::map moves no other entry.
    auto& q = inbox_[label];
    if (!cv_.wait_for(lock, timeout, [&] { return !q.empty(); })) return std::nullopt;
    auto m = std::move(q.front());
    q.pop_front();
    return m;
  }

  void CloseChannel(const std::string& label) override {
    if (auto* dc = channel(label)) {
      gst_webrtc_data_channel_close(dc);
      gst_object_unref(dc);
    }
  }

  // Copies out everything since the start and consumes nothing, so n is a running total: after
  // WaitVideo(3), WaitVideo(5) needs only two more. On timeout the result holds fewer than n.
  std::vector<std::vector<uint8_t>> WaitVideo(size_t n,
                                              std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return video_.size() >= n; });
    return video_;
  }

  // Does nothing until onPad has set up the video sink. The event travels upstream through the
  // elements on this thread, so only the reference is taken under mu_, not the sending.
  void RequestKeyFrame() override {
    GstElement* sink = nullptr;
    {
      std::lock_guard lock(mu_);
      if (sink_) sink = GST_ELEMENT(gst_object_ref(sink_));
    }
    if (!sink) return;
    GstStructure* s =
        gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
    gst_element_send_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    gst_object_unref(sink);
  }

  // Replaces what is left of an earlier count rather than adding to it.
  void LoseVideoPackets(int n) override { toLose_ = n; }
  int64_t LostVideoBytes() const override { return lostBytes_; }

  std::vector<std::chrono::steady_clock::time_point> WaitVideoPackets(
      size_t n, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return packetTimes_.size() >= n; });
    return packetTimes_;
  }

  void SetSilent(bool silent) override { silent_ = silent; }

  void Close() override {
    GstElement* p = nullptr;
    {
      std::lock_guard lock(mu_);
      // Taking the pointer under the lock lets just one caller do the teardown; later calls find
      // null and return.
      std::swap(p, pipe_);
    }
    if (!p) return;
    // Like a browser closing its connection: end the DTLS session with a
    // close_notify before the transport goes away.
    std::vector<GstElement*> encs;
    GstWebRTCPeerConnectionState st = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(wb_, "connection-state", &st, nullptr);
    {
      std::lock_guard lock(mu_);
      encs.swap(dtlsEncoders_);
    }
    for (auto* enc : encs) {
      // Without an established connection there is no session to end, so only the reference is
      // released.
      if (st != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
        gst_object_unref(enc);
        continue;
      }
      // End of stream on its sink pads is what makes the DTLS encoder send the close_notify. While
      // the viewer is silent, onOutbound drops that too, and the host hears nothing of the close.
      GstIterator* it = gst_element_iterate_sink_pads(enc);
      GValue v = G_VALUE_INIT;
      while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        gst_pad_send_event(GST_PAD(g_value_get_object(&v)), gst_event_new_eos());
        g_value_reset(&v);
      }
      g_value_unset(&v);
      gst_iterator_free(it);
      gst_object_unref(enc);
    }
    // The close_notify leaves asynchronously; going to NULL at once could stop the transport
    // before it is out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Stopping the pipeline ends its streaming threads before the handlers that point to this
    // object are removed. The unref comes last because wb_ belongs to the pipeline and goes with
    // it.
    gst_element_set_state(p, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(wb_, this);
    g_signal_handlers_disconnect_by_data(p, this);
    gst_object_unref(p);
  }

 private:
  struct Channel {
    // An owned reference, taken in onDataChannel and released in the destructor, so the object
    // outlasts the pipeline.
    GstWebRTCDataChannel* dc;
  };

  // Takes ownership of err, which may be null when the send failed without details.
  static Result<void> failed(GError* err) {
    std::string m = err ? err->message : "send failed";
    if (err) g_error_free(err);
    return fail(m);
  }

  // Returns a new reference that the caller must unref, or null for an unknown label. Thus the
  // channel stays valid after mu_ is released.
  GstWebRTCDataChannel* channel(const std::string& label) {
    std::lock_guard lock(mu_);
    auto it = channels_.find(label);
    return it == channels_.end() ? nullptr : GST_WEBRTC_DATA_CHANNEL(gst_object_ref(it->second.dc));
  }

  // The callback is copied under the lock and called outside it, since it may run into the host's
  // peer and from there back into this viewer. Candidates that come before a callback is set are
  // dropped.
  static void onCandidate(GstElement*, guint mline, gchar* text, gpointer self) {
    auto* v = static_cast<Viewer*>(self);
    std::function<void(const IceCandidate&)> f;
    {
      std::lock_guard lock(v->mu_);
      f = v->onCandidate_;
    }
    IceCandidate c;
    c.candidate = text;
    c.sdpMLineIndex = static_cast<uint16_t>(mline);
    if (f) f(c);
  }

  // Runs as the offer creates the transceiver, before the answer is made, so that NACK is already
  // on when the answer is negotiated.
  static void onTransceiver(GstElement*, GstWebRTCRTPTransceiver* t, gpointer) {
    g_object_set(t, "do-nack", TRUE, nullptr);
  }

  // One per channel, shared by its three signal handlers. The viewer pointer is not owned.
  struct ChannelCtx {
    Viewer* v;
    std::string label;
  };

  static void onDataChannel(GstElement*, GstWebRTCDataChannel* dc, gpointer self) {
    auto* v = static_cast<Viewer*>(self);
    gchar* label = nullptr;
    g_object_get(dc, "label", &label, nullptr);
    auto* ctx = new ChannelCtx{v, label ? label : ""};
    g_free(label);
    // Only this connection carries the destroy function, so the shared context is deleted once,
    // when the channel's handlers go.
    g_signal_connect_data(
        dc, "on-message-string", G_CALLBACK(onString), ctx,
        [](gpointer p, GClosure*) { delete static_cast<ChannelCtx*>(p); }, GConnectFlags(0));
    g_signal_connect(dc, "on-message-data", G_CALLBACK(onData), ctx);
    g_signal_connect(dc, "notify::ready-state", G_CALLBACK(onReady), ctx);
    // The channel is published after its handlers are connected: once WaitChannelOpen() succeeds,
    // a reply to anything the test sends has a handler waiting for it.
    std::lock_guard lock(v->mu_);
    v->channels_[ctx->label] = Channel{GST_WEBRTC_DATA_CHANNEL(gst_object_ref(dc))};
    v->cv_.notify_all();
  }

  // Only wakes the waiters, which read the state themselves. Taking mu_ keeps the wake-up from
  // falling between a waiter's check and its sleep, where it would be lost.
  static void onReady(GObject*, GParamSpec*, gpointer p) {
    auto* ctx = static_cast<ChannelCtx*>(p);
    std::lock_guard lock(ctx->v->mu_);
    ctx->v->cv_.notify_all();
  }

  // Copies the bytes, as the caller's are valid only during the callback. An empty message (n = 0,
  // d possibly null) is queued like others, so NextMessage() returns it rather than timing out.
  static void push(ChannelCtx* ctx, bool text, const uint8_t* d, size_t n) {
    std::lock_guard lock(ctx->v->mu_);
    ctx->v->inbox_[ctx->label].push_back(ViewerMessage{text, std::vector<uint8_t>(d, d + n)});
    ctx->v->cv_.notify_all();
  }

  static void onString(GstWebRTCDataChannel*, gchar* s, gpointer p) {
    std::string_view v = s ? s : "";
    push(static_cast<ChannelCtx*>(p), true, reinterpret_cast<const uint8_t*>(v.data()), v.size());
  }

  static void onData(GstWebRTCDataChannel*, GBytes* b, gpointer p) {
    gsize n = 0;
    auto* d = b ? static_cast<const uint8_t*>(g_bytes_get_data(b, &n)) : nullptr;
    push(static_cast<ChannelCtx*>(p), false, d, n);
  }

  // Extends the pipeline when webrtcbin exposes received video. The caps make the depayloader emit
  // Annex B with one access unit per buffer, so one sample becomes one entry in video_. With sync
  // off, pictures are handed over on arrival instead of at their play time.
  static void onPad(GstElement*, GstPad* pad, gpointer self) {
    auto* v = static_cast<Viewer*>(self);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(sink, "caps", caps, "sync", FALSE, "emit-signals", TRUE, nullptr);
    gst_caps_unref(caps);
    g_signal_connect(sink, "new-sample", G_CALLBACK(onSample), v);
    gst_bin_add_many(GST_BIN(v->pipe_), depay, sink, nullptr);
    gst_element_link(depay, sink);
    // Both elements are brought to the pipeline's state before the pad is linked below; packets
    // reaching an element that is not yet running would be refused.
    gst_element_sync_state_with_parent(depay);
    gst_element_sync_state_with_parent(sink);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
    std::lock_guard lock(v->mu_);
    // Not a reference of its own: the pipeline owns the sink, and RequestKeyFrame() takes one for
    // the time it needs it.
    v->sink_ = sink;
  }

  static GstFlowReturn onSample(GstAppSink* sink, gpointer self) {
    auto* v = static_cast<Viewer*>(self);
    GstSample* s = gst_app_sink_pull_sample(sink);
    if (!s) return GST_FLOW_OK;
    // The buffer is borrowed from the sample, so its bytes are copied before the sample is
    // released. The copy is made before locking to keep mu_ held briefly.
    GstBuffer* b = gst_sample_get_buffer(s);
    std::vector<uint8_t> au(gst_buffer_get_size(b));
    gst_buffer_extract(b, 0, au.data(), au.size());
    gst_sample_unref(s);
    std::lock_guard lock(v->mu_);
    v->video_.push_back(std::move(au));
    v->cv_.notify_all();
    return GST_FLOW_OK;
  }

  // Hooks into webrtcbin's inner elements by factory name as they appear, since they are not
  // reachable through its own properties. The probes sit where packets enter and leave the
  // pipeline, so they see them still encrypted.
  static void onElementAdded(GstBin*, GstBin*, GstElement* e, gpointer self) {
    std::string name = webrtc::factoryName(e);
    if (name == "nicesink") {
      GstPad* pad = gst_element_get_static_pad(e, "sink");
      gst_pad_add_probe(pad,
                        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        onOutbound, self, nullptr);
      gst_object_unref(pad);
    } else if (name == "rtpsession") {
      // Report often and send NACKs soon, as browsers do for a received
      // video stream (GStreamer's default regular interval is 5 s).
      g_object_set(e, "rtcp-min-interval", static_cast<guint64>(200 * GST_MSECOND), nullptr);
    } else if (name == "rtpbin") {
      // Ask for lost packets again, as browsers do (after webrtcbin's own
      // handler, which turns it off without an RTX payload type), and only
      // for gaps, as browsers do too: by default the jitter buffer also
      // asks for the packet it expects next, and when the host's video
      // pauses (a stream rebuilt) it gives that packet up before it is
      // even sent and drops it on arrival, which was the start of the next
      // key picture with its parameter sets.
      g_signal_connect_after(e, "new-jitterbuffer", G_CALLBACK(onJitterBuffer), nullptr);
    } else if (name == "dtlsenc") {
      // Kept for Close(), which ends the DTLS session through these encoders.
      std::lock_guard lock(static_cast<Viewer*>(self)->mu_);
      static_cast<Viewer*>(self)->dtlsEncoders_.push_back(GST_ELEMENT(gst_object_ref(e)));
    } else if (name == "nicesrc") {
      GstPad* pad = gst_element_get_static_pad(e, "src");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onInbound, self, nullptr);
      gst_object_unref(pad);
    }
  }

  static void onJitterBuffer(GstElement*, GstElement* jb, guint, guint, gpointer) {
    g_object_set(jb, "do-retransmission", TRUE, "rtx-next-seqnum", FALSE, nullptr);
  }

  // A dropped buffer counts as delivered for the elements upstream, so the pipeline runs on while
  // silent and sends again as soon as the flag is cleared.
  static GstPadProbeReturn onOutbound(GstPad*, GstPadProbeInfo*, gpointer self) {
    return static_cast<Viewer*>(self)->silent_ ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn onInbound(GstPad*, GstPadProbeInfo* info, gpointer self) {
    auto* v = static_cast<Viewer*>(self);
    // Other traffic passes before the loss count is looked at, so DTLS or RTCP never uses it up.
    // After LoseVideoPackets(2), the next two video packets vanish and the third is timed and
    // passed on. A packet resent under the same payload type counts as video here too.
    if (!isVideoRtp(GST_PAD_PROBE_INFO_BUFFER(info))) return GST_PAD_PROBE_OK;
    if (v->toLose_ > 0) {
      --v->toLose_;
      v->lostBytes_ += static_cast<int64_t>(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
      return GST_PAD_PROBE_DROP;
    }
    {
      std::lock_guard lock(v->mu_);
      v->packetTimes_.push_back(std::chrono::steady_clock::now());
    }
    v->cv_.notify_all();
    return GST_PAD_PROBE_OK;
  }

  // Null once Close() has taken it.
  GstElement* pipe_ = nullptr;
  GstElement* wb_ = nullptr;  // owned by pipe_
  // Atomic rather than under mu_: the probes read these on streaming threads for packet after
  // packet while the test sets them.
  std::atomic<bool> silent_{false};
  std::atomic<int> toLose_{0};
  std::atomic<int64_t> lostBytes_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(const IceCandidate&)> onCandidate_;            // guarded by mu_
  std::map<std::string, Channel> channels_;                         // guarded by mu_
  std::map<std::string, std::deque<ViewerMessage>> inbox_;          // guarded by mu_
  std::vector<std::vector<uint8_t>> video_;                         // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> packetTimes_;  // guarded by mu_
  GstElement* sink_ = nullptr;                                      // guarded by mu_
  std::vector<GstElement*> dtlsEncoders_;                           // guarded by mu_; owned refs
};

}  // namespace

// The viewer is put on the heap before build(), because the signal handlers keep its address;
// afterwards only the owning pointer moves.
Result<std::unique_ptr<TestViewer>> TestViewer::Create() {
  auto v = std::make_unique<Viewer>();
  if (auto r = v->build(); !r) return std::unexpected(r.error());
  return std::unique_ptr<TestViewer>(std::move(v));
}

}  // namespace qel::test
