/*
 * Keeps the screen list and an independent copy of the shown screen under one mutex, and hands out
 * copies, so a later Replace invalidates nothing a caller holds.
 */
#include "session/screen_set.h"

#include <utility>

namespace qel {

// Reads list_, already filled because it is declared before shown_.
ScreenSet::ScreenSet(std::vector<Screen> screens)
    : list_(std::move(screens)), shown_(list_.empty() ? Screen{} : list_.front()) {}

std::vector<Screen> ScreenSet::List() const {
  std::lock_guard lock(mu_);
  return list_;
}

Screen ScreenSet::Shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::optional<Screen> ScreenSet::Show(std::string_view id) {
  std::lock_guard lock(mu_);
  for (const auto& s : list_) {
    if (s.id != id) continue;
    shown_ = s;
    return s;
  }
  return std::nullopt;
}

void ScreenSet::Replace(std::vector<Screen> screens) {
  std::lock_guard lock(mu_);
  list_ = std::move(screens);
}

}  // namespace qel
