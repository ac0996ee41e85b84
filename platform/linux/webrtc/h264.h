#pragma once

#include <cstdint>
#include <span>

namespace qel::webrtc {

// OpenH264 marks its baseline output as profile-level-id 42c01f
// (constraint_set0 and constraint_set1); the offer says 42e01f, and the
// payloader refuses to negotiate when the SPS disagrees. A baseline SPS
// with constraint_set1 already describes a constrained-baseline stream,
// which by definition also meets the Main-profile constraints, so setting
// constraint_set2 states nothing new. Rewrites every such SPS of an Annex B
// access unit in place; other NAL units are untouched.
void markConstrainedBaseline(std::span<uint8_t> au);

// Whether an RTP packet's H.264 payload begins a key frame: it carries the
// sequence parameter set, alone or first in an aggregate (the payloader
// sends one ahead of every IDR picture).
bool startsKeyFrame(std::span<const uint8_t> payload);

}  // namespace qel::webrtc
