#include "platform/linux/x11/x11_error_trap.h"

#include <map>
#include <mutex>

namespace qel::x11 {
namespace {

std::mutex mu;  // guards the two below
struct Trap {
  int code = 0;       // first error code since the last takeError, 0 if none
  bool lost = false;  // the connection broke
};
std::map<Display*, Trap>* trapped;
XErrorHandler previous = nullptr;
XIOErrorHandler previousIO = nullptr;

int onError(Display* d, XErrorEvent* e) {
  XErrorHandler next;
  {
    std::lock_guard lock(mu);
    auto it = trapped->find(d);
    if (it != trapped->end()) {
      if (it->second.code == 0) it->second.code = e->error_code;
      return 0;
    }
    next = previous;
  }
  return next ? next(d, e) : 0;
}

// A lost connection: Xlib's own handler ends the process. For a trapped
// connection this returns, and its exit handler (set by the owner) returns
// too, so the connection is only marked dead.
int onIOError(Display* d) {
  XIOErrorHandler next;
  {
    std::lock_guard lock(mu);
    auto it = trapped->find(d);
    if (it != trapped->end()) {
      it->second.lost = true;
      return 0;
    }
    next = previousIO;
  }
  return next ? next(d) : 0;
}

}  // namespace

void trapErrors(Display* d) {
  // Also stops a lost connection from ending the process.
  XSetIOErrorExitHandler(
      d, [](Display*, void*) {}, nullptr);
  static std::once_flag installed;
  std::call_once(installed, [] {
    trapped = new std::map<Display*, Trap>();  // lives as long as the handler
    previous = XSetErrorHandler(onError);
    previousIO = XSetIOErrorHandler(onIOError);
  });
  std::lock_guard lock(mu);
  (*trapped)[d] = Trap{};
}

void untrapErrors(Display* d) {
  std::lock_guard lock(mu);
  if (trapped) trapped->erase(d);
}

int takeError(Display* d, bool sync) {
  if (sync) XSync(d, False);
  std::lock_guard lock(mu);
  if (!trapped) return 0;
  auto it = trapped->find(d);
  if (it == trapped->end()) return 0;
  int code = it->second.code;
  it->second.code = 0;
  return code;
}

bool connectionLost(Display* d) {
  std::lock_guard lock(mu);
  if (!trapped) return false;
  auto it = trapped->find(d);
  return it != trapped->end() && it->second.lost;
}

}  // namespace qel::x11
