#pragma once

// Makes the process's random source fail while it lives, as when the
// system's source cannot be read:
//   test::BrokenRandom broken;
//   EXPECT_FALSE(randomHex(16));

#include "shell/util.h"

namespace qel::test {

class BrokenRandom {
 public:
  BrokenRandom() : previous_(setRandomSource([](uint8_t*, size_t) { return false; })) {}
  ~BrokenRandom() { setRandomSource(previous_); }
  BrokenRandom(const BrokenRandom&) = delete;
  BrokenRandom& operator=(const BrokenRandom&) = delete;

 private:
  RandomSource previous_;
};

}  // namespace qel::test
