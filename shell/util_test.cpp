#include "shell/util.h"

#include <gtest/gtest.h>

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
  EXPECT_TRUE(obj(m, "bad").empty());
  EXPECT_EQ(str(json::array(), "s"), "");  // not an object at all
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
    EXPECT_EQ(stripLocalSuffix(c.in), c.out);
  }
}

TEST(UtilTest, RandomHexIsLowercaseAndFresh) {
  std::string a = randomHex(32), b = randomHex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(randomHex(4).size(), 8u);
}

TEST(UtilTest, Base64StrictRoundTrip) {
  EXPECT_EQ(base64Encode("hello"), "aGVsbG8=");
  auto d = base64Decode("aGVsbG8=");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), "hello");
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aG=sbG8=", "aGVsbG8*", "===="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad));
  }
  EXPECT_TRUE(base64Decode(""));
}

TEST(UtilTest, HmacKnownAnswer) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(equalConstantTime("abc", "abc"));
  EXPECT_FALSE(equalConstantTime("abc", "abd"));
  EXPECT_FALSE(equalConstantTime("abc", "abcd"));
}

}  // namespace
}  // namespace qel
