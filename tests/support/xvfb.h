#pragma once

#include <sys/types.h>

#include <string>

namespace qel::test {

// A private X server for one test: starts Xvfb on a display it picks itself
// (-displayfd), with -noreset so that monitors set with xrandr survive the
// last client leaving, and sets DISPLAY for the process. Stops the server on
// destruction and restores DISPLAY.
//
//   qel::test::Xvfb x;            // 1920x1080x24
//   ASSERT_TRUE(x.ok()) << x.error();
//
// Tests that need X use QEL_REQUIRE_XVFB(x): when Xvfb cannot start the test
// fails under CI (CI set) and is skipped elsewhere.
class Xvfb {
 public:
  explicit Xvfb(int width = 1920, int height = 1080, int depth = 24);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return display_ >= 0; }
  const std::string& error() const { return error_; }
  // ":N"
  std::string display() const;
  int number() const { return display_; }

  // Runs a command with DISPLAY set to this server; returns its exit status.
  int run(const std::string& command) const;

 private:
  pid_t pid_ = -1;
  int display_ = -1;
  std::string error_;
  std::string oldDisplay_;
  bool hadDisplay_ = false;
};

bool inCI();

}  // namespace qel::test

#define QEL_REQUIRE_XVFB(x)                                                     \
  do {                                                                          \
    if (!(x).ok()) {                                                            \
      if (::qel::test::inCI()) FAIL() << "Xvfb did not start: " << (x).error(); \
      GTEST_SKIP() << "Xvfb did not start: " << (x).error();                    \
    }                                                                           \
  } while (0)
