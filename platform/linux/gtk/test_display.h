#pragma once

// Test helpers for the GTK layer (used by the *_test.cpp files only).

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/xvfb.h"

namespace qel::test {

// One X server for the whole test program: GTK opens its display once per
// process and cannot move to another server afterwards. Stopped at exit.
//
// Also keeps GTK and GIO off any session bus the test did not set up: with
// no address, GIO would launch a bus daemon bound to the X server, which
// outlives the test, and local files need no desktop file-system service.
inline Xvfb& sharedXvfb() {
  ::setenv("GIO_USE_VFS", "local", 0);
  ::setenv("NO_AT_BRIDGE", "1", 0);
  ::setenv("GSETTINGS_BACKEND", "memory", 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qel-test-no-bus", 0);
  static Xvfb x(1920, 1080, 24);
  return x;
}

// Where screenshots go: <build dir>/screenshots.
inline std::string screenshotDir() {
  const char* bin = std::getenv("QEL_BINARY_DIR");
  std::string dir = std::string(bin && *bin ? bin : QEL_TEST_BUILD_DIR) + "/screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// Saves the whole screen of the shared server as <name>.png.
inline bool saveScreenshot(const std::string& name) {
  const std::string path = screenshotDir() + "/" + name + ".png";
  return sharedXvfb().run("import -window root '" + path + "'") == 0;
}

}  // namespace qel::test
