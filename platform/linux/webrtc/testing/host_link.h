#pragma once

// The host's side of a WebRTC test: a peer with its track and both
// channels, every event recorded. For tests only (uses GoogleTest).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/linux/webrtc/peer_connection.h"
#include "platform/linux/webrtc/testing/h264_source.h"
#include "rtc/peer.h"

namespace qel::test {

using namespace std::chrono_literals;

// Records every event of the host's peer, on the event thread.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerState> states;
  std::vector<std::string> log;  // "open ctl", "close file", ...
  std::vector<std::pair<std::string, std::vector<uint8_t>>> messages;
  std::atomic<int> keyFrames = 0;

  void Add(std::string e) {
    std::lock_guard lock(mu);
    log.push_back(std::move(e));
    cv.notify_all();
  }
  template <typename P>
  bool WaitFor(P pred, std::chrono::milliseconds t = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return pred(); });
  }
  bool WaitState(PeerState s, std::chrono::milliseconds t = 10s) {
    return WaitFor([&] { return !states.empty() && states.back() == s; }, t);
  }
  // With mu held (inside a waitFor predicate).
  bool seen(const std::string& e) { return std::find(log.begin(), log.end(), e) != log.end(); }
  bool SeenNow(const std::string& e) {
    std::lock_guard lock(mu);
    return seen(e);
  }
};

struct Link {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<H264Track> track;
  std::shared_ptr<DataChannel> ctl, file;
  std::shared_ptr<Events> ev = std::make_shared<Events>();
  SessionDescription offer;
};

inline void watchChannel(const std::shared_ptr<DataChannel>& dc,
                         const std::shared_ptr<Events>& ev) {
  std::string label = dc->Label();
  dc->OnOpen([ev, label] { ev->Add("open " + label); });
  dc->OnClose([ev, label] { ev->Add("close " + label); });
  dc->OnMessage([ev, label](bool text, std::span<const uint8_t> d) {
    std::lock_guard lock(ev->mu);
    ev->messages.emplace_back((text ? "text " : "binary ") + label,
                              std::vector<uint8_t>(d.begin(), d.end()));
    ev->cv.notify_all();
  });
}

// Host peer with track and both channels, offer made and set.
inline Link makeHost(PeerConfig cfg = {.iceServers = {}, .liveness = {}, .loopback = true}) {
  Link l;
  auto pc = webrtc::NewPeerConnection(cfg);
  EXPECT_TRUE(pc.has_value());
  l.pc = *pc;
  auto track = l.pc->AddH264Track("video", "qel");
  EXPECT_TRUE(track.has_value()) << track.error().msg;
  l.track = *track;
  l.ctl = l.pc->CreateDataChannel("ctl").value();
  l.file = l.pc->CreateDataChannel("file").value();
  auto ev = l.ev;
  watchChannel(l.ctl, ev);
  watchChannel(l.file, ev);
  l.pc->OnStateChange([ev](PeerState s) {
    std::lock_guard lock(ev->mu);
    ev->states.push_back(s);
    ev->cv.notify_all();
  });
  l.track->OnKeyFrameRequest([ev] {
    std::lock_guard lock(ev->mu);
    ++ev->keyFrames;
    ev->cv.notify_all();
  });
  auto offer = l.pc->CreateOffer();
  EXPECT_TRUE(offer.has_value()) << offer.error().msg;
  if (!offer) return l;  // the caller's next step fails on the empty offer
  l.offer = *offer;
  EXPECT_TRUE(l.pc->SetLocalDescription(l.offer).has_value());
  return l;
}

// Writes a picture every 33 ms until stopped, as the video pipeline would.
class Feeder {
 public:
  explicit Feeder(std::shared_ptr<H264Track> t, int width = 160, int height = 128)
      : th_([t, width, height](std::stop_token st) {
          auto src = H264Source::Create(width, height);
          if (!src) return;
          // A fixed pace: encoding time does not slow the picture rate.
          auto next = std::chrono::steady_clock::now();
          while (!st.stop_requested()) {
            if (auto au = (*src)->Next()) (void)t->WriteSample(*au, 33ms);
            next += 33ms;
            std::this_thread::sleep_until(next);
          }
        }) {}

 private:
  std::jthread th_;
};

}  // namespace qel::test
