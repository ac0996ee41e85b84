// PeerConnection on GStreamer webrtcbin.

#include "platform/linux/webrtc/peer_connection.h"

#include <optional>
#include <string_view>

#include <gst/sdp/sdp.h>

#include "platform/linux/webrtc/handles.h"
#include "platform/linux/webrtc/offer_sdp.h"

namespace qel {
namespace webrtc {
namespace {

// webrtcbin answers negotiation steps within milliseconds once it runs; this
// only guards against a pipeline that stopped answering. The first offer of
// a process also waits for its plugins to load (codecs, DTLS and SRTP), which
// took over 5 s on a loaded two-core machine, so the guard is generous.
constexpr auto kAnswerDeadline = std::chrono::seconds(20);

Result<GstWebRTCSDPType> sdpType(const std::string& t) {
  if (t == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (t == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (t == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  if (t == "rollback") return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  return std::unexpected(Error("unknown session description type \"" + t + "\""));
}

Result<GstWebRTCSessionDescription*> toNative(const SessionDescription& d) {
  auto type = sdpType(d.type);
  if (!type) return std::unexpected(type.error());
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg)
    return std::unexpected(Error("unreadable session description"));
  return gst_webrtc_session_description_new(*type, msg);
}

// The mid of a media section; nothing when it has none or names one twice.
std::optional<std::string_view> sectionMid(const GstSDPMedia* m) {
  std::optional<std::string_view> mid;
  for (guint i = 0; i < gst_sdp_media_attributes_len(m); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (g_strcmp0(a->key, "mid") != 0) continue;
    if (mid) return std::nullopt;
    mid = a->value ? a->value : "";
  }
  return mid;
}

// An answer mirrors the offer's media sections in number, order, kind and
// mid. webrtcbin pairs them by position and ends the process (an assertion
// in its direction logic) when an answer puts a media section where the
// offer has the data section, so a viewer's answer is checked here first.
Result<void> mirrorsOffer(const GstSDPMessage* offer, const GstSDPMessage* answer) {
  const guint n = gst_sdp_message_medias_len(offer);
  if (gst_sdp_message_medias_len(answer) != n)
    return fail("the answer's media sections do not match the offer's");
  for (guint i = 0; i < n; ++i) {
    const GstSDPMedia* o = gst_sdp_message_get_media(offer, i);
    const GstSDPMedia* a = gst_sdp_message_get_media(answer, i);
    const char* want = gst_sdp_media_get_media(o);
    const char* got = gst_sdp_media_get_media(a);
    if (!want || !got || std::string_view(want) != got || sectionMid(o) != sectionMid(a))
      return fail("the answer's media sections do not match the offer's");
  }
  return ok();
}

// webrtcbin carries a bundle over the RTP session of the section that leads
// its group and ends the process (an assertion) when that is the data
// section, or none, so a remote description is checked here first: one
// bundle group at most, led by an audio or video section. The group is read
// as webrtcbin reads it, its mids split at each single space.
Result<void> bundleLedByMedia(const GstSDPMessage* sdp) {
  constexpr std::string_view kBundle = "BUNDLE ";
  int groups = 0;
  for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(sdp, i);
    if (g_strcmp0(a->key, "group") != 0 || !a->value) continue;
    std::string_view group = a->value;
    if (!group.starts_with(kBundle)) continue;
    if (++groups > 1) return fail("the description has more than one bundle group");
    group.remove_prefix(kBundle.size());
    const std::string_view lead = group.substr(0, group.find(' '));
    bool media = false;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
      const GstSDPMedia* section = gst_sdp_message_get_media(sdp, m);
      const char* kind = gst_sdp_media_get_media(section);
      if (kind && (g_strcmp0(kind, "video") == 0 || g_strcmp0(kind, "audio") == 0) &&
          sectionMid(section) == lead)
        media = true;
    }
    if (!media) return fail("the description's bundle group is not led by a media section");
  }
  return ok();
}

// A media section without ICE credentials of its own takes the session
// level's, and webrtcbin ends the process (an assertion) when the session
// level names either of them twice, so a remote description is checked here
// first.
Result<void> singleSessionCredentials(const GstSDPMessage* sdp) {
  int ufrags = 0, pwds = 0;
  for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i) {
    const GstSDPAttribute* a = gst_sdp_message_get_attribute(sdp, i);
    if (g_strcmp0(a->key, "ice-ufrag") == 0) ++ufrags;
    if (g_strcmp0(a->key, "ice-pwd") == 0) ++pwds;
  }
  if (ufrags > 1 || pwds > 1) return fail("the description repeats its ICE credentials");
  return ok();
}

SessionDescription fromNative(const GstWebRTCSessionDescription* d) {
  SessionDescription out;
  out.type = gst_webrtc_sdp_type_to_string(d->type);
  gchar* text = gst_sdp_message_as_text(d->sdp);
  out.sdp = text ? text : "";
  g_free(text);
  return out;
}

class PeerHandle final : public PeerConnection {
 public:
  explicit PeerHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~PeerHandle() override { core_->Close(); }

  Result<std::shared_ptr<H264Track>> AddH264Track(const std::string& trackID,
                                                  const std::string& streamID) override {
    return addH264Track(core_, trackID, streamID);
  }

  Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label) override {
    return createDataChannel(core_, label);
  }

  Result<SessionDescription> CreateOffer() override {
    if (core_->IsClosing()) return fail("peer connection is closed");
    core_->StartPlaying();
    PromiseWait w;
    g_signal_emit_by_name(core_->webrtc, "create-offer", nullptr, w.promise());
    auto reply = w.Wait(kAnswerDeadline, "create offer");
    if (!reply) return std::unexpected(reply.error());
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(reply->get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (!offer) return fail("create offer: no offer");
    SessionDescription out = fromNative(offer);
    gst_webrtc_session_description_free(offer);
    std::string msid;
    {
      std::lock_guard lock(core_->mu);
      msid = core_->msid;
    }
    out.sdp = editOffer(out.sdp, msid);
    return out;
  }

  Result<void> SetLocalDescription(const SessionDescription& d) override {
    if (auto r = setDescription(d, false); !r) return r;
    std::lock_guard lock(core_->mu);
    core_->mids = sectionMids(d.sdp);
    return ok();
  }

  Result<SessionDescription> LocalDescription() const override {
    if (core_->IsClosing()) return fail("peer connection is closed");
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(core_->webrtc, "local-description", &d, nullptr);
    if (!d) return fail("no local description");
    SessionDescription out = fromNative(d);
    gst_webrtc_session_description_free(d);
    return out;
  }

  Result<void> SetRemoteDescription(const SessionDescription& d) override {
    auto r = setDescription(d, true);
    // The transport exists now: watch it before anything can happen to it.
    if (r) core_->Post([core = core_.get()] { core->Tick(); });
    return r;
  }

  Result<void> AddIceCandidate(const IceCandidate& c) override {
    if (core_->IsClosing()) return fail("peer connection is closed");
    if (c.candidate.empty()) return ok();  // end of the viewer's candidates
    std::optional<unsigned> mline;
    if (c.sdpMLineIndex)
      mline = *c.sdpMLineIndex;
    else if (c.sdpMid) {
      std::lock_guard lock(core_->mu);
      for (size_t i = 0; i < core_->mids.size(); ++i)
        if (core_->mids[i] == *c.sdpMid) mline = static_cast<unsigned>(i);
    }
    if (!mline) return fail("candidate for an unknown media section");
    std::string text = c.candidate;
    if (!text.starts_with("candidate:")) return fail("not an ICE candidate");
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", *mline, text.c_str());
    return ok();
  }

  void OnLocalCandidate(std::function<void(const IceCandidate&)> f) override {
    std::lock_guard lock(core_->mu);
    core_->onCandidate = std::move(f);
  }

  void OnStateChange(std::function<void(PeerState)> f) override {
    std::lock_guard lock(core_->mu);
    core_->onState = std::move(f);
  }

  PeerState State() const override {
    std::lock_guard lock(core_->mu);
    return core_->reported;
  }

  Result<CandidatePath> SelectedPath() override { return selectedPath(*core_); }

  void Close() override { core_->Close(); }

 private:
  Result<void> setDescription(const SessionDescription& d, bool remote) {
    const char* action = remote ? "set-remote-description" : "set-local-description";
    if (core_->IsClosing()) return fail("peer connection is closed");
    auto native = toNative(d);
    if (!native) return std::unexpected(native.error());
    if (remote) {
      Result<void> r = singleSessionCredentials((*native)->sdp);
      if (r) r = bundleLedByMedia((*native)->sdp);
      if (r) r = checkAnswer(*native);
      if (!r) {
        gst_webrtc_session_description_free(*native);
        return r;
      }
    }
    core_->StartPlaying();
    PromiseWait w;
    g_signal_emit_by_name(core_->webrtc, action, *native, w.promise());
    gst_webrtc_session_description_free(*native);
    auto reply = w.Wait(kAnswerDeadline, action);
    if (!reply) return std::unexpected(reply.error());
    return ok();
  }

  // A remote answer against the offer we set, when there is one.
  Result<void> checkAnswer(const GstWebRTCSessionDescription* remote) const {
    if (remote->type != GST_WEBRTC_SDP_TYPE_ANSWER && remote->type != GST_WEBRTC_SDP_TYPE_PRANSWER)
      return ok();
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(core_->webrtc, "local-description", &local, nullptr);
    if (!local) return ok();  // webrtcbin refuses an answer without an offer
    auto r = mirrorsOffer(local->sdp, remote->sdp);
    gst_webrtc_session_description_free(local);
    return r;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const PeerConfig& config) {
  auto core = std::make_shared<Core>(config);
  if (auto r = core->Build(); !r) {
    core->Close();
    return std::unexpected(r.error());
  }
  return std::make_shared<PeerHandle>(std::move(core));
}

}  // namespace webrtc
}  // namespace qel
