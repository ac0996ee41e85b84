#pragma once

#include <functional>

namespace qel::gtk {

// Makes SIGINT, SIGTERM and SIGHUP end the window's loop the orderly way
// (quit runs on the UI thread), so that a host stopped from a terminal or by
// the session manager still says goodbye to its viewer and logs its last
// line. Call on the UI thread before the loop runs.
void quitOnSignals(std::function<void()> quit);

}  // namespace qel::gtk
