#include "server/config.h"

#include <gtest/gtest.h>

#include "server/id_store.h"
#include "tests/support/temp_dir.h"

namespace qel::server {
namespace {

Result<ServerConfig> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "qel-signal-server");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return ParseArgs(static_cast<int>(argv.size()), argv.data());
}

TEST(ServerConfig, ParsesOptionsAndRefusesBadOnes) {
  auto c = parse({"--listen=::", "--port=8443", "--turn=stun:a", "--turn=turn:b", "--idle=5000",
                  "--allow-plain", "--redis=/run/redis.sock"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->address, "::");
  EXPECT_EQ(c->port, 8443);
  EXPECT_EQ(c->turn.urls, (std::vector<std::string>{"stun:a", "turn:b"}));
  EXPECT_EQ(c->limits.idleMs, 5000);
  EXPECT_TRUE(c->allowPlain);
  EXPECT_EQ(c->redis, "/run/redis.sock");

  EXPECT_EQ(parse({"--help"}).error().message(), "help");
  for (const char* bad :
       {"--port=70000", "--port=12x", "--idle=0", "--data-dir=", "--nope", "--port"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse({bad}));
  }
}

TEST(ServerConfig, PlainHttpOnlyOnLoopbackAndCertificatesInPairs) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    bool valid;
  } cases[] = {
      {{"--listen=127.0.0.1"}, true},
      {{"--listen=::1"}, true},
      {{"--listen=0.0.0.0"}, false},
      {{"--listen=0.0.0.0", "--allow-plain"}, true},
      {{"--listen=example.net"}, false},  // an address, not a name
      {{"--cert=" + dir.file("missing.pem"), "--key=" + dir.file("missing.pem")}, false},
      {{"--cert=" + dir.file("c.pem")}, false},
      {{"--indir=" + dir.file("nope")}, false},
      {{"--turn-secret=s", "--turn-password=p"}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args[0]);
    auto c = parse(k.args);
    ASSERT_TRUE(c);
    EXPECT_EQ(static_cast<bool>(Validate(*c)), k.valid);
  }
}

TEST(IdStore, ForgetsTheLeastRecentlySeenDeviceWhenFull) {
  test::TempDir dir;
  auto s = IdStore::Open(dir.path(), 2);
  ASSERT_TRUE(s);
  const std::string a = *s->Assign("a", "", 100), b = *s->Assign("b", "", 200);
  EXPECT_EQ(*s->Assign("a", "", 300), a);  // a seen again: b is now the oldest
  const std::string c = *s->Assign("c", "", 400);
  EXPECT_EQ(s->Size(), 2u);
  auto reopened = IdStore::Open(dir.path(), 2);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->Assign("a", "", 500), a);
  EXPECT_EQ(*reopened->Assign("c", "", 500), c);
  EXPECT_EQ(reopened->Size(), 2u);
  EXPECT_NE(*reopened->Assign("b", "", 600), b);  // b was forgotten: a new ID
}

// The host connected longest registered first; it must not be the one
// forgotten (its ID could then be given to another device).
TEST(IdStore, AConnectedDeviceIsNeverTheOneForgotten) {
  auto s = IdStore::Open("", 2);
  ASSERT_TRUE(s);
  const std::string a = *s->Assign("a", "", 100);
  s->SetOnline(a, true, 100);
  const std::string b = *s->Assign("b", "", 200);
  const std::string c = *s->Assign("c", "", 300);  // b goes, though a is older
  EXPECT_EQ(*s->Assign("a", "", 400), a);
  EXPECT_EQ(s->Size(), 2u);
  s->SetOnline(c, true, 400);
  EXPECT_FALSE(s->Assign("d", "", 500));  // full of connected devices
  s->SetOnline(a, false, 600);
  EXPECT_TRUE(s->Assign("d", b, 700));  // a left: now it may go
  EXPECT_EQ(*s->Assign("c", "", 800), c);
}

TEST(IdStore, ADamagedFileIsAnErrorNotAFreshStart) {
  test::TempDir dir;
  ASSERT_TRUE(IdStore::Open(dir.path(), 10));
  ASSERT_TRUE(WriteFileAtomically(dir.file("devices.json"), "{not json"));
  EXPECT_FALSE(IdStore::Open(dir.path(), 10));
}

}  // namespace
}  // namespace qel::server
