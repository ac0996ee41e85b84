/*
 * Replaces each --config=FILE argument with the options read from that file, leaving the others in
 * their order. ExpandConfigFiles walks the arguments and readInto appends to the same vector,
 * which is what keeps a file's options at the flag's place. The first bad file or line ends the
 * whole expansion with an error.
 */
#include "server/options_file.h"

#include <fstream>
#include <string_view>

namespace qel::server {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

Result<void> readInto(const std::string& path, std::vector<std::string>& out) {
  std::ifstream in(path);
  if (!in) return fail("ayar dosyası okunamadı: " + path);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    const std::string_view l = trim(line);
    // '#' starts a comment only at the front of a line; in "a = b # c" the value is "b # c".
    if (l.empty() || l.front() == '#') continue;
    const auto eq = l.find('=');
    const std::string_view name = trim(l.substr(0, eq));
    // Without '=' eq is npos and eq + 1 would wrap to 0, making the whole line its own value.
    std::string_view value = eq == std::string_view::npos ? "" : trim(l.substr(eq + 1));
    // Quotes come off after trimming, so blanks inside them survive. A value of "" becomes empty
    // and the line adds nothing.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    const auto where = [&] { return path + ":" + std::to_string(n) + ": "; };
    if (name.empty() || name.starts_with('-') || name.find_first_of(" \t") != std::string::npos)
      return fail(where() + "seçenek adı bekleniyordu: " + std::string(l));
    if (name == "config") return fail(where() + "ayar dosyası başka bir ayar dosyası okutamaz");
    if (eq == std::string_view::npos)
      out.push_back("--" + std::string(name));
    else if (!value.empty())
      out.push_back("--" + std::string(name) + "=" + std::string(value));
  }
  return ok();
}

}  // namespace

Result<std::vector<std::string>> ExpandConfigFiles(int argc, const char* const* argv) {
  std::vector<std::string> out;
  constexpr std::string_view kFlag = "--config=";
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i] ? argv[i] : "";
    // Index 0 is the program name and is copied even if it looks like the flag.
    if (i > 0 && a.starts_with(kFlag)) {
      if (auto r = readInto(std::string(a.substr(kFlag.size())), out); !r)
        return std::unexpected(r.error());
    } else {
      out.emplace_back(a);
    }
  }
  return out;
}

}  // namespace qel::server
