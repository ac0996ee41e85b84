/*
 * Writes small configuration files to a temporary directory and checks what ExpandConfigFiles
 * makes of them. The first test follows a file through to the parsed configuration, so it also
 * covers how ParseArgs treats repeated options. The second runs a table of bad inputs and compares
 * part of each error message.
 */
#include "server/options_file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "server/config.h"
#include "tests/support/temp_dir.h"

namespace qel::server {
namespace {

using Args = std::vector<std::string>;

TEST(OptionsFile, ExpandsInPlaceSoTheCommandLineCanOverride) {
  test::TempDir dir;
  const std::string conf = dir.file("s.conf");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // file is read.
  std::ofstream(conf) << "# the service\n"
                         "listen = 0.0.0.0\n"
                         "\n"
                         "  port=443  \n"
                         "indir = \"/srv/with space\"\n"
                         "redis =\n"
                         "trust-proxy\n"
                         "turn = turn:t.example:3478?transport=udp\n"
                         "turn = turns:t.example:5349?transport=tcp\n";
  const std::string flag = "--config=" + conf;
  const char* argv[] = {"qel-signal-server", "--verbose", flag.c_str(), "--port=8443"};
  auto r = ExpandConfigFiles(4, argv);
  ASSERT_TRUE(r) << r.error().message();
  // "redis =" leaves no argument behind, and --port=443 stands before --port=8443.
  EXPECT_EQ(*r, (Args{"qel-signal-server", "--verbose", "--listen=0.0.0.0", "--port=443",
                      "--indir=/srv/with space", "--trust-proxy",
                      "--turn=turn:t.example:3478?transport=udp",
                      "--turn=turns:t.example:5349?transport=tcp", "--port=8443"}));

  // What the file says reaches the configuration, the later port winning.
  std::vector<char*> p;
  // These pointers lead into the strings of *r, which must stay alive and unchanged while
  // ParseArgs reads them.
  for (auto& a : *r) p.push_back(a.data());
  auto c = ParseArgs(static_cast<int>(p.size()), p.data());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->address, "0.0.0.0");
  EXPECT_EQ(c->port, 8443);
  EXPECT_EQ(c->indirDir, "/srv/with space");
  EXPECT_TRUE(c->trustProxy);
  EXPECT_EQ(c->turn.urls.size(), 2u);
  EXPECT_TRUE(c->redis.empty());
}

TEST(OptionsFile, ErrorsNameTheFileAndLine) {
  test::TempDir dir;
  // Each row fails for a different reason: no file, a name with leading dashes, an empty name, a
  // blank inside a name, and a nested config. The dashes stand on the second line to show that
  // counting starts at 1 and goes on past good lines.
  struct Case {
    const char* content;  // null: no file at all
    const char* says;
  } const kCases[] = {
      {nullptr, "ayar dosyası okunamadı: "},
      {"port=1\n--listen=0.0.0.0\n", "s.conf:2: seçenek adı bekleniyordu"},
      {"= 5\n", "s.conf:1: seçenek adı bekleniyordu"},
      {"cert file = /x\n", "s.conf:1: seçenek adı bekleniyordu"},
      {"config = /etc/other.conf\n", "s.conf:1: ayar dosyası başka"},
  };
  const std::string conf = dir.file("s.conf");
  const std::string flag = "--config=" + conf;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.says);
    // Clears the previous row's file, so the null row finds none wherever it stands in the table.
    std::filesystem::remove(conf);
    if (c.content) std::ofstream(conf) << c.content;
    const char* argv[] = {"qel-signal-server", flag.c_str()};
    auto r = ExpandConfigFiles(2, argv);
    ASSERT_FALSE(r);
    // A substring search, because the message holds the temporary directory's path, which the
    // table cannot know.
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace qel::server
