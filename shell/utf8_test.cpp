/*
 * Table-driven checks of the UTF-8 helpers, covering valid characters of each length and malformed
 * bytes. Decoding and encoding must undo each other, a cut must land between characters where the
 * limit allows it, and split pieces must join back into the input. Lengths and limits are in bytes
 * throughout, so the widths of the sample characters decide the expected results.
 */
#include "shell/utf8.h"

#include <gtest/gtest.h>

namespace qel::utf8 {
namespace {

// "ğ" is 2 bytes, "€" 3, "😀" 4.
TEST(Utf8, DecodeTakesWholeCharactersAndOneByteForAnythingBroken) {
  // The input is a view so that the NUL row can state its length; a plain C string would end at
  // the NUL. Literals are broken after some hex escapes because a following "a" or "b" would be
  // read as another digit of the escape.
  struct Case {
    const char* name;
    std::string_view in;
    char32_t cp;
    size_t len;
  } cases[] = {
      {"ascii", "a", U'a', 1},
      {"nul", std::string_view("\0x", 2), 0, 1},
      {"two bytes", "ğ", U'ğ', 2},
      {"three bytes", "€", U'€', 3},
      {"four bytes", "😀", U'😀', 4},
      {"highest scalar", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"stray continuation",
       "\x80"
       "a",
       U'\uFFFD', 1},
      {"overlong slash", "\xC0\xAF", U'\uFFFD', 1},
      {"overlong three-byte", "\xE0\x80\xAF", U'\uFFFD', 1},
      {"surrogate", "\xED\xA0\x80", U'\uFFFD', 1},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U'\uFFFD', 1},
      {"truncated at the end", "\xF0\x9F\x98", U'\uFFFD', 1},
      {"truncated by ascii",
       "\xE2\x82"
       "a",
       U'\uFFFD', 1},
      {"five-byte form", "\xF8\x88\x80\x80\x80", U'\uFFFD', 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Char got = Decode(c.in, 0);
    EXPECT_EQ(got.cp, c.cp);
    // The length is how far a caller's loop moves on. For E2 82 "a" it must be 1, not 2 or 3, so
    // that the "a" is still reached.
    EXPECT_EQ(got.len, c.len);
  }
}

TEST(Utf8, EncodeIsTheInverseOfDecode) {
  // The values sit on both sides of each change of length: U+007F and U+0080 (1 to 2 bytes),
  // U+07FF and U+0800 (2 to 3), U+FFFD and U+10000 (3 to 4). A genuine U+FFFD has length 3, which
  // tells it from the length 1 of a bad byte.
  for (char32_t cp : {U'\0', U'a', U'\x7F', U'\x80', U'ğ', U'\u07FF', U'\u0800', U'€', U'\uFFFD',
                      U'\U00010000', U'😀', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string bytes = Encode(cp);
    Char back = Decode(bytes, 0);
    EXPECT_EQ(back.cp, cp);
    EXPECT_EQ(back.len, bytes.size());
  }
}

TEST(Utf8, CutEndsOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string_view in;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"fits", "abc", 3, "abc"},
      {"ascii", "abcdef", 4, "abcd"},
      {"empty", "", 0, ""},
      {"limit inside a 2-byte char", "aağ", 3, "aa"},
      {"limit after a 2-byte char", "ağb", 3, "ağ"},
      {"limit inside a 4-byte char", "a😀", 4, "a"},
      {"limit one short of a 4-byte end", "ab😀", 5, "ab"},
      {"4-byte chars back to back", "😀😀😀", 9, "😀😀"},
      {"a char longer than the limit is cut through", "😀", 3, "\xF0\x9F\x98"},
      {"bad bytes count as one byte each",
       "a\xFF\xFE"
       "b",
       3, "a\xFF\xFE"},
      {"stray continuation bytes are not a character's tail", "ab\x80\x80\x80\x80", 4,
       "ab\x80\x80"},
      {"truncated sequence before the limit",
       "\xE2\x82"
       "abc",
       3,
       "\xE2\x82"
       "a"},
      {"nul in the middle", std::string_view("a\0ğ", 4), 3, std::string_view("a\0", 2)},
      {"valid char after bad bytes",
       "\xFF"
       "€x",
       4,
       "\xFF"
       "€"},
      {"valid char after bad bytes straddles",
       "\xFF"
       "€x",
       3, "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For "aağ" and limit 3, the valid run ends after "aa"; "ğ" would reach byte 4, so the cut
    // falls back to 2.
    EXPECT_EQ(Cut(c.in, c.max), c.want);
  }
}

TEST(Utf8, SplitKeepsEveryByteAndEveryCharacterWhole) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", 4, {}},
      {"one piece", "abc", 3, {"abc"}},
      {"ascii", "abcde", 2, {"ab", "cd", "e"}},
      {"4-byte chars", "a😀b😀", 5, {"a😀", "b😀"}},
      {"4-byte chars never split", "😀😀", 6, {"😀", "😀"}},
      {"mixed widths", "ğ€😀", 4, {"ğ", "€", "😀"}},
      {"bad bytes kept",
       "\xFF"
       "😀\x80",
       4,
       {"\xFF", "😀", "\x80"}},
      {"limit 0 still moves on", "ab", 0, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With "ğ€😀" and limit 4, 2 + 3 and 3 + 4 both exceed the limit, so each character gets its
    // own piece.
    EXPECT_EQ(Split(c.in, c.max), c.want);
  }
}

TEST(Utf8, SplitOfALongTextStartsEveryPieceOnACharacter) {
  std::string text;
  // Widths repeat as 4, 2, 1, so the limit meets different characters: the first three pieces are
  // 1000, 999 and 997 bytes long.
  for (int i = 0; i < 20000; ++i) text += (i % 3 == 0) ? "😀" : (i % 3 == 1) ? "ğ" : "x";
  auto pieces = Split(text, 1000);
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& p = pieces[i];
    ASSERT_LE(p.size(), 1000u);
    // Only a character that does not fit may be left for the next piece.
    if (i + 1 < pieces.size()) {
      // The longest character has 4 bytes, so at most 3 bytes stay unused. The last piece is
      // exempt because it holds whatever remains.
      ASSERT_GE(p.size(), 997u);
    }
    // Continuation bytes have the form 10xxxxxx, so this mask yields 0x80 for them alone.
    ASSERT_NE(static_cast<unsigned char>(p[0]) & 0xC0, 0x80);
    joined += p;
  }
  EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace qel::utf8
