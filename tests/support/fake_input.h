#pragma once

#include <atomic>

#include "input/input_releaser.h"

namespace qel::test {

// Counts ReleaseAll calls.
class FakeInput : public InputReleaser {
 public:
  void ReleaseAll() override { ++releases; }
  std::atomic<int> releases{0};
};

}  // namespace qel::test
