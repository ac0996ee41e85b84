#pragma once

// What the window manager set on an X11 window, for the window tests (on
// Xvfb with a window manager, or through XWayland). Include it last, after
// Xlib: Xlib's macros (None, Status, ...) clash with names in other headers.

#include <set>
#include <string>
#include <vector>

// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

namespace qel::test {

// The items of a 32-bit property `name` of `xid` (at most `max`), read on
// `d`; empty when it is not set. Xlib hands 32-bit items over in longs.
inline std::vector<unsigned long> windowProperty(Display* d, unsigned long xid, const char* name,
                                                 Atom type, long max) {
  std::vector<unsigned long> out;
  Atom got;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, xid, XInternAtom(d, name, False), 0, max, False, type, &got, &format,
                         &n, &after, &data) == Success &&
      data) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + n);
    XFree(data);
  }
  return out;
}

// The names of the _NET_WM_STATE atoms of `xid`, read on `d`.
inline std::set<std::string> netWmState(Display* d, unsigned long xid) {
  std::set<std::string> out;
  for (unsigned long atom : windowProperty(d, xid, "_NET_WM_STATE", XA_ATOM, 64)) {
    if (char* name = XGetAtomName(d, atom)) {
      out.insert(name);
      XFree(name);
    }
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
