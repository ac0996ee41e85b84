#pragma once

namespace qel {

// Keeps the display awake while a session runs: on holds one process-wide
// inhibition, off releases it. A second on holds nothing more; an off
// without one is harmless. Returns at once; any thread. The platform layer
// provides it (on Linux: platform/linux/gtk/awake.cpp).
void keepAwake(bool on);

}  // namespace qel
