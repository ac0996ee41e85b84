#include "shell/utf8.h"

#include <glib.h>

namespace qel::utf8 {

Char Decode(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // ASCII, NUL included (GLib treats NUL as the end of the text).
  if (lead < 0x80) return {lead, 1};
  const gunichar cp = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
  // (gunichar)-1: invalid; (gunichar)-2: cut off by the end of the text.
  if (cp == static_cast<gunichar>(-1) || cp == static_cast<gunichar>(-2)) return {U'\uFFFD', 1};
  return {cp, static_cast<size_t>(g_unichar_to_utf8(cp, nullptr))};
}

std::string Encode(char32_t cp) {
  char buf[6];
  const gint n = g_unichar_to_utf8(cp, buf);
  return std::string(buf, static_cast<size_t>(n));
}

std::string_view Cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t i = 0;
  while (i < max) {
    // Valid runs are skipped in one call; the loop body runs only at a bad
    // byte, at a NUL, or at a character that straddles the limit.
    const gchar* end = nullptr;
    g_utf8_validate_len(s.data() + i, max - i, &end);
    i = static_cast<size_t>(end - s.data());
    if (i >= max) break;
    const size_t len = Decode(s, i).len;
    if (i + len > max) return s.substr(0, i > 0 ? i : max);
    i += len;
  }
  return s.substr(0, max);
}

std::vector<std::string> Split(std::string_view s, size_t max) {
  if (max == 0) max = 1;
  std::vector<std::string> out;
  while (!s.empty()) {
    std::string_view piece = Cut(s, max);
    out.emplace_back(piece);
    s.remove_prefix(piece.size());
  }
  return out;
}

}  // namespace qel::utf8
