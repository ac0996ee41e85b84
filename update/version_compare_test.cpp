#include "update/version_compare.h"

#include <gtest/gtest.h>

namespace qel::update {
namespace {

TEST(NewerVersion, AgainstTheRunningVersion) {
  struct Case {
    const char* candidate;
    bool newer;
  } const kCases[] = {
      {"1.5.10", true},                       // numbers, not text: 10 > 9
      {"1.5.9", false},                       // the same
      {"1.5.9.7", false},                     // a fourth part is never read
      {"1.6", true},                          // a missing part counts as 0
      {"v2.0.0", false},                      // "v2" is not plain digits: 0
      {"2.0.0-beta", true},                   // "0-beta" counts as 0, the 2 decides
      {"1.5.8", false},                       // older
      {"", false},                            // nothing at all: 0.0.0
      {"01.05.010", true},                    // leading zeros change nothing
      {"1.5.99999999999999999999999", true},  // no overflow
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(newerVersion(c.candidate, "1.5.9"), c.newer);
  }
}

TEST(NewerVersion, TheRunningVersionIsTheNumericPart) {
  EXPECT_EQ(appVersion(), "1.5.9");
}

TEST(WebBase, FromTheSignalingAddress) {
  struct Case {
    const char* signaling;
    const char* base;
  } const kCases[] = {
      {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
      {"wss://signal.temrik.example/ws", "https://signal.temrik.example"},
      {"wss://h.example:8443/a/b/ws", "https://h.example:8443"},
      {"ws://h", "http://h"},  // no path to cut
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.signaling);
    EXPECT_EQ(webBase(c.signaling), c.base);
  }
}

}  // namespace
}  // namespace qel::update
