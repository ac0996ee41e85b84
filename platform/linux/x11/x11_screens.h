#pragma once

#include <vector>

#include "video/screen.h"

namespace qel::x11 {

// The displays of $DISPLAY in index order, the main display first (XRandR
// monitors; the root window when there are none). No error: a failed
// enumeration gives an empty list. Any thread; keeps no state.
std::vector<Screen> listScreens();

}  // namespace qel::x11
