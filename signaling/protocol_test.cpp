/*
 * Pins the auth-result messages, the password proof and the ICE list reader to fixed expected
 * values. Messages and servers are compared whole, so an extra member or a changed order fails as
 * well as a wrong value.
 */
#include "signaling/protocol.h"

#include <gtest/gtest.h>

namespace qel::proto {
namespace {

TEST(Protocol, RefusalsCarryAReasonAndSuccessNone) {
  EXPECT_EQ(authResult("s", true), json({{"t", "auth-result"}, {"sid", "s"}, {"ok", true}}));
  EXPECT_EQ(authResult("s", false, kBusy),
            json({{"t", "auth-result"}, {"sid", "s"}, {"ok", false}, {"reason", "busy"}}));
}

// The literal digest fixes the key, the separator and the order of nonce and sid; an expectation
// built by calling proof would change along with it.
TEST(Protocol, ProofIsHmacOverNonceAndSid) {
  // HMAC-SHA256(key "kiraz42", "00ff:abc"), computed independently.
  EXPECT_EQ(proof("kiraz42", "00ff", "abc"),
            "1e0bc4af11a3c0c943ff1e67cde8242d2e85884f7bbc0f0e0a6b4375ac30e504");
}

TEST(ParseICE, ReadsServersLeniently) {
  struct Case {
    const char* name;
    // Must be valid JSON, since json::parse throws on malformed text before parseICE is reached.
    const char* in;
    std::vector<IceServer> want;
  } cases[] = {
      {"not a list", R"({"urls":"stun:a"})", {}},
      {"null", "null", {}},
      {"one text url", R"([{"urls":"stun:a:3478"}])", {{{"stun:a:3478"}, "", ""}}},
      {"empty text url kept", R"([{"urls":""}])", {{{""}, "", ""}}},
      {"list keeps only texts", R"([{"urls":["turn:t?transport=udp",7,null,"turns:t:443"],
         "username":"u","credential":"c"}])",
       {{{"turn:t?transport=udp", "turns:t:443"}, "u", "c"}}},
      {"missing or empty urls dropped", R"([{"username":"u"},{"urls":[]},{"urls":[1]},{"urls":5}])",
       {}},
      {"non-objects skipped, order kept", R"(["x",{"urls":"stun:1"},3,{"urls":["stun:2"]}])",
       {{{"stun:1"}, "", ""}, {{"stun:2"}, "", ""}}},
      {"ill-typed credentials read as empty", R"([{"urls":"turn:t","username":1,"credential":{}}])",
       {{{"turn:t"}, "", ""}}},
  };
  for (const auto& tc : cases) {
    // Adds the row's name to a failure, as all rows share one EXPECT_EQ.
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(parseICE(json::parse(tc.in)), tc.want);
  }
}

}  // namespace
}  // namespace qel::proto
