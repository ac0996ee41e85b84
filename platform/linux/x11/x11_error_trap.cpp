#include "platform/linux/x11/x11_error_trap.h"

#include <map>
#include <mutex>

namespace qel::x11 {
namespace {

std::mutex mu;                     // guards the two below
std::map<Display*, int>* trapped;  // connection -> first error code, 0 if none
XErrorHandler previous = nullptr;

int onError(Display* d, XErrorEvent* e) {
  XErrorHandler next;
  {
    std::lock_guard lock(mu);
    auto it = trapped->find(d);
    if (it != trapped->end()) {
      if (it->second == 0) it->second = e->error_code;
      return 0;
    }
    next = previous;
  }
  return next ? next(d, e) : 0;
}

}  // namespace

void trapErrors(Display* d) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    trapped = new std::map<Display*, int>();  // lives as long as the handler
    previous = XSetErrorHandler(onError);
  });
  std::lock_guard lock(mu);
  (*trapped)[d] = 0;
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
  int code = it->second;
  it->second = 0;
  return code;
}

}  // namespace qel::x11
