// The host's peer against headless Chromium on loopback.

#include <gtest/gtest.h>

#include <set>

#include "platform/linux/webrtc/testing/browser_viewer.h"
#include "platform/linux/webrtc/testing/host_link.h"
#include "tests/support/xvfb.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::BrowserViewer;

// How long a step may take on a loaded machine; each wait ends as soon as
// its condition holds.
constexpr auto kPatience = 30s;

struct BrowserLink : test::Link {
  std::unique_ptr<BrowserViewer> browser;
  std::string answer;
  std::jthread candidates;  // the page's candidates into the host
};

// Host peer and browser, connected, both channels open on both sides; the
// reason when the browser's side could not start.
Result<std::unique_ptr<BrowserLink>> connectBrowser(LivenessTimeouts liveness) {
  auto b = BrowserViewer::Start();
  if (!b) return std::unexpected(b.error());
  auto l = std::make_unique<BrowserLink>();
  static_cast<test::Link&>(*l) =
      test::makeHost({.iceServers = {}, .liveness = liveness, .loopback = true});
  l->browser = std::move(*b);
  BrowserViewer* bv = l->browser.get();
  l->pc->OnLocalCandidate([bv](const IceCandidate& c) {
    bv->Send({{"t", "candidate"},
              {"c",
               {{"candidate", c.candidate},
                {"sdpMid", c.sdpMid.value_or("")},
                {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}}}});
  });
  bv->Send({{"t", "offer"}, {"sdp", l->offer.sdp}});
  auto answer = bv->Next("answer", kPatience);
  EXPECT_TRUE(answer.has_value());
  if (!answer) return l;
  l->answer = str(*answer, "sdp");
  auto set = l->pc->SetRemoteDescription({"answer", l->answer});
  EXPECT_TRUE(set.has_value()) << set.error().msg;
  auto pc = l->pc;
  l->candidates = std::jthread([bv, pc](std::stop_token st) {
    while (!st.stop_requested()) {
      auto m = bv->Next("candidate", 100ms);
      if (!m) continue;
      json c = obj(*m, "c");
      IceCandidate ic{.candidate = str(c, "candidate")};
      if (c.contains("sdpMid") && c["sdpMid"].is_string())
        ic.sdpMid = c["sdpMid"].get<std::string>();
      if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number())
        ic.sdpMLineIndex = static_cast<uint16_t>(c["sdpMLineIndex"].get<int>());
      (void)pc->AddIceCandidate(ic);
    }
  });
  auto& ev = *l->ev;
  EXPECT_TRUE(ev.WaitState(PeerState::Connected, kPatience));
  EXPECT_TRUE(ev.WaitFor([&] { return ev.seen("open ctl") && ev.seen("open file"); }, kPatience));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(bv->Next("open", kPatience).has_value());
  return l;
}

// Only a machine without Chromium skips, and never under CI: a viewer page
// that did not load or a port that could not be taken fails the test.
#define QEL_CONNECT_BROWSER(var, liveness)                                    \
  auto var##Made = connectBrowser(liveness);                                  \
  if (!var##Made) {                                                           \
    if (test::inCI() || var##Made.error().msg != "chromium is not installed") \
      FAIL() << "the browser did not start: " << var##Made.error().msg;       \
    GTEST_SKIP() << var##Made.error().msg;                                    \
  }                                                                           \
  auto& var = *var##Made

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

TEST(Browser, ChromiumViewerGetsVideoAndMessagesAndOutlivesABlackout) {
  QEL_CONNECT_BROWSER(l, (LivenessTimeouts{.disconnected = 2s, .failed = 6s}));
  auto& ev = *l->ev;
  auto* b = l->browser.get();
  EXPECT_NE(l->answer.find("a=rtpmap:102 H264/90000"), std::string::npos) << l->answer;
  auto track = b->Next("track", kPatience);
  ASSERT_TRUE(track.has_value());
  EXPECT_EQ(dumpJSON((*track)["streams"]), R"(["qel"])");

  // Text both ways on "ctl", a 65 540-byte message both ways on "file".
  ASSERT_TRUE(l->ctl->SendText("merhaba").has_value());
  auto text = b->Next("text", kPatience);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(str(*text, "text"), "merhaba");
  ASSERT_TRUE(l->file->SendBinary(pattern(65540)).has_value());
  auto bin = b->Next("binary", kPatience);
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(num(*bin, "len"), 65540);
  EXPECT_EQ((*bin)["ok"], true);
  b->Send({{"t", "send"}, {"label", "ctl"}, {"text", "selam"}});
  b->Send({{"t", "sendPattern"}, {"label", "file"}, {"len", 65540}});
  ASSERT_TRUE(ev.WaitFor([&] { return ev.messages.size() == 2; }, kPatience));
  {
    std::lock_guard lock(ev.mu);
    EXPECT_EQ(ev.messages[0].first, "text ctl");
    EXPECT_EQ(std::string(ev.messages[0].second.begin(), ev.messages[0].second.end()), "selam");
    EXPECT_EQ(ev.messages[1].first, "binary file");
    EXPECT_EQ(ev.messages[1].second, pattern(65540));
  }

  // A stream that starts without its key frame: the browser asks for one
  // (a PLI) and decodes once it comes.
  {
    auto src = test::H264Source::Create(320, 240);
    ASSERT_TRUE(src.has_value());
    (void)(*src)->Next();  // the IDR picture, never sent
    for (int i = 0; i < 30 && ev.keyFrames == 0; ++i) {
      ASSERT_TRUE(l->track->WriteSample((*src)->Next().value(), 33ms).has_value());
      std::this_thread::sleep_for(33ms);
    }
    ASSERT_TRUE(ev.WaitFor([&] { return ev.keyFrames > 0; }, kPatience));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(l->track->WriteSample((*src)->Next(i == 0).value(), 33ms).has_value());
      std::this_thread::sleep_for(33ms);
    }
    std::optional<json> s;
    for (int i = 0; i < 30 && (!s || num(*s, "keyFrames") < 1); ++i) {
      if (i) std::this_thread::sleep_for(100ms);
      b->Send({{"t", "stats"}});
      s = b->Next("stats", kPatience);
    }
    ASSERT_TRUE(s.has_value());
    EXPECT_GE(num(*s, "pli"), 1) << dumpJSON(*s);
    EXPECT_GE(num(*s, "keyFrames"), 1) << dumpJSON(*s);
  }

  // 720p pictures are decoded and keep being decoded (the rate they reach
  // is measured by bench/datachannel_bench, not asserted here).
  // The browser's figures, asked for until pred holds or 15 s pass; the
  // last ones seen either way.
  auto statsWhen = [b](auto pred) {
    std::optional<json> s;
    const auto until = std::chrono::steady_clock::now() + 15s;
    do {
      if (s) std::this_thread::sleep_for(100ms);
      b->Send({{"t", "stats"}});
      if (auto got = b->Next("stats", kPatience)) s = got;
    } while (!(s && pred(*s)) && std::chrono::steady_clock::now() < until);
    return s;
  };
  test::Feeder feed(l->track, 1280, 720);
  auto s1 = statsWhen(
      [](const json& s) { return num(s, "width") == 1280 && num(s, "framesDecoded") > 0; });
  ASSERT_TRUE(s1);
  EXPECT_EQ(num(*s1, "width"), 1280);
  EXPECT_EQ(num(*s1, "height"), 720);
  EXPECT_GT(num(*s1, "framesDecoded"), 0) << dumpJSON(*s1);
  const double decoded = num(*s1, "framesDecoded");
  auto s2 = statsWhen([&](const json& s) { return num(s, "framesDecoded") > decoded + 10; });
  ASSERT_TRUE(s2);
  EXPECT_GT(num(*s2, "framesDecoded"), decoded + 10) << dumpJSON(*s2);

  // A frozen browser: disconnected, and connected again when it wakes.
  b->Freeze();
  EXPECT_TRUE(ev.WaitState(PeerState::Disconnected, kPatience));
  b->Thaw();
  EXPECT_TRUE(ev.WaitState(PeerState::Connected, kPatience));

  // A killed one: disconnected, then failed.
  b->Kill();
  EXPECT_TRUE(ev.WaitState(PeerState::Disconnected, kPatience));
  EXPECT_TRUE(ev.WaitState(PeerState::Failed, kPatience));
  l->candidates.request_stop();
  l->pc->Close();
}

TEST(Browser, ChromiumClosingItsConnectionClosesThePeer) {
  QEL_CONNECT_BROWSER(l, LivenessTimeouts{});
  auto& ev = *l->ev;
  l->browser->Send({{"t", "close"}});
  EXPECT_TRUE(ev.WaitState(PeerState::Closed, kPatience));
  EXPECT_TRUE(ev.WaitFor([&] { return ev.seen("close ctl") && ev.seen("close file"); }, kPatience));
  l->candidates.request_stop();
}

TEST(Browser, HostClosingEndsTheChannelsInTheBrowser) {
  QEL_CONNECT_BROWSER(l, LivenessTimeouts{});
  l->pc->Close();
  // The DTLS close_notify reaches the page: its channels close at once
  // instead of when its connectivity checks give up.
  std::set<std::string> closed;
  for (int i = 0; i < 2; ++i)
    // Well inside the half minute the page's checks would take to give up.
    if (auto m = l->browser->Next("close", 10s)) closed.insert(str(*m, "label"));
  EXPECT_EQ(closed, (std::set<std::string>{"ctl", "file"}));
  l->candidates.request_stop();
}

}  // namespace
}  // namespace qel
