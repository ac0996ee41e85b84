#pragma once

// Encodes a synthetic, always-changing picture with OpenH264 for tests and
// benchmarks of the video track: each Next() is one Annex B access unit.

#include <cstdint>
#include <memory>
#include <vector>

#include "shell/error.h"

class ISVCEncoder;

namespace qel::test {

class H264Source {
 public:
  static Result<std::unique_ptr<H264Source>> Create(int width, int height);
  ~H264Source();

  // The next picture; the first one and any with keyFrame set are IDR.
  Result<std::vector<uint8_t>> Next(bool keyFrame = false);

 private:
  H264Source() = default;
  ISVCEncoder* enc_ = nullptr;
  int w_ = 0, h_ = 0;
  int frame_ = 0;
  std::vector<uint8_t> yuv_;
};

// True when the access unit holds an IDR slice.
bool isIDR(const std::vector<uint8_t>& au);

}  // namespace qel::test
