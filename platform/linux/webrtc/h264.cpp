#include "platform/linux/webrtc/h264.h"

#include <cstddef>

namespace qel::webrtc {

void markConstrainedBaseline(std::span<uint8_t> au) {
  const size_t n = au.size();
  for (size_t i = 0; i + 3 < n; ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    size_t nal = i + 3;
    // NAL header, profile_idc, constraint flags, level_idc.
    if (nal + 2 < n && (au[nal] & 0x1f) == 7 && au[nal + 1] == 66 && (au[nal + 2] & 0x40))
      au[nal + 2] |= 0x20;
    i = nal - 1;
  }
}

bool startsKeyFrame(std::span<const uint8_t> payload) {
  constexpr uint8_t kSps = 7, kStapA = 24;
  if (payload.empty()) return false;
  const uint8_t type = payload[0] & 0x1f;
  if (type == kSps) return true;
  // An aggregate: a 16-bit size, then the first unit's header.
  return type == kStapA && payload.size() > 3 && (payload[3] & 0x1f) == kSps;
}

}  // namespace qel::webrtc
