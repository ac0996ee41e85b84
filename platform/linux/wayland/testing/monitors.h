#pragma once

// Changes the compositor's monitor layout as its display settings do
// (org.gnome.Mutter.DisplayConfig on $DBUS_SESSION_BUS_ADDRESS): the
// headless compositor's virtual monitors have one mode each, so a test
// changes a monitor's size by turning it.

#include <cstdint>
#include <string>

#include "shell/error.h"

namespace qel::wayland::testing {

// Turns the monitor with the given connector ("Meta-0") by `transform`
// (0: none, 1: 90 degrees, 2: 180, 3: 270; 90 and 270 swap its width and
// height) and lays the monitors out left to right in the order they are
// listed, the primary kept. Applied at once, not stored.
Result<void> turnMonitor(const std::string& connector, uint32_t transform);

}  // namespace qel::wayland::testing
