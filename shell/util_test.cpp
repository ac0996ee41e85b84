/*
 * Checks the shared helpers mostly at their limits: ill-typed JSON members, nesting just inside
 * and outside the allowed depth, numbers at the edges of integer ranges, and malformed Base64.
 * Random output is checked by form and freshness, and by what happens when the source fails. The
 * HMAC is compared with a published answer.
 */
#include "shell/util.h"

#include <gtest/gtest.h>

#include "tests/support/broken_random.h"

#include <limits>

namespace qel {
namespace {

TEST(UtilTest, LenientReaders) {
  json m = json::parse(R"({"s":"x","n":3.5,"o":{"a":1},"bad":[1],"i":7})");
  EXPECT_EQ(str(m, "s"), "x");
  EXPECT_EQ(str(m, "n"), "");
  EXPECT_EQ(str(m, "missing"), "");
  EXPECT_EQ(num(m, "n"), 3.5);
  EXPECT_EQ(num(m, "i"), 7);
  EXPECT_EQ(num(m, "s"), 0);
  EXPECT_EQ(obj(m, "o")["a"], 1);
  EXPECT_TRUE(obj(m, "bad").is_object());
  // Both checks are needed: an empty array would also pass this one.
  EXPECT_TRUE(obj(m, "bad").empty());
  EXPECT_EQ(str(json::array(), "s"), "");  // not an object at all
}

// Builds "[[1]]" for "[", "]" and depth 2. When open holds two brackets, as in the mixed row, each
// step adds two levels, so 64 / 2 + 1 = 33 steps make 66.
std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(UtilTest, ParseRefusesDeepNesting) {
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {nested("[", "]", kMaxJSONDepth), true},
      {nested("{\"a\":", "}", kMaxJSONDepth), true},
      {nested("[", "]", kMaxJSONDepth + 1), false},
      {nested("{\"a\":", "}", kMaxJSONDepth + 1), false},
      {nested("[{\"a\":", "}]", kMaxJSONDepth / 2 + 1), false},
      // Deep enough to overflow the stack where a tree is copied or
      // printed recursively, and as an unterminated prefix.
      {nested("[", "]", 100000), false},
      {std::string(100000, '['), false},
      {R"({"t":"x","a":[1,{"b":[]}],"s":"[[[[[[[["})", true},
  };
  for (const auto& c : cases) {
    // Shortened because the longest text has 200001 characters.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto j = parseJSON(c.text);
    EXPECT_EQ(j.has_value(), c.ok);
    if (j) {
      // Sizes are compared, not texts, because the default json type sorts object keys and may
      // print them in another order. The inputs have no spare whitespace, so a lost element would
      // change the size.
      EXPECT_EQ(dumpJSON(*j).size(), c.text.size());  // a copy and a print are safe
    }
  }
}

TEST(UtilTest, WholeNumbersAreCheckedNotCast) {
  constexpr int64_t kMax = INT64_MAX;
  struct {
    double v;
    int64_t lo, hi;
    std::optional<int64_t> want;
  } cases[] = {
      {7, 0, 10, 7},
      {-0.0, 0, 10, 0},
      {7.5, 0, 10, std::nullopt},
      {-1, 0, 10, std::nullopt},
      {11, 0, 10, std::nullopt},
      {4294967296.0, 0, UINT32_MAX, std::nullopt},  // would wrap to 0
      {4294967295.0, 0, UINT32_MAX, 4294967295},
      {1.7e18, INT64_MIN, kMax, 1700000000000000000},
      {9223372036854775808.0, INT64_MIN, kMax, std::nullopt},  // 2^63
      {-9223372036854775808.0, INT64_MIN, kMax, INT64_MIN},
      {1e300, INT64_MIN, kMax, std::nullopt},
      {-1e300, INT64_MIN, kMax, std::nullopt},
      {std::numeric_limits<double>::infinity(), INT64_MIN, kMax, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), INT64_MIN, kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    // The rows reach different refusals: 7.5 has a fraction, 2^63 does not fit int64_t, and
    // 4294967296 fits but exceeds the caller's upper limit.
    EXPECT_EQ(wholeNumber(c.v, c.lo, c.hi), c.want);
  }
}

TEST(UtilTest, HostNameSuffix) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"mac-mini.local", "mac-mini"}, {".local", ""},     {"x.local", "x"},
      {"workstation", "workstation"}, {"local", "local"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Tested apart from hostName, whose answer depends on the machine. "local" stays because it
    // lacks the dot, while ".local" becomes empty.
    EXPECT_EQ(stripLocalSuffix(c.in), c.out);
  }
}

TEST(UtilTest, RandomHexIsLowercaseAndFresh) {
  // value() throws when the source fails, which fails the test.
  std::string a = randomHex(32).value(), b = randomHex(32).value();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(randomHex(4).value().size(), 8u);
}

// A failing source is an error, never bytes that look random (zeros).
TEST(UtilTest, FailingRandomSourceIsAnError) {
  {
    // The inner block limits the broken source's lifetime; the check after it expects random bytes
    // to be available again.
    test::BrokenRandom broken;
    EXPECT_FALSE(randomBytes(32));
    EXPECT_FALSE(randomHex(16));
    EXPECT_TRUE(randomBytes(0));  // nothing asked, nothing to fail
  }
  EXPECT_TRUE(randomHex(16));
}

TEST(UtilTest, Base64StrictRoundTrip) {
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  auto d = base64Decode("aGVsbG8=");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), "hello");
  // The first two have 7 and 9 characters and fail the length rule. "aG=sbG8=" and "====" have
  // padding before the last two places, and "aGVsbG8*" has a character outside the alphabet.
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aG=sbG8=", "aGVsbG8*", "===="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad));
  }
  // Empty text is valid and decodes to no bytes.
  EXPECT_TRUE(base64Decode(""));
}

TEST(UtilTest, HmacKnownAnswer) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(equalConstantTime("abc", "abc"));
  EXPECT_FALSE(equalConstantTime("abc", "abd"));
  // A comparison of only the first three bytes would wrongly call these equal.
  EXPECT_FALSE(equalConstantTime("abc", "abcd"));
}

}  // namespace
}  // namespace qel
