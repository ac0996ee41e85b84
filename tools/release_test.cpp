// The release tool publishes into a folder a server may be sending from.
#include "tools/release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qel {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A download of the old manifest holds the old file open; publishing must
// give the new one a new file instead of rewriting that one in place.
TEST(Release, PublishesByRenamingNotRewritingInPlace) {
  test::TempDir dir;
  const std::string zip = dir.file("temrik-lite-1.0.1-linux-x86_64.zip");
  std::ofstream(zip) << "zip";
  auto key = release::newPrivateKeyPem();
  ASSERT_TRUE(key);
  for (const char* name : {"versions.json", "versions.json.sig"}) {
    SCOPED_TRACE(name);
    std::ofstream(dir.file(name)) << "eski";
    // A second name for the old file stands for a reader that has it open.
    ASSERT_EQ(::link(dir.file(name).c_str(), dir.file(std::string(name) + ".okunan").c_str()), 0);
  }
  ASSERT_TRUE(release::writeRelease(zip, "1.0.1", "linux-x86_64", *key, dir.path()));
  for (const char* name : {"versions.json", "versions.json.sig"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readAll(dir.file(std::string(name) + ".okunan")), "eski");
    EXPECT_NE(readAll(dir.file(name)), "eski");
  }
  // Nothing temporary is left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files += e.is_regular_file();
  EXPECT_EQ(files, 5u);
}

}  // namespace
}  // namespace qel
