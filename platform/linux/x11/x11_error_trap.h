#pragma once

#include <X11/Xlib.h>

namespace qel::x11 {

// Xlib reports protocol errors through one process-wide handler whose
// default ends the process. A connection registered here has its errors
// recorded instead, to be collected after the request that may fail;
// connections not registered go to the handler that was installed before.
// A registered connection that breaks (the server went away) is marked dead
// instead of ending the process: its requests fail from then on.
// Any thread; each connection is still used by one thread at a time.
void trapErrors(Display* d);
void untrapErrors(Display* d);

// Makes sure every request sent so far has been processed (XSync) and
// returns the first error code recorded for `d` since the last call, 0 when
// none; clears it.
int takeError(Display* d, bool sync = true);

// Whether the registered connection broke; it stays broken.
bool connectionLost(Display* d);

}  // namespace qel::x11
