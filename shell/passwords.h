#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/error.h"

namespace qel {

// The 268 common words an access password is made from, in their fixed order.
extern const std::array<const char*, 268> kPasswordWords;

// A uniform integer in [0, n) from the CSPRNG, without modulo bias; 0 when
// n is 0; an error when the random source fails.
Result<uint32_t> rndInt(uint32_t n);

// One list word followed by a number from 10 to 99, e.g. "kiraz42"; an
// error when the random source fails (never a guessable password).
Result<std::string> randomPassword();

// The form a password is compared in: Turkish letters folded to ASCII (one
// left-to-right pass), lower-cased by the Unicode rules, then only a-z and
// 0-9 kept. "Işık, Ağaç 7!" -> "isikagac7".
std::string normPass(std::string_view s);

}  // namespace qel
