#pragma once

// One remote input event as the viewer sends it on the control channel.
//
//   auto ev = decodeInputEvent(parseJSON(R"({"t":"md","b":2,"x":0.5,"y":0.5})").value());
//   if (ev) input.Handle(*ev, screen);

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/error.h"
#include "shell/util.h"

namespace qel {

struct InputEvent {
  // "mm" move, "md"/"mu" button press/release, "wh" wheel, "kd"/"ku" key
  // press/release, "combo" type a key combination.
  std::string t;
  // Pointer position as fractions of the screen's width and height (0 left
  // or top edge, 1 right or bottom edge); absent when missing or null.
  std::optional<double> x;
  std::optional<double> y;
  int b = 0;      // mouse button: 0 primary, 1 middle, 2 secondary
  double dx = 0;  // wheel deltas in the viewer's pixels; positive scrolls
  double dy = 0;  // right / down
  // Key named by its physical position, as in web keyboard events ("KeyA",
  // "ShiftLeft"); see keymap.h for the known names.
  std::string c;
  std::vector<std::string> keys;  // a combination, in pressing order

  bool operator==(const InputEvent&) const = default;
};

// Whether t is one of the seven input message types. Exact: "MM" is not.
bool isInputType(std::string_view t);

// Decodes a control message. Members may be missing or null (they keep their
// defaults), but a member of the wrong JSON type fails the whole event: "x"
// as a text, "b" as a fraction, "keys" holding anything but texts. "t" must
// be a text. Other members are ignored. Any thread; no state.
Result<InputEvent> decodeInputEvent(const json& msg);

}  // namespace qel
