#pragma once

// Where the viewer's keys sit on the X server's keyboard. Keys are found by
// their XKB key names ("AC01" is the key right of Caps Lock), which name
// physical positions just as the viewer's key names do, so the result does
// not depend on the layout the local user has chosen; keysyms would.

#include <X11/Xlib.h>

#include <array>
#include <optional>
#include <string_view>

#include "input/keymap.h"
#include "shell/error.h"

namespace qel::x11 {

// The XKB key name of a key position (at most four characters).
std::string_view xkbKeyName(KeyId k);

class Keymap {
 public:
  // Reads the server's key names and aliases once. Fails when the server has
  // no XKB extension. The caller's connection; no state kept on it.
  static Result<Keymap> Load(Display* d);

  // The server's keycode for the key; nullopt when its keyboard has no key
  // of that name.
  std::optional<KeyCode> Code(KeyId k) const;

 private:
  std::array<KeyCode, kKeyCount> codes_{};  // 0: the server has no such key
};

}  // namespace qel::x11
