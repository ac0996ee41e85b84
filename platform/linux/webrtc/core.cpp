#include "platform/linux/webrtc/core.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "platform/linux/webrtc/h264.h"
#include "platform/linux/webrtc/reaper.h"
#include "shell/log.h"
#include "shell/task.h"

namespace qel::webrtc {
namespace {

// How long teardown waits for the pipeline to stop before abandoning it.
constexpr auto kStopDeadline = std::chrono::seconds(5);
constexpr auto kTick = std::chrono::milliseconds(100);
// A pipeline error is held back this long before it counts as failure: the
// viewer closing its connection raises one from sctpenc at the same moment
// as the transport reports "closed", which is the truer account.
constexpr auto kErrorGrace = std::chrono::milliseconds(400);

// Streaming thread of webrtcbin's nicesrc: anything from the viewer.
GstPadProbeReturn onInbound(GstPad*, GstPadProbeInfo*, gpointer self) {
  static_cast<Core*>(self)->liveness.Heard(std::chrono::steady_clock::now());
  return GST_PAD_PROBE_OK;
}

constexpr std::chrono::milliseconds kMinResendGap{100}, kMaxResendGap{1000};

// RTCP thread: the RTP session turns each NACKed sequence number into an
// upstream retransmission request, which webrtcbin's rtprtxsend swallows
// when no RTX payload type was negotiated. Resend the original packet.
GstPadProbeReturn onRetransmissionRequest(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(ev);
  if (!s || !gst_structure_has_name(s, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
  guint seq = 0;
  if (!gst_structure_get_uint(s, "seqnum", &seq)) return GST_PAD_PROBE_OK;
  auto* core = static_cast<Core*>(self);
  GstBuffer* buf = nullptr;
  // A packet resent less than a round trip ago may still be on its way.
  const auto again =
      std::clamp(std::chrono::milliseconds(core->rttMs.load()), kMinResendGap, kMaxResendGap);
  switch (
      core->ring.Find(static_cast<uint16_t>(seq), &buf, std::chrono::steady_clock::now(), again)) {
    case ResendRing::Lookup::Found: {
      // A viewer behind a congested link asks again for what is lost again:
      // resends take no more than their share of the rate. What is left
      // unsent is lost for good, so only a key frame repairs the picture
      // (the sender spaces them); the viewer would ask for one only after
      // seconds of asking for the packet.
      const size_t size = gst_buffer_get_size(buf);
      if (!core->resendBudget.Take(size, std::chrono::steady_clock::now())) {
        gst_buffer_unref(buf);
        core->KeyFrameRequested();
        break;
      }
      core->resentBytes += static_cast<int64_t>(size);
      gst_app_src_push_buffer(GST_APP_SRC(core->resendSrc), buf);
      break;
    }
    case ResendRing::Lookup::Gone:
      // Only a new key frame repairs the picture now.
      core->KeyFrameRequested();
      break;
    case ResendRing::Lookup::NotSentYet:
    case ResendRing::Lookup::Superseded:
    case ResendRing::Lookup::ResentLately:
      break;
  }
  return GST_PAD_PROBE_OK;
}

// RTCP thread: each compound packet from the viewer, decrypted, before the
// RTP session reads it.
constexpr int64_t kMinLossSample = 20;  // packets

void onReceivingRtcp(GObject*, GstBuffer* buf, gpointer self) {
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  std::vector<ReportBlock> blocks;
  LinkFeedback f = parseRtcpFeedback({map.data, map.size}, ntpMiddleNow(), &blocks);
  gst_buffer_unmap(buf, &map);
  if (!f.remb && !f.loss && !f.rtt) return;
  auto* core = static_cast<Core*>(self);
  if (auto d = core->delivery.Report(blocks, std::chrono::steady_clock::now())) {
    f.delivered = d->bps;
    // A report's own fraction covers the few packets since the one before
    // (the viewer reports with every retransmission request): over the
    // window it says more, and over a handful of packets nothing.
    if (d->expected >= kMinLossSample)
      f.loss = d->loss;
    else
      f.loss.reset();
  }
  f.resent = core->resentBytes.exchange(0);
  if (f.rtt) core->rttMs = f.rtt->count();
  core->LinkFeedbackReceived(f);
}

// webrtcbin's thread: the DTLS transport changed state.
void onDtlsState(GObject* dtls, GParamSpec*, gpointer self) {
  auto* core = static_cast<Core*>(self);
  GstWebRTCDTLSTransportState st = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(dtls, "state", &st, nullptr);
  {
    std::lock_guard lock(core->mu);
    if (core->closing) return;
    // Nobody here asked for it: the viewer closed its connection.
    if (st == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) core->peerClosed = true;
    if (st == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED && !core->broken) {
      core->broken = true;
      core->brokenAt = std::chrono::steady_clock::now();
    }
  }
  core->Post([core] { core->Evaluate(); });
}

// webrtcbin's thread.
void onIceCandidate(GstElement*, guint mline, gchar* text, gpointer self) {
  auto* core = static_cast<Core*>(self);
  IceCandidate c;
  c.candidate = text;
  if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
  c.sdpMLineIndex = static_cast<uint16_t>(mline);
  core->Post([core, c]() mutable {
    std::function<void(const IceCandidate&)> f;
    {
      std::lock_guard lock(core->mu);
      if (c.sdpMLineIndex && *c.sdpMLineIndex < core->mids.size())
        c.sdpMid = core->mids[*c.sdpMLineIndex];
      f = core->onCandidate;
    }
    if (f) f(c);
  });
}

// webrtcbin's thread.
void onConnectionState(GstElement*, GParamSpec*, gpointer self) {
  auto* core = static_cast<Core*>(self);
  core->Post([core] { core->Evaluate(); });
}

PeerState fromNative(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::Closed;
  }
  return PeerState::New;
}

}  // namespace

void ChannelCore::ReportClose() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu);
    if (closeReported) return;
    closeReported = true;
    f = onClose;
  }
  if (f) f();
}

void reportAllChannelsClosed(Core& core) {
  std::vector<std::shared_ptr<ChannelCore>> chans;
  {
    std::lock_guard lock(core.mu);
    chans = core.channels;
  }
  for (auto& ch : chans) ch->ReportClose();
}

Core::Core(PeerConfig c) : cfg(std::move(c)), liveness(cfg.liveness) {}

Core::~Core() {
  for (auto& ch : channels)
    if (ch->dc) gst_object_unref(ch->dc);
  for (auto* e : sctpEncoders) gst_object_unref(e);
  for (auto* e : dtlsEncoders) gst_object_unref(e);
  if (dtls) g_object_unref(dtls);
  if (pipeline) {
    // Only a pipeline that never got past build() is still here.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  for (auto* e : {webrtc, videoSrc, resendSrc})
    if (e) gst_object_unref(e);
}

Result<void> Core::Build() {
  ensureGstInit();
  ice = mapIceServers(cfg.iceServers);
  if (!ice.error.empty()) return fail(ice.error);
  for (const auto& s : ice.skipped) logf("webrtc: ICE sunucusu kullanılamıyor: %s", s.c_str());

  pipeline = gst_pipeline_new(nullptr);
  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) {
    if (webrtc) gst_object_unref(webrtc);
    return fail("webrtcbin is not available");
  }
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (cfg.relayOnly)
    g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  if (!ice.stun.empty()) g_object_set(webrtc, "stun-server", ice.stun.c_str(), nullptr);
  for (size_t i = 0; i < ice.turns.size(); ++i) {
    if (i == 0) {
      g_object_set(webrtc, "turn-server", ice.turns[i].url.c_str(), nullptr);
      continue;
    }
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", ice.turns[i].url.c_str(), &added);
    if (!added) logf("webrtc: TURN sunucusu eklenemedi (%s)", ice.turns[i].transport.c_str());
  }
  if (cfg.loopback) {
    GstWebRTCICE* agent = nullptr;
    g_object_get(webrtc, "ice-agent", &agent, nullptr);
    if (agent) {
      gboolean added = FALSE;
      g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
      gst_object_unref(agent);
    }
  }

  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(&Core::onElementAdded), this);
  gst_bin_add(GST_BIN(pipeline), webrtc);
  // Our own reference: handles may still ask webrtcbin things while the
  // reaper is taking the pipeline down.
  gst_object_ref(webrtc);
  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), this);
  g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), this);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, &Core::onBus, this, nullptr);
  gst_object_unref(bus);

  loop = std::make_unique<EventLoop>(kTick, [this] { Tick(); });

  // READY: the track and both channels are added before the first offer so
  // that one negotiation covers them all.
  if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
    return fail("webrtc pipeline refused to start");
  return ok();
}

void Core::StartPlaying() {
  {
    std::lock_guard lock(mu);
    if (playing || closing) return;
    playing = true;
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

// Whichever thread adds the element (webrtcbin's, mostly). A bin added
// whole (webrtcbin's RTX sender bin) brings its children with it, which
// may or may not get a signal of their own: each element is watched once.
void Core::onElementAdded(GstBin*, GstBin*, GstElement* e, gpointer self) {
  watchElement(e, static_cast<Core*>(self));
  if (!GST_IS_BIN(e)) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(e));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    watchElement(GST_ELEMENT(g_value_get_object(&v)), static_cast<Core*>(self));
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
}

void Core::watchElement(GstElement* e, Core* core) {
  // Watched twice, rtprtxsend's probe answered each request twice: every
  // lost packet was resent twice on a link already losing packets.
  static const GQuark kWatched = g_quark_from_static_string("qel-watched");
  if (!g_object_replace_qdata(G_OBJECT(e), kWatched, nullptr, GINT_TO_POINTER(1), nullptr, nullptr))
    return;
  std::string name = factoryName(e);
  if (name == "nicesrc") {
    GstPad* pad = gst_element_get_static_pad(e, "src");
    gst_pad_add_probe(pad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onInbound, core, nullptr);
    gst_object_unref(pad);
  } else if (name == "srtpenc") {
    // Resent packets repeat their sequence numbers with the same payload.
    // The replay window covers every packet the ring can resend: one
    // further back than the default 128 (a late request on a slow link) is
    // refused by the SRTP library as too old, and that refusal is an error
    // that ends the connection.
    g_object_set(e, "allow-repeat-tx", TRUE, "replay-window-size",
                 static_cast<guint>(2 * ResendRing::kSize), nullptr);
  } else if (name == "sctpenc") {
    std::lock_guard lock(core->mu);
    core->sctpEncoders.push_back(GST_ELEMENT(gst_object_ref(e)));
  } else if (name == "dtlsenc") {
    std::lock_guard lock(core->mu);
    core->dtlsEncoders.push_back(GST_ELEMENT(gst_object_ref(e)));
  } else if (name == "clocksync") {
    // webrtcbin holds each outgoing packet until the pipeline clock reaches
    // its timestamp. A sample's timestamp is the sum of the durations
    // before it, and the first duration counts a second before the loop
    // began, so the stream runs ahead of the clock by up to a second less
    // the time between PLAYING and the first sample: a standing queue of
    // 60-800 ms, different in every session. The pictures are sent the
    // moment they are encoded; nothing needs pacing to the clock.
    g_object_set(e, "sync", FALSE, nullptr);
  } else if (name == "rtpsession") {
    GObject* session = nullptr;
    g_object_get(e, "internal-session", &session, nullptr);
    if (session) {
      g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(onReceivingRtcp), core);
      g_object_unref(session);  // the element keeps it as long as it can emit
    }
  } else if (name == "rtprtxsend") {
    GstPad* pad = gst_element_get_static_pad(e, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onRetransmissionRequest, core,
                      nullptr);
    gst_object_unref(pad);
  }
}

// The posting element's thread.
GstBusSyncReply Core::onBus(GstBus*, GstMessage* m, gpointer self) {
  auto* core = static_cast<Core*>(self);
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(m, &err, nullptr);
    bool report = false;
    {
      std::lock_guard lock(core->mu);
      if (!core->closing && !core->broken) {
        core->broken = true;
        core->brokenAt = std::chrono::steady_clock::now();
        report = true;
      }
    }
    if (report)
      logf("webrtc: %s: %s", GST_OBJECT_NAME(GST_MESSAGE_SRC(m)), err ? err->message : "error");
    if (err) g_error_free(err);
  }
  // A message dropped here is ours to release; each one holds its source,
  // and the pipeline posts to itself, so a message kept would keep the whole
  // pipeline (and webrtcbin's threads and sockets) alive after it stops.
  gst_message_unref(m);
  return GST_BUS_DROP;
}

void Core::hookTransport() {
  {
    std::lock_guard lock(mu);
    if (dtls || closing) return;
  }
  GObject* transport = nullptr;
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    g_object_get(sctp, "transport", &transport, nullptr);
    gst_object_unref(sctp);
  }
  if (!transport) {
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceiver", 0, &t);
    if (t) {
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(t, "sender", &sender, nullptr);
      if (sender) {
        g_object_get(sender, "transport", &transport, nullptr);
        gst_object_unref(sender);
      }
      gst_object_unref(t);
    }
  }
  if (!transport) return;
  {
    std::lock_guard lock(mu);
    dtls = transport;
  }
  g_signal_connect(transport, "notify::state", G_CALLBACK(onDtlsState), this);
  // It may have changed before we listened.
  onDtlsState(transport, nullptr, this);
}

void Core::Tick() {
  hookTransport();
  Evaluate();
}

void Core::KeyFrameRequested() {
  Post([this] {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      if (closing) return;
      f = onKeyFrame;
    }
    if (f) f();
  });
}

void Core::LinkFeedbackReceived(LinkFeedback fb) {
  Post([this, fb] {
    std::function<void(const LinkFeedback&)> f;
    {
      std::lock_guard lock(mu);
      if (closing) return;
      f = onLinkFeedback;
    }
    if (f) f(fb);
  });
}

void Core::Evaluate() {
  auto now = std::chrono::steady_clock::now();
  PeerState next;
  bool needNative = false;
  {
    std::lock_guard lock(mu);
    if (reported == PeerState::Closed || reported == PeerState::Failed) return;
    needNative = !(closing || peerClosed);
  }
  GstWebRTCPeerConnectionState nativeState = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  if (needNative) g_object_get(webrtc, "connection-state", &nativeState, nullptr);
  auto verdict = liveness.Check(now);
  std::function<void(PeerState)> f;
  {
    std::lock_guard lock(mu);
    if (reported == PeerState::Closed || reported == PeerState::Failed) return;
    PeerState native = fromNative(nativeState);
    bool wasUp = reported == PeerState::Connected || reported == PeerState::Disconnected;
    if (closing || peerClosed)
      next = PeerState::Closed;
    else if (broken && now - brokenAt >= kErrorGrace)
      next = PeerState::Failed;
    else if (native != PeerState::Failed && native != PeerState::Closed &&
             (native == PeerState::Connected || wasUp)) {
      next = verdict == Liveness::Verdict::Lost     ? PeerState::Failed
             : verdict == Liveness::Verdict::Silent ? PeerState::Disconnected
                                                    : PeerState::Connected;
    } else {
      next = native;
    }
    if (next == reported) return;
    reported = next;
    if (next == PeerState::Connected) wasConnected = true;
    f = onState;
  }
  if (f) f(next);
  if (next == PeerState::Closed) reportAllChannelsClosed(*this);
}

void Core::Close() {
  {
    std::lock_guard lock(mu);
    if (closing) return;
    closing = true;
  }
  if (!loop) return;  // never built
  Post([this] { Evaluate(); });
  Reaper::Instance().Submit([self = shared_from_this()] { self->teardown(); });
}

namespace {

void sendToSinkPads(GstElement* e, GstEvent* (*make)()) {
  GstIterator* it = gst_element_iterate_sink_pads(e);
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    gst_pad_send_event(GST_PAD(g_value_get_object(&v)), make());
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
}

}  // namespace

// Reaper thread.
void Core::teardown() {
  std::vector<GstElement*> sctp, dtlsEnc;
  bool wasUp = false;
  {
    std::lock_guard lock(mu);
    sctp = sctpEncoders;
    dtlsEnc = dtlsEncoders;
    wasUp = wasConnected && !peerClosed;
  }
  if (videoSrc) gst_app_src_end_of_stream(GST_APP_SRC(videoSrc));

  // Every step that could wait on GStreamer runs on the stopper thread,
  // under the deadline.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread stopper([p = pipeline, stopped, sctp, dtlsEnc, wasUp] {
    NameThisThread("qel-rtc-stop");
    // Tell the viewer first (a DTLS close_notify), so that it sees the
    // connection end now rather than when its checks time out.
    if (wasUp) {
      for (auto* enc : dtlsEnc) sendToSinkPads(enc, gst_event_new_eos);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // sctpenc's chain function may be waiting for send-buffer space that a
    // dead viewer never frees, holding the stream lock the state change
    // needs; a flush wakes it.
    for (auto* enc : sctp) sendToSinkPads(enc, [] { return gst_event_new_flush_start(); });
    gst_element_set_state(p, GST_STATE_NULL);
    stopped->set_value();
  });
  bool ok = done.wait_for(kStopDeadline) == std::future_status::ready;
  if (ok) {
    stopper.join();
  } else {
    // The one thread the host ever abandons: a pipeline whose state change
    // hangs past the deadline cannot be waited for without hanging the
    // host's teardown with it, and cannot be interrupted. The Core (and the
    // pipeline the thread still uses) is kept alive for good below.
    stopper.detach();
    logf("webrtc: bağlantı %lld ms içinde kapanmadı, bırakıldı",
         static_cast<long long>(std::chrono::milliseconds(kStopDeadline).count()));
  }

  // The handlers bound their own waits, so the last events are delivered
  // and the event thread joined without a deadline of ours.
  loop->Join();

  // Drop the handlers: they may hold the session that holds this.
  std::vector<std::shared_ptr<ChannelCore>> chans;
  {
    std::lock_guard lock(mu);
    onCandidate = nullptr;
    onState = nullptr;
    onKeyFrame = nullptr;
    onLinkFeedback = nullptr;
    chans = channels;
  }
  for (auto& ch : chans) {
    std::lock_guard lock(ch->mu);
    ch->onOpen = nullptr;
    ch->onClose = nullptr;
    ch->onMessage = nullptr;
    ch->onLow = nullptr;
  }

  if (!ok) {
    // Something may still run with a pointer to this: keep it for good.
    new std::shared_ptr<Core>(shared_from_this());
    return;
  }
  g_signal_handlers_disconnect_by_data(webrtc, this);
  g_signal_handlers_disconnect_by_data(pipeline, this);
  for (auto& ch : chans) g_signal_handlers_disconnect_by_data(ch->dc, ch.get());
  {
    std::lock_guard lock(mu);
    if (dtls) g_signal_handlers_disconnect_by_data(dtls, this);
  }
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  pipeline = nullptr;
}

}  // namespace qel::webrtc
