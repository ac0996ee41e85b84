// A stand-in for the host inside an installation folder, for the tests of
// the real installation. Each start appends the folder's "version" file to
// $QEL_TEST_MARKER. The first start (an empty marker) with
// $QEL_TEST_ARCHIVE_URL set installs that archive as the host would:
// it prints "staged" (or "error: <text>") on standard output, waits for a
// line on standard input, the test's go-ahead, and ends; the swap script
// then replaces the folder and starts the program found there.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/linux/update/install_folder.h"
#include "platform/linux/update/linux_installer.h"

namespace {

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main() {
  using namespace qel;
  const char* marker = std::getenv("QEL_TEST_MARKER");
  if (!marker) return 2;
  const std::string program = linux_update::runningProgram();
  const std::string folder = program.substr(0, program.rfind('/'));
  const bool first = read(marker).empty();
  std::ofstream(marker, std::ios::app) << read(folder + "/version");

  const char* url = std::getenv("QEL_TEST_ARCHIVE_URL");
  if (!first || !url) return 0;
  const char* sha = std::getenv("QEL_TEST_ARCHIVE_SHA");
  linux_update::LinuxInstaller installer;
  update::Cancellation cancel;
  bool quit = false;
  auto r = installer.applyUpdate(cancel, {"2", url, sha ? sha : "", 0}, {}, [&] { quit = true; });
  if (r && quit)
    std::cout << "staged" << std::endl;
  else
    std::cout << "error: " << (r ? std::string("quit not called") : r.error().msg) << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
