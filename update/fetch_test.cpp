// The manifest check and the archive download against a loopback server.

#include <openssl/evp.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "shell/util.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tools/release.h"
#include "update/fetch.h"
#include "update/manifest.h"

namespace qel::update {
namespace {

using test::HttpTestServer;

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return toHex(md, len);
}

// A publisher with its own key pair and a loopback service.
struct Publisher {
  Publisher() {
    pem = *release::newPrivateKeyPem();
    auto pub = base64Decode(*release::publicKeyBase64(pem));
    std::copy(pub->begin(), pub->end(), params.key.begin());
    params.base = srv.base();
    params.current = "1.5.9";
    params.platform = "linux";
  }
  // Serves a manifest and its signature; sigSuffix is appended to the Base64.
  void Publish(const std::string& manifest, const std::string& sigSuffix = "\n") {
    srv.Serve("/indir/versions.json", {.body = manifest});
    srv.Serve("/indir/versions.json.sig",
              {.body = *release::signBase64(pem, manifest) + sigSuffix});
  }
  HttpTestServer srv;
  std::string pem;
  CheckParams params;
};

TEST(CheckUpdate, AVerifiedManifestNamesTheArchive) {
  Publisher p;
  ASSERT_TRUE(p.srv.ok());
  // The signature file ends in a newline, as an editor or echo leaves it.
  p.Publish(release::manifestText("1.5.10", "linux", "t-1.5.10.zip", "ab", 1234), "\r\n");
  auto r = checkUpdate(p.params);
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1.5.10");
  EXPECT_EQ((*r)->url, p.srv.base() + "/indir/t-1.5.10.zip");
  EXPECT_EQ((*r)->sha256, "ab");
  EXPECT_EQ((*r)->size, 1234);
}

TEST(CheckUpdate, OneFlippedByteIsRefusedBeforeParsing) {
  Publisher p;
  const std::string m = release::manifestText("1.5.10", "linux", "t.zip", "ab", 1);
  std::string flipped = m;
  flipped[flipped.find("1.5.10") + 4] = '2';  // still valid JSON, a newer version even
  p.srv.Serve("/indir/versions.json", {.body = flipped});
  p.srv.Serve("/indir/versions.json.sig", {.body = *release::signBase64(p.pem, m)});
  auto r = checkUpdate(p.params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "versions.json imzası doğrulanamadı");

  // Not Base64 at all: the same answer.
  p.srv.Serve("/indir/versions.json", {.body = m});
  p.srv.Serve("/indir/versions.json.sig", {.body = "not base64!"});
  r = checkUpdate(p.params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "versions.json imzası doğrulanamadı");
}

TEST(CheckUpdate, NothingToOffer) {
  Publisher p;
  const std::string kCases[] = {
      release::manifestText("1.5.10", "darwin", "t.zip", "ab", 1),     // another platform only
      release::manifestText("1.5.10", "linux", "", "ab", 1),           // empty "file"
      release::manifestText("1.5.9", "linux", "t.zip", "ab", 1),       // not newer
      R"({"lite": {"version": "1.6", "files": {"linux": "t.zip"}}})",  // entry not an object
  };
  for (const auto& m : kCases) {
    SCOPED_TRACE(m);
    p.Publish(m);
    auto r = checkUpdate(p.params);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_FALSE(*r);
  }
}

TEST(CheckUpdate, ServiceErrorsCarryTheStatus) {
  Publisher p;
  auto r = checkUpdate(p.params);  // nothing published: 404
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "sürüm bilgisi alınamadı (404)");

  const std::string m = release::manifestText("1.6.0", "linux", "t.zip", "ab", 1);
  p.srv.Serve("/indir/versions.json", {.body = m});
  p.srv.Serve("/indir/versions.json.sig", {.status = 503, .body = "busy"});
  r = checkUpdate(p.params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "sürüm bilgisi alınamadı (503)");

  // A signed manifest that is not JSON is refused with the parser's error.
  p.Publish("{not json");
  r = checkUpdate(p.params);
  ASSERT_FALSE(r);
  const auto parsed = parseJSON("{not json");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(r.error().msg, parsed.error().msg);
}

TEST(FetchSmall, ReadsNoMoreThanItsLimit) {
  HttpTestServer srv;
  srv.Serve("/big", {.body = std::string(5000, 'x'), .mode = HttpTestServer::Mode::kChunked});
  auto r = fetchSmall(srv.base() + "/big", {.smallMax = 1000});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->size(), 1000u);
}

TEST(FetchSmall, AStalledServerEndsAtTheDeadline) {
  HttpTestServer srv;
  srv.Serve("/slow", {.body = "part", .mode = HttpTestServer::Mode::kStall});
  auto r = fetchSmall(srv.base() + "/slow", {.smallDeadline = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("zaman aşımı", 0), 0u) << r.error().msg;
}

struct DownloadCase {
  HttpTestServer::Mode mode;
  int64_t manifestSize;
  bool reports;
};

TEST(Download, PercentagesFromTheLengthElseTheManifestSize) {
  const std::string data(1000, 'd');
  const DownloadCase kCases[] = {
      {HttpTestServer::Mode::kLength, 0, true},      // the response's length
      {HttpTestServer::Mode::kChunked, 1000, true},  // no length: the manifest's size
      {HttpTestServer::Mode::kChunked, 0, false},    // neither: nothing reported
  };
  test::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + static_cast<int>(c.manifestSize));
    HttpTestServer srv;
    srv.Serve("/a.zip", {.body = data, .mode = c.mode});
    const UpdateInfo info{"1.6", srv.base() + "/a.zip", sha256Hex(data), c.manifestSize};
    std::vector<int> seen;
    Cancellation cancel;
    auto r = download(cancel, info, dir.file("a.zip"), [&](int p) { seen.push_back(p); },
                      {.block = 100});
    ASSERT_TRUE(r) << r.error().msg;
    // Reads may come short of a block, so the steps vary; each report is a
    // change, and the last is the whole.
    EXPECT_EQ(seen.empty(), !c.reports);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), std::less_equal<int>())) << seen.size();
    if (c.reports) {
      EXPECT_EQ(seen.back(), 100);
    }
    EXPECT_EQ(test::slurp(dir.file("a.zip")), data);
    EXPECT_EQ(std::filesystem::status(dir.file("a.zip")).permissions() &
                  std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
  }
}

TEST(Download, TheDigestDecides) {
  const std::string data = "archive bytes";
  HttpTestServer srv;
  srv.Serve("/a.zip", {.body = data});
  test::TempDir dir;
  const std::string path = dir.file("a.zip");
  Cancellation cancel;
  std::string upper = sha256Hex(data);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Upper-case hexadecimal is the same digest.
  ASSERT_TRUE(download(cancel, {"1.6", srv.base() + "/a.zip", upper, 0}, path, {}));
  EXPECT_TRUE(std::filesystem::exists(path));

  for (const std::string& wrong : {sha256Hex("other"), std::string()}) {
    auto r = download(cancel, {"1.6", srv.base() + "/a.zip", wrong, 0}, path, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "indirilen dosya doğrulanamadı");
    EXPECT_FALSE(std::filesystem::exists(path));  // deleted
  }

  auto r = download(cancel, {"1.6", srv.base() + "/gone.zip", upper, 0}, path, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "indirme başarısız (404)");
}

TEST(Download, CancelEndsAStalledDownloadAndLeavesThePart) {
  HttpTestServer srv;
  srv.Serve("/a.zip", {.body = "first part", .mode = HttpTestServer::Mode::kStall});
  test::TempDir dir;
  Cancellation cancel;
  // The first block is written when progress is first reported; the stop
  // comes while the rest is awaited.
  auto r = download(cancel, {"1.6", srv.base() + "/a.zip", "ab", 100}, dir.file("a.zip"),
                    [&](int) { cancel.Cancel(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(test::slurp(dir.file("a.zip")), "first part");
}

}  // namespace
}  // namespace qel::update
