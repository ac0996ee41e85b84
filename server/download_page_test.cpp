/*
 * Checks the page both through a running server, with its headers and a real download, and by
 * calling DownloadPage directly. The first test fills a folder with acceptable packages and with
 * entries that each break one rule, then looks for both in the HTML.
 */
#include "server/download_page.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/signal_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qel::server {
namespace {

namespace fs = std::filesystem;

TEST(DownloadPage, OffersTheFolderOwnHostPackagesOnly) {
  test::TempDir dir;
  const std::string root = dir.file("indir");
  // A directory with a package's suffix: it passes the name check and is left out only because it
  // is not a regular file.
  fs::create_directories(root + "/sub.zip");
  // Exactly 3 * 1024 * 1024 bytes, which the page must show as "3,0 MB".
  std::ofstream(root + "/temrik-lite_1.5.9_amd64.deb") << std::string(3 * 1024 * 1024, 'd');
  std::ofstream(root + "/temrik-lite-1.5.9-linux-x86_64.zip") << "zip";
  std::ofstream(root + "/a <b>&.zip") << "odd";
  std::ofstream(root + "/versions.json") << "{}";
  std::ofstream(root + "/.hidden.deb") << "no";
  std::ofstream(dir.file("outside.deb")) << "no";
  // The target is a regular file and the link's name ends in ".deb", so only a check that does not
  // follow links excludes it.
  fs::create_symlink(dir.file("outside.deb"), root + "/link.deb");
  ServerConfig c;
  c.indirDir = root;
  auto server = SignalServer::Start(c);
  ASSERT_TRUE(server);

  auto page = test::HttpGet((*server)->consoleUrl() + "indir/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.csp.find("default-src 'none'"), std::string::npos);
  const std::string& b = page.body;
  EXPECT_NE(b.find("<a href=\"temrik-lite_1.5.9_amd64.deb\" download>"), std::string::npos) << b;
  EXPECT_NE(b.find("(3,0 MB)"), std::string::npos);
  EXPECT_NE(b.find("href=\"temrik-lite-1.5.9-linux-x86_64.zip\""), std::string::npos);
  // A name is escaped in the link and in the text.
  EXPECT_NE(b.find("href=\"a%20%3Cb%3E%26.zip\" download>a &lt;b&gt;&amp;.zip</a>"),
            std::string::npos);
  // "<b>&" stands for the unescaped odd name; "<b>" alone would not do, since the page's own text
  // uses that tag.
  for (const char* never : {"versions.json", "hidden", "link.deb", "sub.zip", "<b>&"}) {
    SCOPED_TRACE(never);
    EXPECT_EQ(b.find(never), std::string::npos);
  }
  // The link the page gives downloads the package.
  EXPECT_EQ(test::HttpGet((*server)->consoleUrl() + "indir/a%20%3Cb%3E%26.zip").body, "odd");
}

TEST(DownloadPage, SaysSoWhenNothingIsPublished) {
  test::TempDir dir;
  EXPECT_NE(DownloadPage(dir.path()).find("Henüz indirilecek paket yok"), std::string::npos);
  EXPECT_NE(DownloadPage(dir.file("missing")).find("Henüz indirilecek paket yok"),
            std::string::npos);
}

}  // namespace
}  // namespace qel::server
