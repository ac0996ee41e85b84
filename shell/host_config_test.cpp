/*
 * Writes each case's sources to a temporary folder and the environment, loads them through the
 * fixture's Load and checks the merged result or the error text. One table covers which source
 * wins for each setting, the other covers refused input and the source its message names. A
 * separate test covers a path that exists but can't be read as a file.
 */
#include "shell/host_config.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "shell/init.h"
#include "shell/util.h"
#include "tests/support/temp_dir.h"

namespace qel {
namespace {

// 32 equal bytes make a key of valid length that one byte value can identify in the tables.
const std::string kKeyA = base64Encode(std::string(32, '\x0a'));
const std::string kKeyB = base64Encode(std::string(32, '\x0b'));

// The three files in the order the program reads them, the command line and
// the environment, each left out when null.
struct Sources {
  // The three file members hold file contents, not paths. Null leaves the file missing, while ""
  // creates an empty one.
  const char* system = nullptr;
  const char* folder = nullptr;
  const char* user = nullptr;
  // Empty rather than null when the option is absent, because Load passes it on as a string_view.
  const char* arg = "";
  const char* envServer = nullptr;
  const char* envUpdateUrl = nullptr;
  const char* envKey = nullptr;
};

class HostConfigTest : public ::testing::Test {
 protected:
  // Can be called repeatedly in one test: the same three paths are reused, and each call replaces
  // what the last one wrote.
  Result<HostConfig> Load(const Sources& s) {
    std::vector<std::string> files;
    int n = 0;
    for (const char* text : {s.system, s.folder, s.user}) {
      // The number advances even for a missing file, so f0, f1 and f2 are the system, folder and
      // user files in every case, which the error table relies on.
      files.push_back(dir_.file("f" + std::to_string(n++) + ".conf"));
      // Clears the previous case's file; otherwise a null entry would still load the old text.
      std::filesystem::remove(files.back());
      if (text) std::ofstream(files.back()) << text;
    }
    // These guards stay alive until Load returns, so the load runs while they are in place.
    test::ScopedEnv a("QEL_SERVER", s.envServer), b("QEL_UPDATE_URL", s.envUpdateUrl),
        c("QEL_UPDATE_KEY", s.envKey);
    return loadHostConfig(files, s.arg);
  }
  test::TempDir dir_;
};

TEST_F(HostConfigTest, LaterSourcesReplaceOnlyWhatTheySet) {
  // The tables keep bare pointers into keyA and full, so both strings must outlive the loop.
  const std::string keyA = "[host]\nupdate-key=" + kKeyA + "\n";
  // The spaces around "=" and the slash ending the update address are deliberate: the cases expect
  // both to be gone from the loaded values.
  const std::string full =
      "# the team's\n[host]\nserver = wss://sys.example/ws\n"
      "update-url=https://upd.example/\nupdate-key=" +
      kKeyA + "\n";
  struct Case {
    const char* name;
    Sources in;
    const char* server;
    const char* updateBase;
    uint8_t keyByte;  // 0: the built-in key
  } const kCases[] = {
      {"system file alone",
       {.system = full.c_str()},
       "wss://sys.example/ws",
       "https://upd.example",
       0x0a},
      {"folder over system, key kept",
       {.system = full.c_str(), .folder = "[host]\nserver=wss://zip.example/ws\n"},
       "wss://zip.example/ws",
       "https://upd.example",
       0x0a},
      {"user file last",
       {.system = full.c_str(),
        .folder = "[host]\nserver=wss://zip.example/ws\n",
        .user = "[host]\nserver=ws://127.0.0.1:8080/ws\n"},
       "ws://127.0.0.1:8080/ws",
       "https://upd.example",
       0x0a},
      {"empty files and comments change nothing",
       {.system = full.c_str(), .folder = "", .user = "# nothing\n[host]\n"},
       "wss://sys.example/ws",
       "https://upd.example",
       0x0a},
      {"command line over files",
       {.system = full.c_str(), .arg = "wss://arg.example/ws"},
       "wss://arg.example/ws",
       "https://upd.example",
       0x0a},
      {"environment over everything",
       {.system = full.c_str(),
        .arg = "wss://arg.example/ws",
        .envServer = "ws://env.example/ws",
        .envUpdateUrl = "http://envupd.example:8080",
        .envKey = kKeyB.c_str()},
       "ws://env.example/ws",
       "http://envupd.example:8080",
       0x0b},
      {"no update address: derived later",
       {.arg = "wss://arg.example/ws"},
       "wss://arg.example/ws",
       "",
       0},
      {"key from a file without a server",
       {.folder = keyA.c_str(), .envServer = "ws://e/ws"},
       "ws://e/ws",
       "",
       0x0a},
  };
  // Decoded here so that cases with keyByte 0 can compare against the real built-in key without
  // repeating its bytes.
  const auto builtin = base64Decode(kBuiltinUpdateKey);
  ASSERT_TRUE(builtin);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Load(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->server, c.server);
    EXPECT_EQ(r->updateBase, c.updateBase);
    // The first and last bytes are compared, so a copy that stops short of the 32nd byte shows up
    // too.
    EXPECT_EQ(r->updateKey[0], c.keyByte ? c.keyByte : (*builtin)[0]);
    EXPECT_EQ(r->updateKey[31], c.keyByte ? c.keyByte : (*builtin)[31]);
  }
}

TEST_F(HostConfigTest, InvalidValuesAreErrorsNamingTheirSource) {
  struct Case {
    Sources in;
    const char* says;  // what is wrong, at the start of the message
    const char* from;  // its source, at the end
  } const kCases[] = {
      {{.system = "[host]\nserver=https://x.example/ws\n"},
       "\"server\" değeri \"https://x.example/ws\" geçersiz: wss:// ile başlayan",
       "f0.conf"},
      {{.system = "[host]\nserver=wss:///ws\n"}, "\"server\" değeri", "f0.conf"},
      {{.system = "[host]\nserver=destek.example.net\n"}, "\"server\" değeri", "f0.conf"},
      {{.folder = "[host]\nupdate-url=ftp://x.example\n"}, "\"update-url\" değeri", "f1.conf"},
      {{.folder = "[host]\nupdate-url=https://x.example/?a=1\n"},
       "\"update-url\" değeri",
       "f1.conf"},
      {{.user = "[host]\nupdate-key=AAAA\n"},
       "\"update-key\" değeri \"AAAA\" geçersiz: 44",
       "f2.conf"},
      {{.user = "[host]\nupdate-key=not base64!\n"}, "\"update-key\" değeri", "f2.conf"},
      {{.system = "[host]\nsever=wss://x.example/ws\n"}, "bilinmeyen ayar \"sever\"", "f0.conf"},
      {{.system = "[Host]\nserver=wss://x.example/ws\n"}, "bilinmeyen bölüm [Host]", "f0.conf"},
      {{.system = "server=wss://x.example/ws\n"}, "ayar dosyası okunamadı", "f0.conf"},
      {{.arg = "x.example"}, "\"server\" değeri \"x.example\"", "kaynak: --server"},
      {{.system = "[host]\nserver=wss://x.example/ws\n", .envKey = "AAAA"},
       "\"update-key\" değeri",
       "kaynak: QEL_UPDATE_KEY ortam değişkeni"},
      // A valid later value does not hide an invalid earlier one.
      {{.system = "[host]\nserver=x\n", .envServer = "ws://e/ws"}, "\"server\" değeri", "f0.conf"},
      {{.system = "# only a comment\n"}, "sinyal sunucusu ayarlanmamış", "--server=URL"},
      {{}, "sinyal sunucusu ayarlanmamış", "--server=URL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.says);
    auto r = Load(c.in);
    // Prints the accepted server if a bad configuration loads after all.
    ASSERT_FALSE(r) << r->server;
    const std::string& m = r.error().message();
    EXPECT_TRUE(m.starts_with(c.says)) << m;
    // The search starts at the middle of the message, so the source must stand near its end and a
    // match in the opening words doesn't count.
    EXPECT_NE(m.find(c.from, m.size() / 2), std::string::npos) << m;
  }
}

// Only a missing file may be skipped. A directory fails to load with a different error, which has
// to stop the load.
TEST_F(HostConfigTest, AFolderWhereAFileShouldBeIsAnError) {
  const std::string path = dir_.file("host.conf");
  std::filesystem::create_directory(path);
  // Supplies a valid server, so the failure can't come from the check for a missing one.
  test::ScopedEnv e("QEL_SERVER", "ws://e/ws");
  auto r = loadHostConfig({path}, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ayar dosyası okunamadı")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with("kaynak: " + path)) << r.error().message();
}

}  // namespace
}  // namespace qel
