/*
 * Runs the parser on made-up command lines and passes the accepted ones to Validate. The first
 * test covers what ParseArgs stores and refuses by itself; the second covers rules that show only
 * once the whole config is known.
 */
#include "server/config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qel::server {
namespace {

Result<ServerConfig> parse(std::vector<std::string> args) {
  // ParseArgs starts at index 1, so a program name has to fill slot 0. It goes in before the
  // pointers are taken, because inserting moves the strings.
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
    // Parsing must succeed even for the invalid cases, so that the refusal expected below can come
    // only from Validate. Cases without --listen use the loopback default and so pass the plain
    // HTTP rule.
    ASSERT_TRUE(c);
    EXPECT_EQ(static_cast<bool>(Validate(*c)), k.valid);
  }
}

}  // namespace
}  // namespace qel::server
