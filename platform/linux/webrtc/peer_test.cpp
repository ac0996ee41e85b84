// The webrtcbin peer against an in-process viewer on loopback.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux/webrtc/h264.h"
#include "platform/linux/webrtc/peer_connection.h"
#include "platform/linux/webrtc/reaper.h"
#include "platform/linux/webrtc/testing/h264_source.h"
#include "platform/linux/webrtc/testing/host_link.h"
#include "platform/linux/webrtc/testing/test_viewer.h"
#include "platform/linux/webrtc/testing/turn_server.h"
#include "rtc/peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/xvfb.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::Events;
using test::Feeder;
using test::makeHost;
using test::TestViewer;

struct ViewerLink : test::Link {
  std::unique_ptr<TestViewer> viewer;
};

// Connects a fresh host peer to a test viewer and waits for both channels.
ViewerLink connect(PeerConfig cfg = {.iceServers = {}, .liveness = {}, .loopback = true}) {
  ViewerLink l;
  static_cast<test::Link&>(l) = makeHost(cfg);
  auto viewer = TestViewer::Create();
  EXPECT_TRUE(viewer.has_value());
  l.viewer = std::move(*viewer);
  auto pc = l.pc;
  l.viewer->OnLocalCandidate([pc](const IceCandidate& c) { (void)pc->AddIceCandidate(c); });
  TestViewer* v = l.viewer.get();
  l.pc->OnLocalCandidate([v](const IceCandidate& c) { v->AddIceCandidate(c); });
  auto answer = l.viewer->Answer(l.offer);
  EXPECT_TRUE(answer.has_value()) << answer.error().msg;
  auto set = l.pc->SetRemoteDescription(*answer);
  EXPECT_TRUE(set.has_value()) << set.error().msg;
  EXPECT_TRUE(l.ev->WaitState(PeerState::Connected));
  EXPECT_TRUE(l.ev->WaitFor([&] { return l.ev->seen("open ctl") && l.ev->seen("open file"); }));
  EXPECT_TRUE(l.viewer->WaitChannelOpen("ctl", 5s));
  EXPECT_TRUE(l.viewer->WaitChannelOpen("file", 5s));
  return l;
}

std::vector<std::string> lines(const std::string& sdp) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find("\r\n", pos);
    if (end == std::string::npos) end = sdp.size();
    out.push_back(sdp.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

TEST(Peer, OfferCarriesExactlyTheH264CodecAndOneDataSection) {
  test::Link l = makeHost();
  auto ls = lines(l.offer.sdp);
  std::vector<std::string> media, videoAttrs, extmaps;
  bool inVideo = false;
  for (const auto& x : ls) {
    if (x.starts_with("m=")) {
      media.push_back(x);
      inVideo = x.starts_with("m=video");
    } else if (inVideo && (x.starts_with("a=rtpmap") || x.starts_with("a=rtcp-fb") ||
                           x.starts_with("a=fmtp"))) {
      videoAttrs.push_back(x);
    } else if (inVideo && x.starts_with("a=extmap")) {
      extmaps.push_back(x);
    }
  }
  ASSERT_EQ(media.size(), 2u) << l.offer.sdp;
  EXPECT_EQ(media[0], "m=video 9 UDP/TLS/RTP/SAVPF 102");
  // Bundled behind the video section, so its port may be 0 (bundle-only).
  EXPECT_TRUE(media[1].starts_with("m=application ")) << media[1];
  EXPECT_TRUE(media[1].ends_with(" UDP/DTLS/SCTP webrtc-datachannel")) << media[1];
  EXPECT_EQ(videoAttrs,
            (std::vector<std::string>{
                "a=rtpmap:102 H264/90000",
                "a=rtcp-fb:102 goog-remb",
                "a=rtcp-fb:102 ccm fir",
                "a=rtcp-fb:102 nack",
                "a=rtcp-fb:102 nack pli",
                "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
            }));
  // The one header extension: the viewer shows each frame at once.
  EXPECT_EQ(extmaps, (std::vector<std::string>{
                         "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"}));
  EXPECT_NE(l.offer.sdp.find("\r\na=max-message-size:262144\r\n"), std::string::npos);
  EXPECT_NE(l.offer.sdp.find("\r\na=msid:qel video\r\n"), std::string::npos);
  auto local = l.pc->LocalDescription();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->type, "offer");
  l.pc->Close();
}

TEST(Peer, ConnectsAndCarriesMessagesVideoAndKeyFrameRequests) {
  ViewerLink l = connect();
  auto& ev = *l.ev;
  {
    std::lock_guard lock(ev.mu);
    EXPECT_EQ(ev.states, (std::vector<PeerState>{PeerState::Connecting, PeerState::Connected}));
  }
  EXPECT_EQ(l.ctl->ReadyState(), ChannelState::Open);

  // Text and large binary messages both ways on both channels.
  std::vector<uint8_t> big(65540);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
  for (auto* dc : {l.ctl.get(), l.file.get()}) {
    std::string label = dc->Label();
    ASSERT_TRUE(dc->SendText("merhaba " + label).has_value());
    auto r = dc->SendBinary(big);
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    auto m1 = l.viewer->NextMessage(label, 5s);
    ASSERT_TRUE(m1.has_value());
    EXPECT_TRUE(m1->text);
    EXPECT_EQ(m1->str(), "merhaba " + label);
    auto m2 = l.viewer->NextMessage(label, 5s);
    ASSERT_TRUE(m2.has_value());
    EXPECT_FALSE(m2->text);
    EXPECT_EQ(m2->data, big);

    ASSERT_TRUE(l.viewer->SendText(label, "selam " + label).has_value());
    ASSERT_TRUE(l.viewer->SendBinary(label, big).has_value());
  }
  ASSERT_TRUE(ev.WaitFor([&] { return ev.messages.size() == 4; }));
  {
    // Each channel keeps its own order; the two channels are separate
    // streams with no order between them (the large "ctl" message may
    // still be arriving when the "file" text is in).
    std::lock_guard lock(ev.mu);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> ctl, file;
    for (const auto& m : ev.messages) (m.first.ends_with(" ctl") ? ctl : file).push_back(m);
    ASSERT_EQ(ctl.size(), 2u);
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(ctl[0].first, "text ctl");
    EXPECT_EQ(std::string(ctl[0].second.begin(), ctl[0].second.end()), "selam ctl");
    EXPECT_EQ(ctl[1].first, "binary ctl");
    EXPECT_EQ(ctl[1].second, big);
    EXPECT_EQ(file[0].first, "text file");
    EXPECT_EQ(file[1].first, "binary file");
    EXPECT_EQ(file[1].second, big);
  }

  // OpenH264 pictures arrive whole; the SPS differs only in the constraint
  // flag that makes the stream negotiate as 42e01f.
  auto src = test::H264Source::Create(320, 240);
  ASSERT_TRUE(src.has_value());
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 10; ++i) {
    auto au = (*src)->Next();
    ASSERT_TRUE(au.has_value());
    ASSERT_TRUE(l.track->WriteSample(*au, 33ms).has_value());
    sent.push_back(*au);
  }
  auto got = l.viewer->WaitVideo(10, 5s);
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], sent[i]) << i;
  // The IDR picture arrives behind the parameter sets the payloader repeats.
  auto first = sent[0];
  webrtc::markConstrainedBaseline(first);
  EXPECT_NE(first, sent[0]);
  ASSERT_GE(got[0].size(), first.size());
  EXPECT_TRUE(
      std::equal(first.begin(), first.end(), got[0].end() - static_cast<long>(first.size())));
  EXPECT_EQ(ev.keyFrames, 0);  // receiver reports alone ask for nothing

  l.viewer->RequestKeyFrame();
  EXPECT_TRUE(ev.WaitFor([&] { return ev.keyFrames >= 1; }, 5s));

  auto path = l.pc->SelectedPath();
  ASSERT_TRUE(path.has_value()) << path.error().msg;
  EXPECT_EQ(path->local, "host");
  EXPECT_EQ(path->relay, "");
  EXPECT_EQ(path->remote, "host");
  l.pc->Close();
}

TEST(Peer, SilentViewerGoesDisconnectedThenConnectedThenFailed) {
  ViewerLink l = connect(
      {.iceServers = {}, .liveness = {.disconnected = 600ms, .failed = 2000ms}, .loopback = true});
  auto& ev = *l.ev;
  Feeder feed(l.track);
  ASSERT_TRUE(l.viewer->WaitVideo(3, 5s).size() >= 3);

  l.viewer->SetSilent(true);
  EXPECT_TRUE(ev.WaitState(PeerState::Disconnected, 5s));
  EXPECT_EQ(l.pc->State(), PeerState::Disconnected);
  l.viewer->SetSilent(false);
  EXPECT_TRUE(ev.WaitState(PeerState::Connected, 5s));

  l.viewer->SetSilent(true);
  EXPECT_TRUE(ev.WaitState(PeerState::Failed, 8s));
  std::lock_guard lock(ev.mu);
  EXPECT_EQ(ev.states, (std::vector<PeerState>{PeerState::Connecting, PeerState::Connected,
                                               PeerState::Disconnected, PeerState::Connected,
                                               PeerState::Disconnected, PeerState::Failed}));
}

TEST(Peer, IdleViewerStaysConnected) {
  // With nothing sent there is nothing to answer: silence is no evidence.
  ViewerLink l = connect(
      {.iceServers = {}, .liveness = {.disconnected = 300ms, .failed = 1000ms}, .loopback = true});
  l.viewer->SetSilent(true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(l.pc->State(), PeerState::Connected);
}

TEST(Peer, ViewerClosingItsConnectionClosesPeerAndChannels) {
  ViewerLink l = connect();
  auto& ev = *l.ev;
  l.viewer->Close();
  EXPECT_TRUE(ev.WaitState(PeerState::Closed, 5s));
  EXPECT_TRUE(ev.WaitFor([&] { return ev.seen("close ctl") && ev.seen("close file"); }, 5s));
  EXPECT_EQ(l.ctl->ReadyState(), ChannelState::Closed);
  EXPECT_FALSE(l.ctl->SendText("x").has_value());
}

TEST(Peer, ViewerClosingTheControlChannelIsReported) {
  ViewerLink l = connect();
  auto& ev = *l.ev;
  l.viewer->CloseChannel("ctl");
  EXPECT_TRUE(ev.WaitFor([&] { return ev.seen("close ctl"); }, 5s));
  EXPECT_FALSE(ev.SeenNow("close file"));
  EXPECT_EQ(l.pc->State(), PeerState::Connected);
}

TEST(Peer, CloseReturnsAtOnceWithDataQueuedForADeadViewer) {
  ViewerLink l = connect();
  auto& ev = *l.ev;
  l.viewer->SetSilent(true);
  std::vector<uint8_t> chunk(65536, 0x5a);
  for (int i = 0; i < 200 && l.file->BufferedAmount() < (4u << 20); ++i)
    ASSERT_TRUE(l.file->SendBinary(chunk).has_value());
  EXPECT_GT(l.file->BufferedAmount(), 0u);

  test::LogCapture log;
  // A Close that waited for the teardown would wait out its 5 s deadline on
  // the dead viewer's full queue; the bound sits well below that.
  auto t0 = std::chrono::steady_clock::now();
  l.pc->Close();
  l.pc->Close();  // twice is fine
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(ev.WaitState(PeerState::Closed, 2s));
  EXPECT_TRUE(ev.WaitFor([&] { return ev.seen("close ctl") && ev.seen("close file"); }, 2s));
  EXPECT_EQ(l.pc->State(), PeerState::Closed);
  EXPECT_FALSE(l.file->SendBinary(chunk).has_value());
  EXPECT_FALSE(l.track->WriteSample(chunk, 33ms).has_value());

  // The pipeline itself stops in the background inside its deadline: it is
  // never abandoned.
  webrtc::Reaper::Instance().Drain();
  EXPECT_FALSE(log.Contains("kapanmadı"));
  std::lock_guard lock(ev.mu);
  EXPECT_EQ(std::count(ev.states.begin(), ev.states.end(), PeerState::Closed), 1);
}

TEST(Peer, LostPacketsAreResentWithoutAKeyFrame) {
  ViewerLink l = connect();
  auto& ev = *l.ev;
  // The bytes resent, as the track reports them with the viewer's feedback
  // (the RTCP thread).
  auto resent = std::make_shared<std::atomic<int64_t>>(0);
  l.track->OnLinkFeedback([resent](const LinkFeedback& f) { *resent += f.resent; });
  auto src = test::H264Source::Create(320, 240);
  ASSERT_TRUE(src.has_value());
  // A steady 30 pictures a second, two packets lost on the way in the middle.
  constexpr int kPictures = 40;
  for (int i = 0; i < kPictures; ++i) {
    if (i == 15) l.viewer->LoseVideoPackets(2);
    ASSERT_TRUE(l.track->WriteSample((*src)->Next().value(), 33ms).has_value());
    std::this_thread::sleep_for(33ms);
  }
  // Every picture arrives: the lost packets came again on NACK.
  EXPECT_EQ(l.viewer->WaitVideo(kPictures, 5s).size(), static_cast<size_t>(kPictures));
  EXPECT_EQ(ev.keyFrames, 0);
  // Once each: the lost packets as they came, less their SRTP tags, not
  // twice that.
  EXPECT_TRUE(ev.WaitFor([&] { return *resent > 0; }));
  EXPECT_GT(l.viewer->LostVideoBytes(), 0);
  EXPECT_LE(*resent, l.viewer->LostVideoBytes());
}

TEST(Peer, AKeyFrameOfOneSliceIsPacedPacketByPacket) {
  ViewerLink l = connect();
  // 200 kB at 1.6 Mbit/s: about a second, less the burst the pacer lets go
  // at once. Let go as one list of packets, it arrived within milliseconds
  // and overflowed a slow link's queue.
  l.track->SetTargetRate(1'600'000, 1'600'000);
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x65};  // one IDR slice, one NAL unit
  au.resize(200'000, 0xaa);
  const size_t packets = au.size() / 1200;  // at least, at the 1200-byte MTU
  ASSERT_TRUE(l.track->WriteSample(au, 33ms).has_value());
  auto times = l.viewer->WaitVideoPackets(packets, 10s);
  ASSERT_GE(times.size(), packets);
  EXPECT_GT(times[packets - 1] - times[0], 300ms);
}

TEST(Peer, ANewScreenSizeAndLevelKeepsTheVideoFlowing) {
  // A switch to a larger screen starts a new stream: new SPS, higher level
  // (1080p is level 4.0, above the offered 3.1, which level asymmetry allows).
  ViewerLink l = connect();
  size_t written = 0;
  // Each sample lasts until the next, as the video pipeline writes them.
  auto last = std::chrono::steady_clock::now();
  for (auto [w, h] : {std::pair{320, 240}, std::pair{1920, 1080}}) {
    auto src = test::H264Source::Create(w, h);
    ASSERT_TRUE(src.has_value());
    size_t first = written;
    for (int i = 0; i < 5; ++i) {
      auto au = (*src)->Next().value();
      auto now = std::chrono::steady_clock::now();
      auto duration = std::chrono::duration_cast<std::chrono::microseconds>(now - last);
      last = now;
      ASSERT_TRUE(l.track->WriteSample(au, duration).has_value());
      written += !au.empty();  // the encoder may skip a picture
      std::this_thread::sleep_for(33ms);
    }
    // The new stream's first picture (an IDR) must arrive; a later one may
    // be lost to a slow test viewer (repair is the NACK test's business).
    auto got = l.viewer->WaitVideo(written, 5s);
    ASSERT_GT(got.size(), first);
    EXPECT_TRUE(test::isIDR(got[first]));
  }
  // An empty sample sends nothing and is no error.
  EXPECT_TRUE(l.track->WriteSample({}, 33ms).has_value());
}

TEST(Peer, RelayedPathReportsTheTransportToTheRelay) {
  auto turn = test::TurnServer::Start();
  if (!turn) {
    // CI installs coturn: a relay that does not start there is a failure.
    if (test::inCI()) FAIL() << turn.error().msg;
    GTEST_SKIP() << turn.error().msg;
  }
  const std::string port = std::to_string((*turn)->port());
  const std::string tls = std::to_string((*turn)->tlsPort());
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::string relay;
  } cases[] = {
      {"udp", {"turn:127.0.0.1:" + port}, "udp"},
      {"tcp", {"turn:127.0.0.1:" + port + "?transport=tcp"}, "tcp"},
      {"tls", {"turns:127.0.0.1:" + tls + "?transport=tcp"}, "tls"},
      {"several transports of one server: udp wins",
       {"turns:127.0.0.1:" + tls + "?transport=tcp", "turn:127.0.0.1:" + port + "?transport=tcp",
        "turn:127.0.0.1:" + port + "?transport=udp"},
       "udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IceServer server{c.urls, test::TurnServer::kUser, test::TurnServer::kPassword};
    ViewerLink l =
        connect({.iceServers = {server}, .liveness = {}, .loopback = true, .relayOnly = true});
    auto path = l.pc->SelectedPath();
    ASSERT_TRUE(path.has_value()) << path.error().msg;
    EXPECT_EQ(path->local, "relay");
    EXPECT_EQ(path->relay, c.relay);
    EXPECT_TRUE(path->remote.has_value());
    l.pc->Close();
  }
}

TEST(Peer, RefusedServersDescriptionsAndCandidatesAreErrors) {
  auto refused = webrtc::NewPeerConnection({.iceServers = {{{"turn:127.0.0.1"}, "", ""}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().msg.find("credentials"), std::string::npos);

  test::Link l = makeHost();
  EXPECT_FALSE(l.pc->SetRemoteDescription({"bogus", l.offer.sdp}).has_value());
  EXPECT_FALSE(l.pc->SetRemoteDescription({"answer", "not sdp"}).has_value());
  EXPECT_FALSE(l.pc->AddIceCandidate(
                       {.candidate = "candidate:1 1 UDP 1 127.0.0.1 9 typ host", .sdpMid = "nope"})
                   .has_value());
  EXPECT_TRUE(l.pc->AddIceCandidate({.candidate = "", .sdpMLineIndex = 0}).has_value());
  EXPECT_FALSE(l.pc->AddH264Track("video", "qel").has_value());  // one track only
  EXPECT_EQ(l.pc->State(), PeerState::New);
  auto viewer = TestViewer::Create();
  ASSERT_TRUE(viewer.has_value());
  auto answer = (*viewer)->Answer(l.offer);
  ASSERT_TRUE(answer.has_value());
  // Answers whose media sections do not mirror the offer's are refused
  // before webrtcbin sees them: a media section where the offer has the
  // data section once ended the process.
  const std::string& sdp = answer->sdp;
  const size_t video = sdp.find("m=video"), app = sdp.find("m=application");
  ASSERT_TRUE(video != std::string::npos && app != std::string::npos && video < app);
  const std::string appLine = sdp.substr(app, sdp.find("\r\n", app) - app);
  std::string videoForData = sdp;
  videoForData.replace(app, appLine.size(), "m=video 9 UDP/TLS/RTP/SAVPF 102");
  for (const std::string& bad :
       {videoForData, sdp.substr(0, app), sdp + sdp.substr(video, app - video)}) {
    auto r = l.pc->SetRemoteDescription({"answer", bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().msg.find("media sections"), std::string::npos) << r.error().msg;
  }
  // So are answers that do not keep the offer's mids, and descriptions whose
  // bundle group is led by the data section (found by fuzzing: webrtcbin's
  // bundling asserted and ended the process).
  auto edited = [&](std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
    std::string out = sdp;
    for (auto [from, to] : edits) {
      const size_t at = out.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) out.replace(at, from.size(), to);
    }
    return out;
  };
  const std::string bundle = "a=group:BUNDLE video0 application1";
  const struct {
    std::string sdp;
    std::string_view error;
  } refusedAnswers[] = {
      {edited({{"a=mid:video0", "a=mid:swap"},
               {"a=mid:application1", "a=mid:video0"},
               {"a=mid:swap", "a=mid:application1"}}),
       "bundle group"},
      {edited({{"a=mid:video0", "a=mid:v"}, {bundle, "a=group:BUNDLE v application1"}}),
       "media sections"},
      {edited({{"a=mid:application1", "a=mid:application1\r\na=mid:other"}}), "media sections"},
      {edited({{bundle, "a=group:BUNDLE application1 video0"}}), "bundle group"},
      {edited({{bundle, "a=group:BUNDLE application1"}}), "bundle group"},
      {edited({{bundle, "a=group:BUNDLE video0\r\na=group:BUNDLE application1"}}), "bundle group"},
  };
  for (const auto& [bad, error] : refusedAnswers) {
    auto r = l.pc->SetRemoteDescription({"answer", bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().msg.find(error), std::string::npos) << r.error().msg;
  }
  // So are answers that name the session's ICE credentials twice, which
  // webrtcbin reads for a media section without its own (found by fuzzing:
  // it ended the process).
  const size_t ufrag = sdp.find("a=ice-ufrag:", app);
  ASSERT_NE(ufrag, std::string::npos);
  std::string twice = sdp;
  twice.erase(ufrag, sdp.find("\r\n", ufrag) + 2 - ufrag);
  // Out of the bundle, whose own check would refuse it first.
  const size_t group = twice.find("a=group:BUNDLE ");
  ASSERT_NE(group, std::string::npos);
  twice.replace(group, twice.find("\r\n", group) - group, "a=group:BUNDLE video0");
  const size_t firstMedia = twice.find("m=");
  for (const char* lines : {"a=ice-ufrag:abcd\r\na=ice-pwd:x\r\na=ice-pwd:y\r\n",
                            "a=ice-ufrag:abcd\r\na=ice-ufrag:efgh\r\na=ice-pwd:x\r\n"}) {
    std::string bad = twice;
    bad.insert(firstMedia, lines);
    auto r = l.pc->SetRemoteDescription({"answer", bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().msg.find("ICE credentials"), std::string::npos) << r.error().msg;
  }
  // A good answer still works after refused ones.
  EXPECT_TRUE(l.pc->SetRemoteDescription(*answer).has_value());
}

// Threads of this process whose name starts with prefix.
int threadsNamed(const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

// A closed connection gives back everything webrtcbin made for it (its own
// threads among them): a viewer that connects again and again must not grow
// the host.
TEST(Peer, ClosedPeersLeaveNoThreadsBehind) {
  enum class How { NeverConnected, Connected, ViewerLeftFirst };
  for (How how : {How::NeverConnected, How::Connected, How::ViewerLeftFirst}) {
    SCOPED_TRACE(static_cast<int>(how));
    webrtc::Reaper::Instance().Drain();
    const int before = threadsNamed("webrtcbin");
    for (int i = 0; i < 3; ++i) {
      if (how == How::NeverConnected) {
        test::Link l = makeHost();
        l.pc->Close();
        continue;
      }
      ViewerLink l = connect();
      auto src = test::H264Source::Create(320, 240);
      ASSERT_TRUE(src.has_value());
      for (int f = 0; f < 5; ++f) ASSERT_TRUE(l.track->WriteSample(*(*src)->Next(), 33ms));
      (void)l.viewer->WaitVideo(5, 5s);
      if (how == How::ViewerLeftFirst) {
        l.viewer->Close();
        EXPECT_TRUE(l.ev->WaitState(PeerState::Closed, 5s));
      }
      l.pc->Close();
    }
    webrtc::Reaper::Instance().Drain();
    // webrtcbin's threads end when the element is finalized, which may come
    // a moment after the reaper lets go of it.
    for (int t = 0; t < 100 && threadsNamed("webrtcbin") > before; ++t)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(threadsNamed("webrtcbin"), before);
  }
}

}  // namespace
}  // namespace qel
