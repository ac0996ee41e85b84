/*
 * Turns a JSON list of ICE servers into IceServer entries in one pass, skipping ill-typed parts
 * instead of reporting an error.
 */
#include "session/ice.h"

namespace qel {

std::vector<IceServer> parseICE(const json& value) {
  std::vector<IceServer> out;
  if (!value.is_array()) return out;
  for (const auto& el : value) {
    if (!el.is_object()) continue;
    IceServer s;
    if (auto it = el.find("urls"); it != el.end()) {
      if (it->is_array()) {
        for (const auto& u : *it)
          if (u.is_string()) s.urls.push_back(u.get<std::string>());
      } else if (it->is_string()) {
        s.urls.push_back(it->get<std::string>());  // even an empty text
      }
    }
    s.username = str(el, "username");
    s.credential = str(el, "credential");
    // Checked after reading, so a list holding only non-texts, such as [1], drops the entry too.
    if (!s.urls.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qel
