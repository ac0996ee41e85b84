/*
 * Finds the server's keycode for each KeyId by matching XKB key names. A constant table gives
 * every KeyId its name; Load asks the server which keycode carries which name, adds the aliases,
 * and joins the two into an array indexed by KeyId. Code then only reads that array, without
 * talking to the server, so a Keymap is a snapshot that outlives the connection it was read from.
 * Keycode 0 marks a key the server lacks, which is not an error for Load.
 */
#include "platform/linux/x11/keymap_x11.h"

#include <X11/XKBlib.h>

#include <map>
#include <string>
#include <utility>

namespace qel::x11 {
namespace {

// In KeyId order. Keys whose X name is not the obvious one: Backspace is
// BKSP and Delete DELE (forward delete), ContextMenu is the PC menu key
// (COMP), Lang1/Lang2 are the Hangul and Hanja keys that Japanese keyboards
// use for kana and eisu, IntlRo and IntlYen are AB11 and AE13, and
// NumpadComma has no symbolic name in the evdev set, only I129.
// clang-format off
constexpr std::pair<KeyId, std::string_view> kXkbNames[] = {
    {KeyId::Escape, "ESC"},          {KeyId::Digit1, "AE01"},        {KeyId::Digit2, "AE02"},
    {KeyId::Digit3, "AE03"},         {KeyId::Digit4, "AE04"},        {KeyId::Digit5, "AE05"},
    {KeyId::Digit6, "AE06"},         {KeyId::Digit7, "AE07"},        {KeyId::Digit8, "AE08"},
    {KeyId::Digit9, "AE09"},         {KeyId::Digit0, "AE10"},        {KeyId::Minus, "AE11"},
    {KeyId::Equal, "AE12"},          {KeyId::Backspace, "BKSP"},     {KeyId::Tab, "TAB"},
    {KeyId::KeyQ, "AD01"},           {KeyId::KeyW, "AD02"},          {KeyId::KeyE, "AD03"},
    {KeyId::KeyR, "AD04"},           {KeyId::KeyT, "AD05"},          {KeyId::KeyY, "AD06"},
    {KeyId::KeyU, "AD07"},           {KeyId::KeyI, "AD08"},          {KeyId::KeyO, "AD09"},
    {KeyId::KeyP, "AD10"},           {KeyId::BracketLeft, "AD11"},   {KeyId::BracketRight, "AD12"},
    {KeyId::Enter, "RTRN"},          {KeyId::ControlLeft, "LCTL"},   {KeyId::KeyA, "AC01"},
    {KeyId::KeyS, "AC02"},           {KeyId::KeyD, "AC03"},          {KeyId::KeyF, "AC04"},
    {KeyId::KeyG, "AC05"},           {KeyId::KeyH, "AC06"},          {KeyId::KeyJ, "AC07"},
    {KeyId::KeyK, "AC08"},           {KeyId::KeyL, "AC09"},          {KeyId::Semicolon, "AC10"},
    {KeyId::Quote, "AC11"},          {KeyId::Backquote, "TLDE"},     {KeyId::ShiftLeft, "LFSH"},
    {KeyId::Backslash, "BKSL"},      {KeyId::KeyZ, "AB01"},          {KeyId::KeyX, "AB02"},
    {KeyId::KeyC, "AB03"},           {KeyId::KeyV, "AB04"},          {KeyId::KeyB, "AB05"},
    {KeyId::KeyN, "AB06"},           {KeyId::KeyM, "AB07"},          {KeyId::Comma, "AB08"},
    {KeyId::Period, "AB09"},         {KeyId::Slash, "AB10"},         {KeyId::ShiftRight, "RTSH"},
    {KeyId::NumpadMultiply, "KPMU"}, {KeyId::AltLeft, "LALT"},       {KeyId::Space, "SPCE"},
    {KeyId::CapsLock, "CAPS"},       {KeyId::F1, "FK01"},            {KeyId::F2, "FK02"},
    {KeyId::F3, "FK03"},             {KeyId::F4, "FK04"},            {KeyId::F5, "FK05"},
    {KeyId::F6, "FK06"},             {KeyId::F7, "FK07"},            {KeyId::F8, "FK08"},
    {KeyId::F9, "FK09"},             {KeyId::F10, "FK10"},           {KeyId::F11, "FK11"},
    {KeyId::F12, "FK12"},            {KeyId::F13, "FK13"},           {KeyId::F14, "FK14"},
    {KeyId::F15, "FK15"},            {KeyId::F16, "FK16"},           {KeyId::F17, "FK17"},
    {KeyId::F18, "FK18"},            {KeyId::F19, "FK19"},           {KeyId::F20, "FK20"},
    {KeyId::NumLock, "NMLK"},        {KeyId::Numpad7, "KP7"},        {KeyId::Numpad8, "KP8"},
    {KeyId::Numpad9, "KP9"},         {KeyId::NumpadSubtract, "KPSU"}, {KeyId::Numpad4, "KP4"},
    {KeyId::Numpad5, "KP5"},         {KeyId::Numpad6, "KP6"},        {KeyId::NumpadAdd, "KPAD"},
    {KeyId::Numpad1, "KP1"},         {KeyId::Numpad2, "KP2"},        {KeyId::Numpad3, "KP3"},
    {KeyId::Numpad0, "KP0"},         {KeyId::NumpadDecimal, "KPDL"}, {KeyId::NumpadEqual, "KPEQ"},
    {KeyId::NumpadComma, "I129"},    {KeyId::IntlBackslash, "LSGT"}, {KeyId::IntlRo, "AB11"},
    {KeyId::IntlYen, "AE13"},        {KeyId::NumpadEnter, "KPEN"},   {KeyId::ControlRight, "RCTL"},
    {KeyId::NumpadDivide, "KPDV"},   {KeyId::PrintScreen, "PRSC"},   {KeyId::AltRight, "RALT"},
    {KeyId::Home, "HOME"},           {KeyId::ArrowUp, "UP"},         {KeyId::PageUp, "PGUP"},
    {KeyId::ArrowLeft, "LEFT"},      {KeyId::ArrowRight, "RGHT"},    {KeyId::End, "END"},
    {KeyId::ArrowDown, "DOWN"},      {KeyId::PageDown, "PGDN"},      {KeyId::Insert, "INS"},
    {KeyId::Delete, "DELE"},         {KeyId::MetaLeft, "LWIN"},      {KeyId::MetaRight, "RWIN"},
    {KeyId::ContextMenu, "COMP"},    {KeyId::AudioVolumeMute, "MUTE"}, {KeyId::AudioVolumeDown, "VOL-"},
    {KeyId::AudioVolumeUp, "VOL+"},  {KeyId::Lang1, "HNGL"},         {KeyId::Lang2, "HJCV"},
};
// clang-format on

// Indexing by KeyId relies on the rows being complete and in order.
constexpr bool rowsInKeyOrder() {
  // The length is compared first, so that the loop never reads past the end of a table that is too
  // short.
  if (std::size(kXkbNames) != kKeyCount) return false;
  for (size_t i = 0; i < kKeyCount; ++i)
    if (static_cast<size_t>(kXkbNames[i].first) != i) return false;
  return true;
}
// Checked at compile time: a KeyId added or moved without its row stops the build, where it would
// otherwise shift the keys after it to their neighbours' names.
static_assert(rowsInKeyOrder(), "kXkbNames must list every KeyId once, in KeyId order");

// XKB key names are fixed four-byte fields, padded with zero bytes and not terminated when full.
// "AC01" uses all four, so the length must be given; "ESC" has one zero byte, which is cut off
// because the name would otherwise not equal the table's "ESC".
std::string nameOf(const char* raw) {
  std::string s(raw, XkbKeyNameLength);
  s.resize(s.find('\0') == std::string::npos ? s.size() : s.find('\0'));
  return s;
}

}  // namespace

// An out-of-range KeyId gives an empty view. The others point at string literals and stay valid
// for the whole run.
std::string_view xkbKeyName(KeyId k) {
  auto i = static_cast<size_t>(k);
  return i < kKeyCount ? kXkbNames[i].second : std::string_view();
}

Result<Keymap> Keymap::Load(Display* d) {
  // The version numbers go both ways: in, the version of the XKB library headers this was built
  // with; out, the one the server supports.
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor))
    return std::unexpected(Error("X sunucusunda XKB yok"));
  // No part of the key map is asked for (0); the descriptor is needed for its keycode range and as
  // the place XkbGetNames stores the names.
  XkbDescPtr xkb = XkbGetMap(d, 0, XkbUseCoreKbd);
  if (!xkb) return std::unexpected(Error("XKB klavye haritası okunamadı"));
  if (XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) != Success || !xkb->names ||
      !xkb->names->keys) {
    // The descriptor is the caller's to free, on this path too. True frees all of it, whatever the
    // component mask says.
    XkbFreeKeyboard(xkb, 0, True);
    return std::unexpected(Error("XKB tuş adları okunamadı"));
  }

  // std::less<> lets the table's string_views be looked up below without building a string for
  // each.
  std::map<std::string, KeyCode, std::less<>> byName;
  // The counter is an int because KeyCode is an unsigned char: with a highest keycode of 255 it
  // would wrap to 0 and the loop would never end.
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
    std::string n = nameOf(xkb->names->keys[kc].name);
    // Keycodes without a name are left out. emplace keeps an existing entry, so if two keycodes
    // carry one name, the lower wins.
    if (!n.empty()) byName.emplace(n, static_cast<KeyCode>(kc));
  }
  // An alias names a key by another of its names (MENU for COMP); it counts
  // only where no key carries the name itself.
  for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
    const XkbKeyAliasRec& a = xkb->names->key_aliases[i];
    // The keys' own names must all be in the map by now, both to resolve the alias and to take
    // precedence over it. If COMP is keycode 135, the alias MENU gets 135 too, unless a key is
    // itself called MENU; an alias for an unknown name is skipped.
    auto real = byName.find(nameOf(a.real));
    if (real != byName.end()) byName.emplace(nameOf(a.alias), real->second);
  }
  // byName holds copies of the names, so nothing below refers to the descriptor.
  XkbFreeKeyboard(xkb, 0, True);

  Keymap m;
  // The index serves as the KeyId, which the static_assert above guarantees. Keys not found keep
  // their initial 0.
  for (size_t i = 0; i < kKeyCount; ++i) {
    auto it = byName.find(kXkbNames[i].second);
    if (it != byName.end()) m.codes_[i] = it->second;
  }
  return m;
}

std::optional<KeyCode> Keymap::Code(KeyId k) const {
  auto i = static_cast<size_t>(k);
  // 0 can mark a missing key because X keycodes start at 8. The range check comes first, so a
  // KeyId outside the table never indexes the array.
  if (i >= kKeyCount || codes_[i] == 0) return std::nullopt;
  return codes_[i];
}

}  // namespace qel::x11
