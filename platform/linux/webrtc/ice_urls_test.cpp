#include "platform/linux/webrtc/ice_urls.h"

#include <gtest/gtest.h>

namespace qel::webrtc {
namespace {

TEST(IceUrls, MapsStunAndTurnOntoWebrtcbin) {
  struct Case {
    const char* name;
    std::vector<IceServer> in;
    std::string stun;
    std::vector<std::string> turns;  // url, in order; the first is the property
    size_t skipped;
  };
  const Case cases[] = {
      {"stun with default port",
       {{{"stun:stun.example.org"}, "", ""}},
       "stun://stun.example.org:3478",
       {},
       0},
      {"only the first stun server is used",
       {{{"stun:a:1", "stun:b:2"}, "", ""}},
       "stun://a:1",
       {},
       1},
      {"turn over udp, tcp and tls, credentials escaped",
       {{{"turns:t.example:443?transport=tcp", "turn:t.example?transport=tcp",
          "turn:t.example:3478"},
         "u:1",
         "p@ss"}},
       "",
       {"turn://u%3A1:p%40ss@t.example:3478", "turns://u%3A1:p%40ss@t.example:443",
        "turn://u%3A1:p%40ss@t.example:3478?transport=tcp"},
       0},
      {"ipv6 host", {{{"turn:[::1]:3478"}, "u", "p"}}, "", {"turn://u:p@[::1]:3478"}, 0},
      {"valid but inexpressible urls are skipped",
       {{{"turns:h?transport=udp", "stuns:h", "stun:a", "stun:b"}, "u", "p"}},
       "stun://a:3478",
       {},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mapIceServers(c.in);
    EXPECT_EQ(m.stun, c.stun);
    std::vector<std::string> urls;
    for (const auto& t : m.turns) urls.push_back(t.url);
    EXPECT_EQ(urls, c.turns);
    EXPECT_EQ(m.skipped.size(), c.skipped);
    EXPECT_EQ(m.error, "");
  }
}

TEST(IceUrls, MalformedUrlsAndTurnWithoutCredentialsAreRefused) {
  const std::vector<IceServer> cases[] = {
      {{{""}, "", ""}},
      {{{"http://x"}, "", ""}},
      {{{"turn:h:99999"}, "u", "p"}},
      {{{"turn:h?x=y"}, "u", "p"}},
      {{{"stun:h?transport=tcp"}, "", ""}},
      {{{"turn:h"}, "", ""}},
      {{{"stun:ok"}, "", ""}, {{"turns:h"}, "u", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back().urls[0]);
    EXPECT_NE(mapIceServers(c).error, "");
  }
}

TEST(IceUrls, RelayTransportFollowsThePriorityNotTheTurnProperty) {
  auto mixed = mapIceServers({{{"turn:t:3478", "turns:t:5349"}, "u", "p"}});
  auto tlsOnly = mapIceServers({{{"turns:t:5349"}, "u", "p"}});
  struct Case {
    const char* name;
    const IceMapping& m;
    unsigned priority;
    std::string stats;
    std::string want;
  } cases[] = {
      {"udp relay", mixed, 30u << 24 | 1234, "udp", "udp"},
      {"webrtcbin echoes the udp property for a tls relay", mixed, 20u << 24 | 99, "udp", "tls"},
      {"webrtcbin names a tcp relay it knows", tlsOnly, 20u << 24, "tcp", "tcp"},
      {"no statistic, only tls configured", tlsOnly, 20u << 24, "none", "tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relayTransport(c.m, c.priority, c.stats), c.want);
  }
}

}  // namespace
}  // namespace qel::webrtc
