#pragma once

// What the window manager set on an X11 window, for the window tests (on
// Xvfb with a window manager, or through XWayland). Include it last, after
// Xlib: Xlib's macros (None, Status, ...) clash with names in other headers.

#include <set>
#include <string>

// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

namespace qel::test {

// The names of the _NET_WM_STATE atoms of `xid`, read on `d`.
inline std::set<std::string> netWmState(Display* d, unsigned long xid) {
  std::set<std::string> out;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, xid, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM,
                         &type, &format, &n, &after, &data) == Success &&
      data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < n; ++i) {
      if (char* name = XGetAtomName(d, atoms[i])) {
        out.insert(name);
        XFree(name);
      }
    }
    XFree(data);
  }
  return out;
}

// The same on a connection of its own, so from any thread; empty when the
// display cannot be opened.
inline std::set<std::string> netWmState(unsigned long xid) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  std::set<std::string> out = netWmState(d, xid);
  XCloseDisplay(d);
  return out;
}

}  // namespace qel::test
