/*
 * Runs parseICE over a table of JSON texts and compares the whole resulting list, so order, URLs
 * and credentials are checked together.
 */
#include "session/ice.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

struct Case {
  const char* name;
  const char* input;
  std::vector<IceServer> want;
};

TEST(ParseICE, ReadsServerListLeniently) {
  const Case cases[] = {
      {"not a list", R"({"urls":"stun:a"})", {}},
      {"null", "null", {}},
      {"one text url", R"([{"urls":"stun:a:3478"}])", {{{"stun:a:3478"}, "", ""}}},
      {"empty text url is kept", R"([{"urls":""}])", {{{""}, "", ""}}},
      {"non-texts in the list are skipped",
       R"([{"urls":["turn:t?transport=udp",5,null,"turns:t"],"username":"u","credential":"p"}])",
       {{{"turn:t?transport=udp", "turns:t"}, "u", "p"}}},
      {"missing and empty urls drop the entry",
       R"([{"username":"u"},{"urls":[]},{"urls":[1]},{"urls":{}},{"urls":"stun:b"}])",
       {{{"stun:b"}, "", ""}}},
      {"non-objects skipped, order kept",
       R"(["stun:x",3,{"urls":"stun:1"},{"urls":["stun:2"]}])",
       {{{"stun:1"}, "", ""}, {{"stun:2"}, "", ""}}},
      {"ill-typed credentials are empty",
       R"([{"urls":"turn:t","username":7,"credential":{"a":1}}])", {{{"turn:t"}, "", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parseJSON(c.input);
    // Stops the test when a table text is not valid JSON, since the result is dereferenced next.
    // The text "null" has to pass here: it parses to a JSON null, which is a value and not a
    // missing result.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(parseICE(*v), c.want);
  }
}

}  // namespace
}  // namespace qel
