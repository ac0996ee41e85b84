#pragma once

// Remote input on X11 through the XTest extension, on a connection of its
// own. The X server itself keeps modifier state, drags (motion with a
// button down) and click timing, so applications see double and triple
// clicks, shift-clicks and drags from the plain presses, releases and moves
// sent here; nothing is synthesised on top.

#include <memory>

#include "input/injector.h"
#include "shell/error.h"

namespace qel::x11 {

// One wheel click (button 4 to 7) per this many of the viewer's pixels. A
// browser reports one notch of a mouse wheel as 50 to 120 pixels and a
// touchpad as many small deltas; smaller remainders carry over to the next
// event in the same direction.
inline constexpr double kWheelPixelsPerClick = 50;
// Clicks sent for one event at most, so that an absurd delta cannot keep
// the server busy.
inline constexpr int kMaxWheelClicks = 20;

// The injector for a display (null: $DISPLAY). Fails when the display
// cannot be opened or lacks XTest or XKB. Pointer positions are root-window
// coordinates, which span every monitor of the X screen.
Result<std::unique_ptr<Injector>> createInjector(const char* display = nullptr);

}  // namespace qel::x11
