#pragma once

#include <atomic>

#include "signaling/host_deps.h"

namespace qel::test {

// Counts ReleaseAll calls.
class FakeInput : public InputReleaser {
 public:
  void ReleaseAll() override { ++releases; }
  std::atomic<int> releases{0};
};

}  // namespace qel::test
