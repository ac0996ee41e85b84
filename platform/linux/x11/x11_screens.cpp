// listScreens over XRandR monitors.

#include "platform/linux/x11/x11_screens.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qel::x11 {

std::vector<Screen> listScreens() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  Window root = DefaultRootWindow(d);

  // The main display first, then the others in the server's order, which
  // stays the same from one listing to the next.
  std::vector<Rect> rects;
  int ev = 0, err = 0;
  if (XRRQueryExtension(d, &ev, &err)) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n);
    if (m) {
      for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < n; ++i)
          if (static_cast<bool>(m[i].primary) == (pass == 0))
            rects.push_back({{m[i].x, m[i].y}, {m[i].x + m[i].width, m[i].y + m[i].height}});
      XRRFreeMonitors(m);
    }
  }
  // Without RandR monitors the root window is the one display.
  if (rects.empty()) {
    int s = DefaultScreen(d);
    rects.push_back({{0, 0}, {DisplayWidth(d, s), DisplayHeight(d, s)}});
  }
  XCloseDisplay(d);

  std::vector<Screen> out;
  out.reserve(rects.size());
  for (size_t i = 0; i < rects.size(); ++i)
    out.push_back(makeScreen(static_cast<int>(i), rects[i]));
  return out;
}

}  // namespace qel::x11
