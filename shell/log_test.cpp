/*
 * Exercises the logger against real files in temporary directories: the rotation threshold, line
 * format and file mode, symbolic links, concurrent writers and the choice of directory. The logger
 * is one process-wide object, so an open file would carry over from test to test. Tests that
 * opened one therefore end with a setupLogIn call on a missing directory, which closes the current
 * file first and then fails to open another.
 */
#include "shell/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::slurp;
using test::TempDir;

void writeBytes(const std::string& path, size_t n) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(n, 'x');
}

// Rotation happens only above 1 MiB: exactly 1 MiB is appended to.
TEST(LogTest, RotatesOnlyAboveOneMebibyte) {
  // The two sizes sit on either side of the strict "greater than 1048576" check, one byte apart.
  struct Case {
    size_t size;
    bool rotated;
  } cases[] = {{1048576, false}, {1048577, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    std::string log = dir.file("Temrik-Lite.log");
    writeBytes(log, c.size);
    writeBytes(log + ".1", 3);  // an older rotation is replaced
    ASSERT_TRUE(setupLogIn(dir.path()));
    logLine("after");
    std::string cur = slurp(log);
    // After a rotation the old content is whole in ".1", in place of the 3-byte file, and the new
    // log starts with the banner. Without one, the 3-byte file survives and the banner follows the
    // old bytes.
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(log + ".1"), c.size);
      EXPECT_EQ(cur.find("xxxx"), std::string::npos);
      EXPECT_NE(cur.find("---- Temrik Lite 1.5.9-lite linux/amd64\n"), std::string::npos);
    } else {
      EXPECT_EQ(fs::file_size(log + ".1"), 3u);
      EXPECT_EQ(cur.substr(0, c.size), std::string(c.size, 'x'));
      EXPECT_NE(cur.find("after\n"), std::string::npos);
    }
    EXPECT_FALSE(setupLogIn("/nonexistent-dir"));  // and the test's log file is closed
  }
}

TEST(LogTest, LineFormatAndPrivateFile) {
  TempDir dir;
  ASSERT_TRUE(setupLogIn(dir.path()));
  logf("sayı %d metin %s", 7, "çıkış");
  std::string content = slurp(dir.file("Temrik-Lite.log"));
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} sayı 7 metin çıkış\n)");
  // A search rather than a full match, because the banner line comes first in the file.
  EXPECT_TRUE(std::regex_search(content, line)) << content;
  struct stat st {};
  ASSERT_EQ(stat(dir.file("Temrik-Lite.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(setupLogIn("/nonexistent-dir"));  // and the test's log file is closed
}

// A symbolic link planted at the log's path must not redirect our writes.
TEST(LogTest, DoesNotFollowSymlink) {
  TempDir dir;
  std::string victim = dir.file("victim");
  writeBytes(victim, 5);
  fs::create_symlink(victim, dir.file("Temrik-Lite.log"));
  EXPECT_FALSE(setupLogIn(dir.path()));
  // The failed setup left no file open, so this line goes to standard error only and the link's
  // target keeps its five bytes.
  logLine("secret");
  EXPECT_EQ(slurp(victim), "xxxxx");
}

TEST(LogTest, UnwritableDirectoryKeepsStandardError) {
  EXPECT_FALSE(setupLogIn("/nonexistent-dir/sub"));
  logLine("still fine");  // must not crash
}

TEST(LogTest, LinesFromThreadsNeverInterleave) {
  TempDir dir;
  ASSERT_TRUE(setupLogIn(dir.path()));
  std::vector<std::thread> threads;
  const std::string a(300, 'a'), b(300, 'b');
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logLine(t % 2 ? a : b);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(setupLogIn("/nonexistent-dir"));  // and the test's log file is closed
  std::istringstream in(slurp(dir.file("Temrik-Lite.log")));
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    // Skips the banner; the messages hold only a or b, so none can contain the dashes.
    if (l.find("----") != std::string::npos) continue;
    // The stamp takes 20 characters: 10 for the date, a space, 8 for the time, a space. A shorter
    // line would make substr throw.
    ASSERT_GE(l.size(), 20u);
    std::string msg = l.substr(20);
    EXPECT_TRUE(msg == a || msg == b) << l.substr(0, 60);
    ++n;
  }
  // 4 threads times 200 lines each, so a lost line fails as well as a mixed one.
  EXPECT_EQ(n, 800);
}

TEST(LogTest, DirectoryChoice) {
  {
    ScopedEnv t("TMPDIR", "/some/tmp");
    EXPECT_EQ(logDir(), "/some/tmp");
  }
  {
    // An empty TMPDIR counts the same as an unset one.
    ScopedEnv t("TMPDIR", "");
    ScopedEnv s("XDG_STATE_HOME", "/state");
    EXPECT_EQ(logDir(), "/state/Temrik Lite");
  }
  {
    ScopedEnv t("TMPDIR", nullptr);
    ScopedEnv s("XDG_STATE_HOME", nullptr);
    ScopedEnv h("HOME", "/home/u");
    EXPECT_EQ(logDir(), "/home/u/.local/state/Temrik Lite");
  }
  {
    ScopedEnv t("TMPDIR", nullptr);
    ScopedEnv s("XDG_STATE_HOME", nullptr);
    ScopedEnv h("HOME", nullptr);
    EXPECT_EQ(logDir(), "/tmp");
  }
}

}  // namespace
}  // namespace qel
