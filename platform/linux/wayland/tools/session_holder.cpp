// Opens one remote-desktop session, prints its object path and holds it
// until killed: a host that dies mid-session, for the tests.
#include <unistd.h>

#include <cstdio>

#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_session.h"

int main() {
  auto desktop = qel::wayland::MutterDesktop::Connect();
  if (!desktop) {
    std::fprintf(stderr, "%s\n", desktop.error().message().c_str());
    return 1;
  }
  auto session = (*desktop)->OpenSession();
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*session)->sessionPath().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
