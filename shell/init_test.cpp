#include "shell/init.h"

#include <gtest/gtest.h>

#include "shell/util.h"

namespace qel {
namespace {

TEST(InitTest, BuiltinKeyDecodes) {
  initProcess();
  auto raw = base64Decode(kBuiltinUpdateKey);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(std::equal(raw->begin(), raw->end(), updateKey().begin()));
}

}  // namespace
}  // namespace qel
