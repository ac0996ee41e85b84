/*
 * Plays the viewer's side of a session so that a test can start from an open control channel. The
 * constructor does the whole handshake in order, blocking at each step, and a background thread
 * then feeds the host's candidates to the peer while the peer's own go out through a callback.
 * Tests check ok() first, then talk over the channel or use the peer directly.
 */
#pragma once

// A viewer connected to a SessionRig's host through the local signaling
// server: the session asked for and authenticated, the host's offer
// answered, and candidates relayed both ways until the viewer goes.
//
//   test::ConnectedViewer v(rig, id, "kiraz42");
//   ASSERT_TRUE(v.ok()) << v.error();
//   json hello = v.NextCtl("hello");

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/testing/session_rig.h"
#include "platform/linux/webrtc/testing/test_viewer.h"

namespace qel::test {

class ConnectedViewer {
 public:
  // A failed step leaves its reason in error_ and returns early with ok_ still false; the object
  // can be destroyed from any of these points.
  ConnectedViewer(SessionRig& rig, const std::string& id, const std::string& password)
      : sv_(rig.url()) {
    using namespace std::chrono_literals;
    auto sid = sv_.RequestSession(id, "Ayşe", "t-1");
    if (!sid) {
      error_ = "no session";
      return;
    }
    sid_ = *sid;
    auto result = sv_.Authenticate(sid_, password);
    if (!result || (*result)["ok"] != true) {
      error_ = "not authenticated";
      return;
    }
    auto offer = sv_.Take("signal", sid_, 10s);
    if (!offer) {
      error_ = "no offer";
      return;
    }
    auto viewer = TestViewer::Create();
    if (!viewer) {
      error_ = viewer.error().msg;
      return;
    }
    tv_ = std::move(*viewer);
    tv_->OnLocalCandidate([this](const IceCandidate& c) {
      json j{{"candidate", c.candidate}, {"usernameFragment", nullptr}};
      j["sdpMid"] = c.sdpMid ? json(*c.sdpMid) : json(nullptr);
      j["sdpMLineIndex"] = c.sdpMLineIndex ? json(*c.sdpMLineIndex) : json(nullptr);
      sv_.send(json{{"t", "signal"}, {"sid", sid_}, {"data", {{"candidate", j}}}});
    });
    std::string sdp = (*offer)["data"]["sdp"]["sdp"];
    auto answer = tv_->Answer(SessionDescription{"offer", sdp});
    if (!answer) {
      error_ = answer.error().msg;
      return;
    }
    sv_.send(json{{"t", "signal"},
                  {"sid", sid_},
                  {"data", {{"sdp", {{"type", answer->type}, {"sdp", answer->sdp}}}}}});
    // Started after Answer, so the peer already has the host's offer when candidates are added.
    pump_ = std::thread([this] {
      while (!stop_) {
        auto m = sv_.Take("signal", sid_, 100ms);
        if (!m) continue;
        json c = (*m)["data"]["candidate"];
        if (!c.is_object()) continue;
        IceCandidate ic{str(c, "candidate")};
        if (c["sdpMid"].is_string()) ic.sdpMid = c["sdpMid"].get<std::string>();
        if (c["sdpMLineIndex"].is_number()) ic.sdpMLineIndex = c["sdpMLineIndex"].get<uint16_t>();
        tv_->AddIceCandidate(ic);
      }
    });
    if (!tv_->WaitChannelOpen("ctl", 15s)) {
      error_ = "ctl did not open";
      return;
    }
    ok_ = true;
  }

  // The thread uses tv_, so it is joined before the peer is closed. After an early failure there
  // may be no thread or no peer, hence both checks.
  ~ConnectedViewer() {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
    if (tv_) tv_->Close();
  }
  // The thread and the candidate callback hold `this`, so the object must stay where it was built.
  ConnectedViewer(const ConnectedViewer&) = delete;
  ConnectedViewer& operator=(const ConnectedViewer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // Valid only once the peer was created, which ok() guarantees.
  TestViewer& tv() { return *tv_; }

  // The next control message of type t, skipping others; null when none
  // came in time.
  json NextCtl(const std::string& t, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // One deadline covers all the skipped messages: with 5s given and another type read after 3s,
    // the next wait gets 2s.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto m = tv_->NextMessage("ctl", left);
      if (!m) return nullptr;
      // Parsed without exceptions: malformed text gives a discarded value instead of a throw.
      json j = json::parse(m->str(), nullptr, false);
      if (str(j, "t") == t) return j;
    }
  }
  bool SendCtl(const std::string& text) { return tv_->SendText("ctl", text).has_value(); }

 private:
  // Declared before tv_, so destroyed after it: the peer's candidate callback sends through sv_
  // and reads sid_.
  SignalViewer sv_;
  std::string sid_;
  std::unique_ptr<TestViewer> tv_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace qel::test
