#pragma once

// The local input lock on X11, through XInput2 active grabs.
//
// Core grabs (XGrabKeyboard, XGrabPointer) would swallow the viewer's XTest
// input too. An XInput2 grab of each physical slave device instead floats
// that device away from its master for as long as the grab lasts: the local
// user's events go only to the grabbing connection, while the XTest slaves
// (the viewer's input) stay attached and keep reaching applications. The X
// server ends the grabs by itself when the connection closes, so a crashed
// host never leaves the user locked out.
//
// Each grab has an X connection and a thread ("qel-lock") of its own: the
// thread grabs, watches the grabbed keyboards for Escape and the device
// hierarchy for devices that appear, and ungrabs when the grab is destroyed.

#include <chrono>
#include <memory>

#include "input/local_lock.h"

namespace qel::x11 {

// While another client holds a device (a menu open, a desktop's own
// grab), a grab is retried this often for this long before it is given up.
inline constexpr std::chrono::milliseconds kGrabRetryEvery{50};
inline constexpr std::chrono::milliseconds kGrabRetryFor{1500};

// The grabber for a display (null: $DISPLAY as it is now). Whether the
// display is trusted (XInput2 2.0 or later and XTest) is asked once, here;
// a display that cannot be opened is not trusted and refuses every grab.
std::shared_ptr<LocalGrabber> createLocalGrabber(const char* display = nullptr);

}  // namespace qel::x11
