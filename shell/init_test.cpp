#include "shell/init.h"

#include <gtest/gtest.h>

#include "shell/util.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

TEST(InitTest, BuiltinKeyDecodes) {
  test::ScopedEnv e("QEL_UPDATE_KEY", nullptr);
  initProcess();
  auto raw = base64Decode(kBuiltinUpdateKey);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(std::equal(raw->begin(), raw->end(), updateKey().begin()));
}

TEST(InitTest, EnvironmentKeyOverrides) {
  std::string key = base64Encode(std::string(32, '\x07'));
  test::ScopedEnv e("QEL_UPDATE_KEY", key.c_str());
  initProcess();
  EXPECT_EQ(updateKey()[0], 7);
  EXPECT_EQ(updateKey()[31], 7);
}

TEST(InitDeathTest, InvalidKeyEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* bad : {"not base64!", "AAAA"}) {
    SCOPED_TRACE(bad);
    test::ScopedEnv e("QEL_UPDATE_KEY", bad);
    EXPECT_EXIT(initProcess(), ::testing::ExitedWithCode(1), "ölümcül hata");
  }
}

}  // namespace
}  // namespace qel
