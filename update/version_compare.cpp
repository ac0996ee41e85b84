#include "update/version_compare.h"

#include <algorithm>
#include <vector>

#include "shell/version.h"

namespace qel::update {
namespace {

// A part as a decimal number without leading zeros, "0" when it is not plain
// digits. Kept as text so that no length of digits can overflow.
std::string numericPart(std::string_view part) {
  if (part.empty() ||
      !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "0";
  const size_t first = part.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(part.substr(first));
}

std::vector<std::string> firstThree(std::string_view v) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    const size_t dot = v.find('.', start);
    parts.push_back(
        numericPart(v.substr(start, dot == std::string_view::npos ? v.npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  parts.resize(3, "0");
  return parts;
}

}  // namespace

bool newerVersion(std::string_view candidate, std::string_view current) {
  const auto a = firstThree(candidate);
  const auto b = firstThree(current);
  for (size_t i = 0; i < 3; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i].size() != b[i].size()) return a[i].size() > b[i].size();
    return a[i] > b[i];
  }
  return false;
}

std::string appVersion() {
  const std::string v = kVersion;
  return v.substr(0, v.find('-'));
}

std::string webBase(std::string_view signalingUrl) {
  std::string s(signalingUrl);
  auto replaceFirst = [&s](std::string_view from, std::string_view to) {
    const size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
  };
  replaceFirst("wss://", "https://");
  replaceFirst("ws://", "http://");
  // Past "https://": the first "/" from here on starts the path.
  constexpr size_t kAfterScheme = 8;
  if (s.size() > kAfterScheme) {
    const size_t slash = s.find('/', kAfterScheme);
    if (slash != std::string::npos) s.resize(slash);
  }
  return s;
}

}  // namespace qel::update
