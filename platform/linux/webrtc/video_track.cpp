#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/linux/webrtc/h264.h"
#include "platform/linux/webrtc/handles.h"
#include "platform/linux/webrtc/offer_sdp.h"
#include "platform/linux/webrtc/playout_delay.h"

namespace qel::webrtc {
namespace {

// Streaming thread of the payloader: keep every packet for resending.
GstPadProbeReturn onPayloaded(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
  auto* core = static_cast<Core*>(self);
  if (!core->resendCapsSet.exchange(true)) {
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      gst_app_src_set_caps(GST_APP_SRC(core->resendSrc), caps);
      gst_caps_unref(caps);
    } else {
      core->resendCapsSet = false;
    }
  }
  // The source's own streaming thread: waiting here holds back only the
  // pictures behind this one (queued in the source), not the resends.
  const size_t bytes = (info->type & GST_PAD_PROBE_TYPE_BUFFER)
                           ? gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info))
                           : gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  auto count = [core](GstBuffer* b) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) return;
    core->delivery.Sent(gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_seq(&rtp),
                        gst_buffer_get_size(b));
    gst_rtp_buffer_unmap(&rtp);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    count(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) count(gst_buffer_list_get(list, i));
  }
  if (auto wait = core->pacer.Delay(bytes, std::chrono::steady_clock::now()); wait.count() > 0)
    std::this_thread::sleep_for(wait);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    core->ring.Store(gst_buffer_ref(GST_PAD_PROBE_INFO_BUFFER(info)));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i)
      core->ring.Store(gst_buffer_ref(gst_buffer_list_get(list, i)));
  }
  return GST_PAD_PROBE_OK;
}

// Streaming thread: the RTP session turns a PLI or FIR from the viewer into
// an upstream force-key-unit event that reaches the source.
GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* s = gst_event_get_structure(ev);
  if (GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_UPSTREAM && s &&
      gst_structure_has_name(s, "GstForceKeyUnit"))
    static_cast<Core*>(self)->KeyFrameRequested();
  return GST_PAD_PROBE_OK;
}

// Streaming thread of the payloader, when it meets the negotiated extmap:
// the playout-delay extension is ours to write; others are left to
// GStreamer's own.
GstRTPHeaderExtension* onRequestExtension(GstElement*, guint id, const gchar* uri, gpointer) {
  if (g_strcmp0(uri, kPlayoutDelayUri) != 0) return nullptr;
  return newPlayoutDelayExtension(id);
}

class TrackHandle final : public H264Track {
 public:
  explicit TrackHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  Result<void> WriteSample(std::span<const uint8_t> data,
                           std::chrono::microseconds duration) override {
    if (core_->IsClosing()) return fail("peer connection is closed");
    uint64_t dur = static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0)) * 1000;
    if (data.empty()) {
      // Nothing to send, but the time still passed.
      std::lock_guard lock(core_->mu);
      core_->videoPts += dur;
      return ok();
    }
    // The one copy the sample needs: the encoder reuses its output, and the
    // source queues the buffer. The SPS is marked in the copy.
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, data.size(), nullptr);
    GstMapInfo map;
    if (!buf || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
      if (buf) gst_buffer_unref(buf);
      return fail("video: no buffer for the sample");
    }
    std::memcpy(map.data, data.data(), data.size());
    markConstrainedBaseline({map.data, map.size});
    gst_buffer_unmap(buf, &map);
    {
      // The RTP time of a sample is the sum of the durations before it.
      std::lock_guard lock(core_->mu);
      GST_BUFFER_PTS(buf) = core_->videoPts;
      GST_BUFFER_DTS(buf) = core_->videoPts;
      core_->videoPts += dur;
    }
    GST_BUFFER_DURATION(buf) = dur;
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(core_->videoSrc), buf);
    if (r != GST_FLOW_OK) return fail(std::string("video: ") + gst_flow_get_name(r));
    core_->liveness.Sent(std::chrono::steady_clock::now());
    return ok();
  }

  void OnKeyFrameRequest(std::function<void()> f) override {
    std::lock_guard lock(core_->mu);
    core_->onKeyFrame = std::move(f);
  }

  void OnLinkFeedback(std::function<void(const LinkFeedback&)> f) override {
    std::lock_guard lock(core_->mu);
    core_->onLinkFeedback = std::move(f);
  }

  int64_t QueuedBytes() override {
    guint64 bytes = 0;
    g_object_get(core_->videoSrc, "current-level-bytes", &bytes, nullptr);
    return static_cast<int64_t>(bytes);
  }

  void SetTargetRate(int bps, int paceBps) override {
    core_->resendBudget.SetTarget(bps);
    core_->pacer.SetTarget(bps, paceBps);
  }

 private:
  std::shared_ptr<Core> core_;
};

GstElement* make(const char* factory, const char* name) {
  return gst_element_factory_make(factory, name);
}

}  // namespace

Result<std::shared_ptr<H264Track>> addH264Track(const std::shared_ptr<Core>& core,
                                                const std::string& trackID,
                                                const std::string& streamID) {
  {
    std::lock_guard lock(core->mu);
    if (core->closing) return fail("peer connection is closed");
    if (core->hasTrack) return fail("the connection already has its video track");
    core->hasTrack = true;
    // webrtcbin writes no a=msid of its own; the offer gets this one.
    core->msid = streamID + " " + trackID;
  }
  GstElement* src = make("appsrc", "video");
  GstElement* pay = make("rtph264pay", nullptr);
  // The payloader hands a fragmented picture over as one list of packets,
  // which the pacing probe could only hold back or let go whole: a key
  // frame of one slice left as one burst of up to hundreds of kilobytes,
  // more than a slow link's queue holds, and lost its end there. An
  // identity passes a list on packet by packet.
  GstElement* split = make("identity", nullptr);
  GstElement* funnel = make("funnel", nullptr);
  GstElement* resend = make("appsrc", "resend");
  if (!src || !pay || !split || !funnel || !resend) {
    for (auto* e : {src, pay, split, funnel, resend})
      if (e) gst_object_unref(e);
    return fail("H.264 RTP elements are not available");
  }
  GstCaps* srcCaps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", srcCaps, "max-bytes",
               static_cast<guint64>(16 << 20), nullptr);
  gst_caps_unref(srcCaps);
  g_object_set(pay, "pt", kH264PayloadType, "config-interval", -1, "mtu", 1200u, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  g_signal_connect(pay, "request-extension", G_CALLBACK(onRequestExtension), nullptr);
  g_object_set(resend, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
  // The resend source carries the payloader's own stream; its stream-start
  // and segment must not be replayed downstream when the funnel switches.
  g_object_set(funnel, "forward-sticky-events", FALSE, nullptr);

  gst_bin_add_many(GST_BIN(core->pipeline), src, pay, split, funnel, resend, nullptr);
  core->videoSrc = GST_ELEMENT(gst_object_ref(src));
  core->resendSrc = GST_ELEMENT(gst_object_ref(resend));
  if (!gst_element_link_many(src, pay, split, funnel, nullptr) || !gst_element_link(resend, funnel))
    return fail("could not link the video path");

  GstPad* sink = gst_element_request_pad_simple(core->webrtc, "sink_%u");
  if (!sink) return fail("webrtcbin refused a video pad");
  GstWebRTCRTPTransceiver* tr = nullptr;
  g_object_get(sink, "transceiver", &tr, nullptr);
  if (tr) {
    GstCaps* codec = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
        "packetization-mode=(string)1,"
        "level-asymmetry-allowed=(string)1,rtcp-fb-nack=(boolean)true,"
        "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,"
        "rtcp-fb-transport-cc=(boolean)false,"
        "extmap-5=(string)http://www.webrtc.org/experiments/rtp-hdrext/playout-delay");
    g_object_set(tr, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                 "codec-preferences", codec, nullptr);
    gst_caps_unref(codec);
    gst_object_unref(tr);
  }
  GstPad* out = gst_element_get_static_pad(funnel, "src");
  GstPadLinkReturn linked = gst_pad_link(out, sink);
  gst_object_unref(out);
  gst_object_unref(sink);
  if (linked != GST_PAD_LINK_OK) return fail("could not link the video path to webrtcbin");

  GstPad* payOut = gst_element_get_static_pad(split, "src");
  gst_pad_add_probe(payOut,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    onPayloaded, core.get(), nullptr);
  gst_object_unref(payOut);
  GstPad* srcOut = gst_element_get_static_pad(src, "src");
  gst_pad_add_probe(srcOut, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, core.get(),
                    nullptr);
  gst_object_unref(srcOut);

  for (auto* e : {src, pay, split, funnel, resend}) gst_element_sync_state_with_parent(e);
  return std::make_shared<TrackHandle>(core);
}

}  // namespace qel::webrtc
