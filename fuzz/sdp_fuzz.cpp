// The viewer's description as the host's WebRTC peer takes it: the first
// line of the input is the type ("answer", "offer", ...), the rest the
// description text, set as the remote description of a real webrtcbin peer
// that has made and set its offer (the state in which the viewer's answer
// arrives). The peer is made again after an accepted description, or every
// few hundred inputs, so that each input meets a peer waiting for an answer.

#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/linux/webrtc/peer_connection.h"
#include "rtc/peer.h"

using namespace qel;

// GLib and GStreamer keep allocations for the life of the process (types,
// thread data, plugin caches) that a leak check run between inputs, with
// the fast unwinder stopping at their first frame, cannot tell from leaks.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace {

struct Offering {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<H264Track> track;
  std::shared_ptr<DataChannel> ctl, file;
  int uses = 0;
};

std::unique_ptr<Offering> makeOffering() {
  auto o = std::make_unique<Offering>();
  auto pc = webrtc::NewPeerConnection({.iceServers = {}, .liveness = {}, .loopback = true});
  if (!pc) fuzz::violated("no peer connection");
  o->pc = *pc;
  auto track = o->pc->AddH264Track("video", "qel");
  auto ctl = o->pc->CreateDataChannel("ctl");
  auto file = o->pc->CreateDataChannel("file");
  if (!track || !ctl || !file) fuzz::violated("no track or channels");
  o->track = *track;
  o->ctl = *ctl;
  o->file = *file;
  auto offer = o->pc->CreateOffer();
  if (!offer || !o->pc->SetLocalDescription(*offer)) fuzz::violated("no offer");
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<Offering> peer;
  if (!peer || peer->uses >= 300) {
    if (peer) peer->pc->Close();
    peer = makeOffering();
  }
  ++peer->uses;

  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t nl = all.find('\n');
  SessionDescription d;
  d.type = std::string(all.substr(0, nl));
  d.sdp = nl == std::string_view::npos ? std::string() : std::string(all.substr(nl + 1));
  if (peer->pc->SetRemoteDescription(d)) {
    peer->pc->Close();
    peer.reset();
  }
  return 0;
}
