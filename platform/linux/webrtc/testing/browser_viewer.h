#pragma once

// Headless Chromium as the viewer, for end-to-end tests and benchmarks of
// the host's peer. The page (browser_viewer.html) is served by a small HTTP
// server in the test process and exchanges JSON messages with the test:
// Send() queues one for the page, Next() waits for one from it. Signaling
// between the host's PeerConnection and the page goes the same way.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rtc/peer.h"
#include "shell/util.h"

namespace qel::test {

class BrowserViewer {
 public:
  // An error when chromium is not installed or the page does not load.
  static Result<std::unique_ptr<BrowserViewer>> Start();
  ~BrowserViewer();

  void Send(const json& m);
  // The next message from the page of type t (others of other types are
  // kept for later calls), or nothing by the timeout.
  std::optional<json> Next(const std::string& t, std::chrono::milliseconds timeout);

  // Connects pc to the page: pc's candidates go to the page, pc's offer is
  // set and sent and the page's answer set, and the returned thread hands
  // the page's candidates to pc until it is stopped (before pc goes).
  // Nothing when a step failed or the answer did not come within timeout.
  std::optional<std::jthread> Negotiate(const std::shared_ptr<PeerConnection>& pc,
                                        std::chrono::milliseconds timeout);

  // The browser's whole process group: freeze, thaw, kill.
  void Freeze();
  void Thaw();
  void Kill();

 private:
  BrowserViewer() = default;
  void serve(std::stop_token st);
  void handle(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  int pid_ = -1;
  std::string profileDir_;
  std::string page_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> toPage_;    // guarded by mu_
  std::deque<json> fromPage_;  // guarded by mu_
  bool loaded_ = false;        // guarded by mu_
  std::jthread server_;
};

}  // namespace qel::test
