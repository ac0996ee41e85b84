// The service end to end over its real listener: hosts and viewers are bare
// WebSocket clients, as a browser console or a host would be.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/config.h"
#include "server/signal_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/self_signed.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using server::ServerConfig;
using test::WsClient;

// A failed start is recorded as a non-fatal failure carrying the server's own message, and null is
// returned. Callers therefore follow with ASSERT_TRUE(server), which ends the test before the null
// is dereferenced. The returned pointer owns the running server: destroying it stops the loop and
// joins the server thread.
std::unique_ptr<SignalServer> start(const ServerConfig& c) {
  auto s = SignalServer::Start(c);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Registers a host with this secret and returns its ID ("" on failure).
std::string registerHost(WsClient& host, const std::string& secret,
                         const std::string& deviceId = {}) {
  host.send(json{{"t", "hello-host"}, {"deviceId", deviceId}, {"deviceSecret", secret}});
  auto reg = host.Take("registered");
  return reg ? str(*reg, "id") : std::string();
}

// "(none)" stands in when no error message arrives, so a comparison with an expected code fails
// with readable text instead of dereferencing an empty result.
std::string errorCode(WsClient& ws) {
  auto e = ws.Take("error");
  return e ? str(*e, "code") : std::string("(none)");
}

TEST(SignalService, ServesWssAndHttpsWithItsCertificate) {
  test::TempDir dir;
  test::WriteSelfSigned(dir.file("cert.pem"), dir.file("key.pem"));
  ServerConfig c;
  c.certFile = dir.file("cert.pem");
  c.keyFile = dir.file("key.pem");
  auto server = start(c);
  ASSERT_TRUE(server);
  ASSERT_EQ(server->url().substr(0, 6), "wss://");

  // The certificate is self-signed, so the client has to be given it as the one to trust.
  WsClient host(server->url(), dir.file("cert.pem"));
  ASSERT_TRUE(host.connected()) << host.error();
  EXPECT_FALSE(registerHost(host, std::string(64, 'a')).empty());

  auto page = test::HttpGet(server->consoleUrl(), dir.file("cert.pem"));
  EXPECT_EQ(page.status, 200);
  // Without trusting that certificate the handshake fails: it really is TLS.
  WsClient stranger(server->url());
  EXPECT_FALSE(stranger.connected());
  EXPECT_EQ(test::HttpGet(server->consoleUrl()).status, 0);
}

TEST(SignalService, RefusesPlainHttpAwayFromLoopbackUnlessAllowed) {
  ServerConfig c;
  c.address = "0.0.0.0";
  auto refused = SignalServer::Start(c);
  EXPECT_FALSE(refused);
  c.allowPlain = true;
  auto allowed = SignalServer::Start(c);
  ASSERT_TRUE(allowed) << allowed.error().message();
  WsClient ws((*allowed)->url());
  EXPECT_TRUE(ws.connected()) << ws.error();
}

TEST(SignalService, DeviceIdsSurviveARestartAndTheSecretIsNotStored) {
  test::TempDir dir;
  ServerConfig c;
  c.dataDir = dir.file("data");
  // The secret is a recognisable 6-character prefix plus 58 filler characters, 64 in all.
  // Searching the stored file for the prefix alone also catches a secret that was written only in
  // part.
  const std::string secret = "5ec7e7" + std::string(58, 'c');
  std::string first, other;
  {
    // The inner block bounds the first server's life: its destructor has joined the server thread
    // before the file is read and before a second server opens the same directory.
    auto server = start(c);
    ASSERT_TRUE(server);
    WsClient a(server->url()), b(server->url());
    first = registerHost(a, secret);
    other = registerHost(b, std::string(64, 'd'));
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, other);
  }
  std::ifstream in(dir.file("data/devices.log"));
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // Finding the ID first proves the file was read and has content; without that, the search for
  // the secret below would also pass on an empty string.
  EXPECT_NE(stored.find(first), std::string::npos);
  EXPECT_EQ(stored.find("5ec7e7"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("data/devices.log").c_str(), &st), 0);
  // The mask keeps the group and other permission bits: 0600 & 077 is 0, while 0644 & 077 is 044
  // and fails.
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto again = start(c);
  ASSERT_TRUE(again);
  WsClient a(again->url()), b(again->url());
  // No deviceId is suggested here, so the old ID can only come back through the secret and what
  // the first server stored.
  EXPECT_EQ(registerHost(a, secret), first);
  EXPECT_EQ(registerHost(b, std::string(64, 'd')), other);
  // A new device may keep the ID it stored when nobody else holds it.
  WsClient n(again->url());
  EXPECT_EQ(registerHost(n, std::string(64, 'e'), "246813579"), "246813579");
  WsClient thief(again->url());
  EXPECT_NE(registerHost(thief, std::string(64, 'f'), first), first);
}

TEST(SignalService, ASecondHostWithTheSameSecretTakesTheIdOver) {
  auto server = start(ServerConfig{});
  ASSERT_TRUE(server);
  WsClient first(server->url()), viewer(server->url());
  const std::string id = registerHost(first, std::string(64, 'a'));
  viewer.send(json{{"t", "connect"}, {"id", id}});
  auto sid = viewer.Take("session");
  ASSERT_TRUE(sid);
  // Taking this message now matters for the end of the test, which expects no further "incoming"
  // at the first host.
  ASSERT_TRUE(first.Take("incoming"));

  WsClient second(server->url());
  EXPECT_EQ(registerHost(second, std::string(64, 'a')), id);
  EXPECT_EQ(errorCode(first), "replaced");
  auto bye = viewer.Take("bye");
  ASSERT_TRUE(bye);
  EXPECT_EQ(str(*bye, "reason"), "host-replaced");
  // New viewers reach the new host.
  WsClient v2(server->url());
  v2.send(json{{"t", "connect"}, {"id", id}});
  ASSERT_TRUE(v2.Take("session"));
  EXPECT_TRUE(second.Take("incoming"));
  // A check for absence waits out its whole timeout, so it is kept short. It runs after the second
  // host has received the session, when a misrouted copy would have been sent too.
  EXPECT_FALSE(first.Take("incoming", {}, 200ms));
}

// Either side vanishing mid-session reaches the other side as "bye".
TEST(SignalService, ASideThatVanishesBecomesByeToTheOther) {
  auto server = start(ServerConfig{});
  ASSERT_TRUE(server);
  struct Case {
    const char* who;
    const char* reasonSeen;
  } cases[] = {{"viewer", "peer-disconnected"}, {"host", "host-offline"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.who);
    auto host = std::make_unique<WsClient>(server->url());
    auto viewer = std::make_unique<WsClient>(server->url());
    // Both cases share one server, so a random secret gives each round a device of its own.
    const std::string id = registerHost(*host, randomHex(32).value());
    viewer->send(json{{"t", "connect"}, {"id", id}, {"name", "Ayşe"}, {"tech", "t1"}});
    auto s = viewer->Take("session");
    ASSERT_TRUE(s);
    const std::string sid = str(*s, "sid");
    ASSERT_TRUE(host->Take("incoming", sid));
    host->send(json{{"t", "auth-result"}, {"sid", sid}, {"ok", true}});
    ASSERT_TRUE(viewer->Take("auth-result", sid));

    // These are references to the owning pointers, so gone.reset() destroys the client itself. In
    // the "viewer" case gone is the viewer, and the host is left to receive "peer-disconnected".
    auto& gone = std::string(k.who) == "viewer" ? viewer : host;
    auto& left = std::string(k.who) == "viewer" ? host : viewer;
    gone.reset();
    auto bye = left->Take("bye", sid);
    ASSERT_TRUE(bye);
    EXPECT_EQ(str(*bye, "reason"), k.reasonSeen);
  }
}

TEST(SignalService, ViewerAuthWithoutIceServersGetsTheConfiguredTurn) {
  ServerConfig c;
  c.turn.urls = {"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"};
  c.turn.secret = "paylaşılan";
  auto server = start(c);
  ASSERT_TRUE(server);
  WsClient host(server->url()), viewer(server->url());
  const std::string id = registerHost(host, randomHex(32).value());
  viewer.send(json{{"t", "connect"}, {"id", id}});
  const std::string sid = str(*viewer.Take("session"), "sid");
  viewer.send(json{{"t", "auth"}, {"sid", sid}, {"proof", "p"}});
  auto auth = host.Take("auth", sid);
  ASSERT_TRUE(auth);
  const json ice = (*auth)["iceServers"];
  // The two configured URLs arrive as two entries in their configured order, so index 1 is the
  // TURN server, the one that needs a username and credential.
  ASSERT_EQ(ice.size(), 2u);
  EXPECT_EQ(ice[1]["urls"][0], "turn:127.0.0.1:3478?transport=udp");
  // "<expiry>:temrik" with a credential the TURN server can recompute.
  EXPECT_NE(str(ice[1], "username").find(":temrik"), std::string::npos);
  // 28 characters is the Base64 length of a 20-byte digest such as HMAC-SHA1: 7 groups of 4,
  // padding included.
  EXPECT_EQ(str(ice[1], "credential").size(), 28u);
  // A viewer's own list is passed through untouched.
  const json own = json::array({{{"urls", "stun:example.invalid"}}});
  viewer.send(json{{"t", "auth"}, {"sid", sid}, {"proof", "p"}, {"iceServers", own}});
  EXPECT_EQ((*host.Take("auth", sid))["iceServers"], own);

  // The console's configuration lists the same two servers. consoleUrl() ends in a slash, so file
  // names are appended directly.
  auto cfg = test::HttpGet(server->consoleUrl() + "config.json");
  EXPECT_EQ(cfg.status, 200);
  EXPECT_EQ(parseJSON(cfg.body)->at("iceServers").size(), 2u);
}

TEST(SignalService, ServesTheEmbeddedConsoleUnderAStrictPolicy) {
  auto server = start(ServerConfig{});
  ASSERT_TRUE(server);
  auto page = test::HttpGet(server->consoleUrl());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_NE(page.csp.find("script-src 'self'"), std::string::npos);
  // 'unsafe-inline' anywhere in the policy would let inline code or styles run, so the whole
  // header is searched.
  EXPECT_EQ(page.csp.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(test::HttpGet(server->consoleUrl() + "index.html").body, page.body);
  EXPECT_EQ(test::HttpGet(server->consoleUrl() + "yok.js").status, 404);
}

TEST(SignalService, IndirServesFilesAndRefusesEveryWayOut) {
  test::TempDir dir;
  const std::string root = dir.file("indir");
  std::filesystem::create_directories(root + "/mac");
  std::ofstream(root + "/versions.json") << R"({"lite":{}})";
  std::ofstream(root + "/mac/app.zip") << "zip";
  std::ofstream(root + "/.hidden") << "no";
  // This file lies one level above the served root, so the climbing paths and both links below
  // lead to a file that really exists. A 404 for them is then a refusal, not a missing target.
  std::ofstream(dir.file("secret.txt")) << "outside";
  std::filesystem::create_symlink(dir.file("secret.txt"), root + "/link.txt");
  std::filesystem::create_directory_symlink(dir.path(), root + "/up");
  ServerConfig c;
  c.indirDir = root;
  auto server = start(c);
  ASSERT_TRUE(server);
  const std::string base = server->consoleUrl() + "indir/";

  // The permitted files are fetched first, which shows the folder is being served; otherwise the
  // refusals below could pass with nothing configured.
  auto manifest = test::HttpGet(base + "versions.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.body, R"({"lite":{}})");
  EXPECT_EQ(manifest.contentType, "application/json");
  EXPECT_EQ(test::HttpGet(base + "mac/app.zip").body, "zip");

  // Encoded forms are listed because they become separators or dots only after decoding:
  // "mac/..%2f..%2fsecret.txt" turns into "mac/../../secret.txt", which is the file above the
  // root.
  const char* refused[] = {
      "mac",              // no listing of a subfolder
      "mac/",             //
      "../secret.txt",    // climbing out
      "..%2Fsecret.txt",  // climbing out, encoded
      "mac/..%2f..%2fsecret.txt",
      "%2e%2e/secret.txt",
      ".hidden",        // hidden names
      "link.txt",       // a symbolic link out
      "up/secret.txt",  // through a linked folder
      "mac//app.zip",   // empty components
      "nothing.json",
  };
  for (const char* p : refused) {
    SCOPED_TRACE(p);
    auto a = test::HttpGet(base + p);
    // libsoup itself answers 400 to some dot segments before we see them.
    EXPECT_TRUE(a.status == 404 || a.status == 400) << a.status;
    // "outside" is the full content of secret.txt, so this catches a leak even in a response with
    // an error status.
    EXPECT_EQ(a.body.find("outside"), std::string::npos);
  }
}

}  // namespace
}  // namespace qel
