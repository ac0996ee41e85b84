#pragma once

// A slow link for tests and benchmarks of the picture: the calling thread
// moves into a private network namespace (root only, as CI runs) whose
// loopback carries everything (the signaling server, the host's peer, the
// browser), shaped by a token bucket. The namespace has loopback up at an
// MTU of 1500 (the bucket drops any packet larger than its burst) and a
// veth pair with an address (a browser gathers no candidate with loopback
// alone). It vanishes with the process; nothing outside it changes.
//
// Call Enter() on the main thread before any thread or child is started:
// a namespace belongs to the thread that entered it and to what that
// thread starts afterwards.
//
//   auto link = test::ShapedLink::Enter();
//   if (!link) FAIL() or GTEST_SKIP() << link.error().message();
//   (*link)->SetRate(2000);   // kbit/s
//   (*link)->SetRate(0);      // unshaped again

#include <memory>
#include <string>

#include "shell/error.h"

namespace qel::test {

class ShapedLink {
 public:
  static Result<std::unique_ptr<ShapedLink>> Enter();

  // Shapes loopback to `kbit` kbit/s (a queue of 400 ms, like a home
  // router's), or removes the shaping when 0.
  Result<void> SetRate(int kbit);
  int Rate() const { return kbit_; }

 private:
  ShapedLink() = default;
  int kbit_ = 0;
};

}  // namespace qel::test
