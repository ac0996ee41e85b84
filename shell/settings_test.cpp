/*
 * Checks how the device identity and the elevation handoff are read from and written to disk,
 * using real files under a temporary home. The fixture points HOME at a fresh directory; a test
 * then puts a file in place or leaves it missing, loads the settings, and compares the result with
 * what is on disk. The chosen path and the command line are process-wide, so a later load moves
 * settingsPath() and handoffPath() for everything after it.
 */
#include "shell/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "shell/util.h"
#include "tests/support/broken_random.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::slurp;
using test::TempDir;

// An ofstream does not create directories, hence the first step. The temporary stream closes at
// the end of its statement, so the file is complete on return.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A home of its own for each test, with no overrides from the environment.
class SettingsTest : public ::testing::Test {
 protected:
  // Must stay the first member: the HOME guard below takes its path, and reverse destruction keeps
  // the directory alive until the guards are gone.
  TempDir home;
  ScopedEnv h{"HOME", home.path().c_str()};
  ScopedEnv x{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv m{"QEL_MULTI", nullptr};
  std::string defaultDir() const { return home.path() + "/.config/Temrik Lite"; }

  // Taking args by value gives writable strings that live until loadSettings returns, as argv
  // points into them.
  Settings load(std::vector<std::string> args = {}) {
    std::vector<char*> argv{const_cast<char*>("temrik-lite")};
    for (auto& a : args) argv.push_back(a.data());
    return loadSettings(static_cast<int>(argv.size()), argv.data()).value();
  }
};

TEST_F(SettingsTest, FirstStartMakesSecretAndWritesExactFormat) {
  Settings s = load();
  EXPECT_EQ(s.deviceId, "");
  ASSERT_EQ(s.deviceSecret.size(), 64u);
  std::string file = defaultDir() + "/settings.json";
  EXPECT_EQ(settingsPath(), file);
  // Compared byte for byte rather than parsed, so a change in spacing or member order fails here.
  EXPECT_EQ(slurp(file),
            "{\n  \"deviceId\": \"\",\n  \"deviceSecret\": \"" + s.deviceSecret + "\"\n}");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(defaultDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // save() writes to the path the load above chose; the second load must find the stored secret
  // and not make another.
  s.deviceId = "123456789";
  s.save();
  Settings again = load();
  EXPECT_EQ(again.deviceId, "123456789");
  EXPECT_EQ(again.deviceSecret, s.deviceSecret);
}

TEST_F(SettingsTest, ShortSecretReplacedLongKept) {
  // Both sides of the 32-character limit: 31 is replaced by a fresh 64-digit secret, while 32 and
  // 40 are kept as they are.
  struct Case {
    size_t len;
    bool kept;
  } cases[] = {{31, false}, {32, true}, {40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string secret(c.len, 'a');
    put(defaultDir() + "/settings.json", R"({"deviceSecret":")" + secret + R"(","other":1})");
    Settings s = load();
    EXPECT_EQ(s.deviceId, "");
    if (c.kept) {
      EXPECT_EQ(s.deviceSecret, secret);
    } else {
      EXPECT_EQ(s.deviceSecret.size(), 64u);
      // The replacement must reach the disk too, or the next start would make yet another
      // identity.
      EXPECT_NE(slurp(defaultDir() + "/settings.json").find(s.deviceSecret), std::string::npos);
    }
  }
}

// A secret or a folder name the random source could not make is an error:
// the host must not run with a predictable identity. A stored secret needs
// no randomness.
TEST_F(SettingsTest, FailingRandomSourceFailsOnlyWhereItIsNeeded) {
  // Calls loadSettings directly, since load() unwraps the result and this test has to see the
  // error.
  std::vector<char*> argv{const_cast<char*>("temrik-lite")};
  {
    test::BrokenRandom broken;
    EXPECT_FALSE(loadSettings(1, argv.data()));
    // A failed start leaves no settings file behind.
    EXPECT_FALSE(fs::exists(defaultDir() + "/settings.json"));
    {
      ScopedEnv multi("QEL_MULTI", "1");
      EXPECT_FALSE(loadSettings(1, argv.data()));
    }
  }
  // Runs between the two BrokenRandom scopes, so this load can still make and store the secret the
  // next one reads.
  const Settings made = load();
  test::BrokenRandom broken;
  auto again = loadSettings(1, argv.data());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deviceSecret, made.deviceSecret);
}

TEST_F(SettingsTest, InvalidJsonCountsAsEmpty) {
  // An unreadable file is no error: it is overwritten with an empty id and a new secret.
  put(defaultDir() + "/settings.json", "{not json");
  Settings s = load();
  EXPECT_EQ(s.deviceSecret.size(), 64u);
  EXPECT_NE(slurp(defaultDir() + "/settings.json").find("\"deviceId\": \"\""), std::string::npos);
}

TEST_F(SettingsTest, SettingsDirOverride) {
  TempDir other;
  // Without a settings.json there the override is ignored.
  load({"--settings-dir=" + other.path()});
  EXPECT_EQ(settingsPath(), defaultDir() + "/settings.json");

  put(other.file("settings.json"),
      R"({"deviceId":"42","deviceSecret":")" + std::string(64, 'b') + "\"}");
  // Quotes around the directory are stripped.
  Settings s = load({"--wait-instance", "--settings-dir=\"" + other.path() + "\""});
  // The override was found although another argument came before it.
  EXPECT_EQ(settingsPath(), other.file("settings.json"));
  EXPECT_EQ(s.deviceId, "42");
}

TEST_F(SettingsTest, MultiInstanceGetsFreshIdentity) {
  ScopedEnv multi("QEL_MULTI", "1");
  // Valid for another minute, so the empty result at the end can only come from looking in a
  // different directory.
  put(defaultDir() + "/elevate-handoff.json",
      R"({"password":"x","until":)" + std::to_string(unixMillis() + 60000) + "}");
  Settings a = load();
  std::string pathA = settingsPath();
  Settings b = load();
  EXPECT_NE(pathA, settingsPath());
  EXPECT_NE(a.deviceSecret, b.deviceSecret);
  // Two steps up from the file: first its "multi-" folder, then the default directory.
  EXPECT_EQ(fs::path(pathA).parent_path().parent_path(), fs::path(defaultDir()));
  EXPECT_EQ(fs::path(pathA).parent_path().filename().string().substr(0, 6), "multi-");
  EXPECT_EQ(takeHandoff(), "");  // the parent's handoff is not seen
}

TEST_F(SettingsTest, NoHomeFallsBackToTmpdir) {
  // Without HOME the folder sits directly in TMPDIR, with no ".config" between.
  TempDir tmp;
  ScopedEnv noHome("HOME", nullptr);
  ScopedEnv t("TMPDIR", tmp.path().c_str());
  load();
  EXPECT_EQ(settingsPath(), tmp.path() + "/Temrik Lite/settings.json");
}

TEST_F(SettingsTest, HandoffValidityBoundary) {
  // Needed first, so that handoffPath() points into this test's home.
  load();
  struct Case {
    int64_t offset;
    std::string want;
  } cases[] = {{60000, "Işık 7"}, {-1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    int64_t until = unixMillis() + c.offset;
    put(handoffPath(), R"({"password":"Işık 7","until":)" + std::to_string(until) + "}");
    EXPECT_EQ(takeHandoff(), c.want);
    // Deleted whether valid or expired, so a password can be taken once at most.
    EXPECT_FALSE(fs::exists(handoffPath()));
  }
  put(handoffPath(), "garbage");
  EXPECT_EQ(takeHandoff(), "");
  EXPECT_FALSE(fs::exists(handoffPath()));
  EXPECT_EQ(takeHandoff(), "");  // no file at all
}

TEST(ArgValueTest, FirstMatchWithQuotesStripped) {
  // The second argument carries two leading quotes and one trailing; all three go. The last one
  // shows that the first match wins.
  char prog[] = "p", a1[] = "--x=1", a2[] = "--settings-dir=\"\"/a b\"", a3[] = "--settings-dir=/c";
  char* argv[] = {prog, a1, a2, a3};
  setProcessArgs(4, argv);
  EXPECT_EQ(argValue("--settings-dir="), "/a b");
  EXPECT_EQ(argValue("--x="), "1");
  EXPECT_EQ(argValue("--none="), "");
  EXPECT_EQ(argValue("p"), "");  // the program name is not an argument
}

}  // namespace
}  // namespace qel
