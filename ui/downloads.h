#pragma once

#include <string>

namespace qel {

// The incoming-files folder: "Temrik" inside the user's download folder.
// Each call creates it and any missing parents with mode 0755 (a failure is
// ignored) and returns its path. Any thread. The platform layer provides it
// (on Linux: platform/linux/gtk/desktop.cpp).
std::string downloadDir();

}  // namespace qel
