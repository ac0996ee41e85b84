#pragma once

// The keys a viewer can press, named as web keyboard events name physical
// key positions ("KeyA" is the key left of "KeyS" whatever letter the layout
// puts on it). KeyId is the portable identity of such a position; each
// platform maps it to its own codes (X11: XKB key names, keymap_x11.h).
//
//   if (auto k = keyFromName("ShiftLeft")) { ... *k == KeyId::ShiftLeft ... }

#include <cstddef>
#include <optional>
#include <string_view>

namespace qel {

// Every known key, one row each. Names missing here (Fn, Pause, ScrollLock,
// ...) are not keys for any injector: pressing them injects nothing.
// clang-format off
#define QEL_KEYS(X)                                                                               \
  X(Escape) X(Digit1) X(Digit2) X(Digit3) X(Digit4) X(Digit5) X(Digit6) X(Digit7) X(Digit8)       \
  X(Digit9) X(Digit0) X(Minus) X(Equal) X(Backspace) X(Tab) X(KeyQ) X(KeyW) X(KeyE) X(KeyR)        \
  X(KeyT) X(KeyY) X(KeyU) X(KeyI) X(KeyO) X(KeyP) X(BracketLeft) X(BracketRight) X(Enter)          \
  X(ControlLeft) X(KeyA) X(KeyS) X(KeyD) X(KeyF) X(KeyG) X(KeyH) X(KeyJ) X(KeyK) X(KeyL)           \
  X(Semicolon) X(Quote) X(Backquote) X(ShiftLeft) X(Backslash) X(KeyZ) X(KeyX) X(KeyC) X(KeyV)     \
  X(KeyB) X(KeyN) X(KeyM) X(Comma) X(Period) X(Slash) X(ShiftRight) X(NumpadMultiply) X(AltLeft)   \
  X(Space) X(CapsLock) X(F1) X(F2) X(F3) X(F4) X(F5) X(F6) X(F7) X(F8) X(F9) X(F10) X(F11) X(F12)  \
  X(F13) X(F14) X(F15) X(F16) X(F17) X(F18) X(F19) X(F20) X(NumLock) X(Numpad7) X(Numpad8)        \
  X(Numpad9) X(NumpadSubtract) X(Numpad4) X(Numpad5) X(Numpad6) X(NumpadAdd) X(Numpad1)            \
  X(Numpad2) X(Numpad3) X(Numpad0) X(NumpadDecimal) X(NumpadEqual) X(NumpadComma)                  \
  X(IntlBackslash) X(IntlRo) X(IntlYen) X(NumpadEnter) X(ControlRight) X(NumpadDivide)             \
  X(PrintScreen) X(AltRight) X(Home) X(ArrowUp) X(PageUp) X(ArrowLeft) X(ArrowRight) X(End)        \
  X(ArrowDown) X(PageDown) X(Insert) X(Delete) X(MetaLeft) X(MetaRight) X(ContextMenu)             \
  X(AudioVolumeMute) X(AudioVolumeDown) X(AudioVolumeUp) X(Lang1) X(Lang2)
// clang-format on

enum class KeyId : unsigned short {
#define QEL_KEY_ENUM(name) name,
  QEL_KEYS(QEL_KEY_ENUM)
#undef QEL_KEY_ENUM
};

inline constexpr size_t kKeyCount = 0
// Each key adds a term to the sum above; a term, not an expression, so it
// takes no parentheses.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define QEL_KEY_COUNT(name) +1
    QEL_KEYS(QEL_KEY_COUNT)
#undef QEL_KEY_COUNT
    ;

// The key of a web key name; nullopt for names that are not keys here.
// Case-sensitive, as the names are.
[[nodiscard]] std::optional<KeyId> keyFromName(std::string_view name);

// The web name of a key.
std::string_view keyName(KeyId k);

}  // namespace qel
