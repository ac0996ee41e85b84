// A whole session in one process: the Host on its real signaling connection,
// the local signaling server, the real WebRTC peer on loopback, and a viewer
// made of a signaling client and an answering peer.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/testing/session_rig.h"
#include "platform/linux/webrtc/testing/test_viewer.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// An unset sdpMid or sdpMLineIndex is sent as an explicit null, not left out, so the object has
// the same four members for each candidate.
json candidateJSON(const IceCandidate& c) {
  json j{{"candidate", c.candidate}, {"usernameFragment", nullptr}};
  j["sdpMid"] = c.sdpMid ? json(*c.sdpMid) : json(nullptr);
  j["sdpMLineIndex"] = c.sdpMLineIndex ? json(*c.sdpMLineIndex) : json(nullptr);
  return j;
}

TEST(WholeSession, ViewerConnectsSeesVideoChatsAndIsDisconnected) {
  test::TempDir incoming;
  SessionDeps sd;
  // The callback holds a reference to `incoming`, which is declared before the rig and so is
  // removed only after the rig is gone.
  sd.incomingDir = [&incoming] { return incoming.path(); };
  test::SessionRig rig(320, 240, "kiraz42", sd);
  ASSERT_TRUE(rig.ok()) << rig.error();
  test::FakeUI& ui = rig.ui;
  Host& host = rig.host();
  std::string id = rig.WaitRegistered();
  ASSERT_FALSE(id.empty());

  test::SignalViewer sv(rig.url());
  auto sid = sv.RequestSession(id, "Ayşe", "t-1");
  ASSERT_TRUE(sid);
  auto result = sv.Authenticate(*sid, "kiraz42");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true);

  auto offerMsg = sv.Take("signal", *sid, 10s);
  ASSERT_TRUE(offerMsg);
  json offer = (*offerMsg)["data"]["sdp"];
  ASSERT_TRUE(offer.is_object());
  std::string sdp = offer["sdp"];
  EXPECT_NE(sdp.find("a=rtpmap:102 H264/90000"), std::string::npos);
  EXPECT_NE(
      sdp.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
      std::string::npos);
  EXPECT_EQ(sdp.find("m=audio"), std::string::npos);

  auto viewer = test::TestViewer::Create();
  ASSERT_TRUE(viewer) << viewer.error().msg;
  auto& tv = **viewer;
  // Set before Answer, so that a candidate found while answering already has a handler. It
  // captures `sv` and `sid` by reference; both are declared earlier and outlive the peer.
  tv.OnLocalCandidate([&](const IceCandidate& c) {
    sv.send(json{{"t", "signal"}, {"sid", *sid}, {"data", {{"candidate", candidateJSON(c)}}}});
  });
  auto answer = tv.Answer(SessionDescription{"offer", sdp});
  ASSERT_TRUE(answer) << answer.error().msg;
  sv.send(json{{"t", "signal"},
               {"sid", *sid},
               {"data", {{"sdp", {{"type", answer->type}, {"sdp", answer->sdp}}}}}});

  // The host's candidates, relayed by the server, go to the answering peer.
  std::atomic<bool> stop{false};
  // The 100ms limit on Take bounds how long the thread can miss `stop`, and so how long the join
  // at the end waits.
  std::thread pump([&] {
    while (!stop) {
      auto m = sv.Take("signal", *sid, 100ms);
      if (!m) continue;
      json c = (*m)["data"]["candidate"];
      // A signal without a candidate reads as null here and is skipped. A null sdpMid or
      // sdpMLineIndex likewise leaves the optional unset below.
      if (!c.is_object()) continue;
      IceCandidate ic{str(c, "candidate")};
      if (c["sdpMid"].is_string()) ic.sdpMid = c["sdpMid"].get<std::string>();
      if (c["sdpMLineIndex"].is_number()) ic.sdpMLineIndex = c["sdpMLineIndex"].get<uint16_t>();
      tv.AddIceCandidate(ic);
    }
  });

  ASSERT_TRUE(tv.WaitChannelOpen("ctl", 15s));
  auto hello = tv.NextMessage("ctl", 5s);
  ASSERT_TRUE(hello);
  json h = json::parse(hello->str());
  EXPECT_EQ(h["t"], "hello");
  EXPECT_EQ(h["current"], "screen:0");
  EXPECT_TRUE(ui.WaitFor("SessionStarted Ayşe"));

  auto video = tv.WaitVideo(5, 15s);
  EXPECT_GE(video.size(), 5u);

  ASSERT_TRUE(tv.SendText("ctl", R"({"t":"chat","text":"merhaba"})"));
  EXPECT_TRUE(ui.WaitFor("Chat Ayşe merhaba 0"));
  host.SendChat("selam");
  bool gotChat = false;
  // Other control messages may come before the chat, so up to five are read, waiting at most 2s
  // for each. The comparison covers the whole object: an extra member would not match.
  for (int i = 0; i < 5 && !gotChat; ++i) {
    auto m = tv.NextMessage("ctl", 2s);
    gotChat = m && json::parse(m->str()) == json{{"t", "chat"}, {"text", "selam"}};
  }
  EXPECT_TRUE(gotChat);

  // A file from the viewer, over the real "file" channel, lands in the
  // incoming folder under its safe name.
  ASSERT_TRUE(tv.WaitChannelOpen("file", 5s));
  ASSERT_TRUE(tv.SendText("file", R"({"t":"start","id":7,"name":"../not.txt","size":5})"));
  // The frame starts with the transfer's id as four bytes, highest first: 0, 0, 0, 7 is the id 7
  // of "start" and "end". The five bytes after it, "merha", make up the announced size of 5.
  ASSERT_TRUE(tv.SendBinary("file", {0, 0, 0, 7, 'm', 'e', 'r', 'h', 'a'}));
  ASSERT_TRUE(tv.SendText("file", R"({"t":"end","id":7})"));
  EXPECT_TRUE(ui.WaitFor("Transfer in 7 done", 5s));
  // Read only after the transfer is reported done. The "../" of the sent name must be gone: the
  // file is looked for directly in the incoming folder.
  EXPECT_EQ(test::slurp(incoming.path() + "/not.txt"), "merha");

  host.Disconnect();
  bool gotBye = false;
  for (int i = 0; i < 5 && !gotBye; ++i) {
    auto m = tv.NextMessage("ctl", 2s);
    gotBye = m && json::parse(m->str()) == json{{"t", "bye"}, {"reason", "host-closed"}};
  }
  EXPECT_TRUE(gotBye);
  EXPECT_TRUE(ui.WaitFor("SessionEnded host-closed"));
  stop = true;
  // The thread calls into `tv`, so it is joined before the peer is closed.
  pump.join();
  tv.Close();
}

}  // namespace
}  // namespace qel
