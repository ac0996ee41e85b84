#pragma once

// What every fuzz target shares: the input cut into messages, and a process
// that never touches the real home folder.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

namespace qel::fuzz {

// The input as a sequence of messages: one per line. JSON text never holds a
// raw line break inside a value, so one line is one message as the peer
// would send it; an input without line breaks is one message.
inline std::vector<std::string_view> lines(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    out.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Stops the run at once: the invariant a target checks does not hold.
[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

// A private temporary folder for the whole run, removed at exit; HOME and
// the XDG folders point into it, so settings or downloads written by the
// code under test stay there.
inline const std::filesystem::path& sandbox() {
  static const std::filesystem::path root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) violated("no temporary folder");
    std::filesystem::path p = tmpl;
    for (const char* sub : {"home", "config", "data", "cache"})
      std::filesystem::create_directories(p / sub);
    ::setenv("HOME", (p / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (p / "cache").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(sandbox(), ec);
    });
    return p;
  }();
  return root;
}

}  // namespace qel::fuzz
