// A process that holds the local input lock on $DISPLAY until it is killed:
// the test of what happens to the lock when the host dies. Prints "held"
// once the grab is in force, or the error and exits 1.

#include <unistd.h>

#include <cstdio>

#include "platform/linux/x11/local_grab_x11.h"

int main() {
  auto grabber = qel::x11::createLocalGrabber();
  auto grab = grabber->Grab([](bool) {});
  if (!grab) {
    std::printf("%s\n", grab.error().msg.c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  // Until the test kills it, or its end of the pipe closes.
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
