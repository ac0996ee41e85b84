#include "shell/init.h"

#include <gtest/gtest.h>

#include "shell/util.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

// The release key's bytes, written out here rather than decoded the way
// the code decodes them: a changed or mangled built-in key fails.
TEST(InitTest, BuiltinKeyIsTheReleaseKey) {
  test::ScopedEnv e("QEL_UPDATE_KEY", nullptr);
  initProcess();
  const std::array<uint8_t, 32> kReleaseKey = {
      0x11, 0x3f, 0x41, 0xeb, 0x11, 0x7c, 0x38, 0xeb, 0x71, 0x69, 0x0f,
      0x09, 0xa3, 0x18, 0xe4, 0xc3, 0xd8, 0xd4, 0x64, 0x42, 0x16, 0xd9,
      0x1e, 0xf5, 0x06, 0x8d, 0x53, 0x7c, 0x62, 0xd8, 0xb7, 0x03,
  };
  EXPECT_EQ(updateKey(), kReleaseKey);
}

}  // namespace
}  // namespace qel
