#pragma once

// UTF-8 text as the wire and the file system see it: whole characters,
// with every byte that does not start a valid sequence standing for itself.
//
//   for (size_t i = 0; i < s.size();) {
//     utf8::Char c = utf8::Decode(s, i);   // {U+FFFD, 1} for a stray byte
//     i += c.len;
//   }
//   auto pieces = utf8::Split(text, 60000);  // no piece ends mid-character

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel::utf8 {

struct Char {
  char32_t cp;
  size_t len;  // bytes taken from the text, 1 to 4
};

// The character that starts at s[i] (i < s.size()). A byte that does not
// start a valid sequence (overlong, surrogate, beyond U+10FFFF, truncated,
// a stray continuation byte) reads as U+FFFD of length 1, so decoding always
// moves on and never swallows the valid text after a bad byte.
[[nodiscard]] Char Decode(std::string_view s, size_t i);

// The UTF-8 bytes of a Unicode scalar value.
[[nodiscard]] std::string Encode(char32_t cp);

// The longest prefix of s of at most max bytes that does not end inside a
// character. A character longer than max is cut through only when nothing
// of it fits before (max below 4); invalid bytes count as one-byte
// characters.
[[nodiscard]] std::string_view Cut(std::string_view s, size_t max);

// s in consecutive pieces of at most max bytes (max 0 counts as 1), each cut
// as Cut does; no pieces for an empty text.
[[nodiscard]] std::vector<std::string> Split(std::string_view s, size_t max);

}  // namespace qel::utf8
