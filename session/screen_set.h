#pragma once

// The screens a session offers and the one it shows, kept in one place: the
// control channel reports them, input is mapped onto the shown one, and the
// video pipeline is told when it changes.

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "video/screen.h"

namespace qel {

class ScreenSet {
 public:
  // The first listed screen is shown first; `screens` is not empty.
  explicit ScreenSet(std::vector<Screen> screens);

  std::vector<Screen> List() const;
  Screen Shown() const;
  // Shows the listed screen with this ID and returns it; nullopt, with
  // nothing changed, when no listed screen has that ID.
  std::optional<Screen> Show(std::string_view id);
  // A fresh list replaces the old one whole. The shown screen stays what it
  // was, even when the new list no longer has it.
  void Replace(std::vector<Screen> screens);

 private:
  mutable std::mutex mu_;
  std::vector<Screen> list_;  // guarded by mu_
  Screen shown_;              // guarded by mu_
};

}  // namespace qel
