// Remote input events: each line is one control message, decoded as the
// control channel does and dispatched to an injector that only records.
// Checked: once everything is released, no key or button stays down.

#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "input/input.h"
#include "input/input_event.h"
#include "shell/util.h"
#include "tests/support/fake_injector.h"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto owned = std::make_unique<test::FakeInjector>();
  test::FakeInjector& inj = *owned;
  Input input(std::move(owned));
  // A screen left of and above the primary one: negative coordinates.
  const Screen screens[] = {makeScreen(0, Rect{{0, 0}, {1920, 1080}}),
                            makeScreen(1, Rect{{-1280, -1024}, {0, 0}})};
  size_t n = 0;
  for (std::string_view line : fuzz::lines(data, size)) {
    auto msg = parseJSON(line);
    if (!msg || !msg->is_object() || !isInputType(str(*msg, "t"))) continue;
    auto ev = decodeInputEvent(*msg);
    if (!ev) continue;
    input.Handle(*ev, screens[n++ % 2]);
  }
  input.ReleaseAll();

  // Every "down" has its "up": a key or button left pressed on the host's
  // desktop after the viewer is gone is what ReleaseAll exists to prevent.
  // A repeated press is the desktop's auto-repeat: one release lets go.
  std::map<std::string, bool> held;
  for (const std::string& call : inj.Take()) {
    auto sp = call.rfind(' ');
    if (sp == std::string::npos) continue;
    std::string what = call.substr(0, sp), dir = call.substr(sp + 1);
    if (dir == "down" || dir == "up") held[what] = dir == "down";
  }
  for (const auto& [what, down] : held)
    if (down) fuzz::violated(("still down after ReleaseAll: " + what).c_str());
  return 0;
}
