/*
 * Runs infoAnswer over a table of command lines and compares only the start of each answer, so
 * later help text can change freely.
 */
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include "shell/version.h"

namespace qel {
namespace {

TEST(InfoAnswer, VersionHelpOrNothing) {
  // Name and version are spelled out here, so a change to either constant fails this test until
  // the literal follows.
  const std::string version =
      std::string("Temrik Lite 1.5.9-lite ") + kOSName + "/" + kArchName + "\n";
  struct Case {
    std::vector<const char*> args;
    std::optional<std::string> starts;
  } const kCases[] = {
      {{"temrik-lite", "--version"}, version},
      {{"temrik-lite", "--settings-dir=/x", "--help"}, version + "\nUzak destek"},
      {{"temrik-lite"}, std::nullopt},
      {{"temrik-lite", "--wait-instance", "--settings-dir=/x"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    auto r = infoAnswer(static_cast<int>(c.args.size()), c.args.data());
    ASSERT_EQ(r.has_value(), c.starts.has_value());
    if (r) {
      EXPECT_EQ(r->substr(0, c.starts->size()), *c.starts);
    }
  }
}

}  // namespace
}  // namespace qel
