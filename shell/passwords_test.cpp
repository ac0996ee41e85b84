#include "shell/passwords.h"

#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/broken_random.h"

namespace qel {
namespace {

TEST(PasswordTest, FormAndCoverage) {
  std::set<std::string> words(kPasswordWords.begin(), kPasswordWords.end());
  ASSERT_EQ(words.size(), 268u);
  EXPECT_STREQ(kPasswordWords[0], "limon");
  EXPECT_STREQ(kPasswordWords[267], "kaju");
  std::regex form("([a-z]{3,8})([0-9]{2})");
  std::set<std::string> seenWords;
  std::set<int> seenNumbers;
  for (int i = 0; i < 20000; ++i) {
    std::string p = randomPassword().value();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p, m, form)) << p;
    ASSERT_TRUE(words.count(m[1])) << p;
    int n = std::stoi(m[2]);
    ASSERT_GE(n, 10);
    ASSERT_LE(n, 99);
    seenWords.insert(m[1]);
    seenNumbers.insert(n);
    EXPECT_EQ(normPass(p), p);
  }
  EXPECT_EQ(seenWords.size(), 268u);
  EXPECT_EQ(seenNumbers.size(), 90u);
}

// A biased draw would favour small values; with n = 3·2^30 a plain modulo
// puts half of all draws below 2^30. Rejection keeps each third at ~1/3.
TEST(PasswordTest, RndIntHasNoModuloBias) {
  const uint32_t n = 3u << 30;
  int low = 0;
  const int draws = 30000;
  for (int i = 0; i < draws; ++i)
    if (rndInt(n).value() < (1u << 30)) ++low;
  EXPECT_NEAR(static_cast<double>(low) / draws, 1.0 / 3, 0.02);
  EXPECT_EQ(rndInt(1), 0u);
  EXPECT_EQ(rndInt(0), 0u);
}

TEST(PasswordTest, FailingRandomSourceGivesNoPassword) {
  test::BrokenRandom broken;
  EXPECT_FALSE(randomPassword());
  EXPECT_FALSE(rndInt(90));
  EXPECT_EQ(rndInt(0), 0u);  // no draw needed
}

TEST(PasswordTest, NormPassCases) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ÇĞİÖŞÜ çğıöşü", "cgiosucgiosu"},
      {"Işık, Ağaç 7!", "isikagac7"},
      {"ÂÉ", ""},
      {"kiraz\u0661\u0662", "kiraz"},  // Arabic-Indic digits dropped
      {"\u212Aedi", "kedi"},           // Kelvin sign lower-cases to k
      {"KİRAZ 42", "kiraz42"},
      {"", ""},
      {"\xff\xfe"
       "abc",
       "abc"},  // invalid UTF-8 is dropped, not fatal
      {"ııI", "iii"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normPass(c.in), c.out);
  }
}

}  // namespace
}  // namespace qel
