/*
 * Maps key names to KeyId and back. Both directions draw on one array made from QEL_KEYS, whose
 * order also numbers the enum, so an index is a KeyId value.
 */
#include "input/keymap.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qel {
namespace {

constexpr std::array<std::string_view, kKeyCount> kNames = {
#define QEL_KEY_NAME(name) #name,
    QEL_KEYS(QEL_KEY_NAME)
#undef QEL_KEY_NAME
};

// Names sorted once, for lookups by binary search on every key event.
const std::array<std::pair<std::string_view, KeyId>, kKeyCount>& sortedNames() {
  static const auto sorted = [] {
    std::array<std::pair<std::string_view, KeyId>, kKeyCount> a{};
    for (size_t i = 0; i < kKeyCount; ++i) a[i] = {kNames[i], static_cast<KeyId>(i)};
    std::sort(a.begin(), a.end());
    return a;
  }();
  return sorted;
}

}  // namespace

std::optional<KeyId> keyFromName(std::string_view name) {
  const auto& a = sortedNames();
  auto it = std::lower_bound(a.begin(), a.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  // lower_bound gives the first name not less than the one sought, so "Key" lands on "KeyA" and
  // must be refused.
  if (it == a.end() || it->first != name) return std::nullopt;
  return it->second;
}

std::string_view keyName(KeyId k) {
  auto i = static_cast<size_t>(k);
  // A value outside the enum gives an empty name.
  return i < kKeyCount ? kNames[i] : std::string_view();
}

}  // namespace qel
