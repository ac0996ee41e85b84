// The clipboard apply path: each line is one control message as the viewer
// sends it; "clip" messages are written into a fake clipboard the way the
// session hands them over (a copy of the message, applied by the
// synchroniser), "clip-mode" switches synchronisation. Checked: no image
// above the size limit ever reaches the clipboard, and with
// synchronisation off nothing is written.

#include <memory>
#include <string>

#include "clipboard/clip.h"
#include "fuzz/fuzz_support.h"
#include "shell/task.h"
#include "shell/util.h"
#include "tests/support/fake_clipboard.h"
#include "tests/support/manual_sequence.h"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The timer never fires (the clock does not move): only Apply writes, and
  // the pool is never handed a round. It is made once: under the address
  // sanitizer every thread started and joined keeps about 500 bytes of the
  // sanitizer's own bookkeeping, so a pool per input grew the resident memory
  // of a long run without bound.
  static BlockingPool pool("fuzz-clip", 1, 4);
  ManualClock clock;
  ManualSequence seq(clock);

  auto cb = std::make_shared<test::FakeClipboard>();
  auto sync = ClipSync::Start(
      cb, [](const json&) {}, seq, pool);
  bool on = true;
  for (std::string_view line : fuzz::lines(data, size)) {
    auto msg = parseJSON(line);
    if (!msg || !msg->is_object()) continue;
    const std::string t = str(*msg, "t");
    if (t == "clip-mode") {
      auto it = msg->find("on");
      on = it != msg->end() && it->is_boolean() && it->get<bool>();
      sync->SetEnabled(on);
      cb->TakeWrites();
    } else if (t == "clip") {
      const json copy = *msg;  // as the session's task holds it
      sync->Apply(copy);
      auto writes = cb->TakeWrites();
      if (!on && !writes.empty()) fuzz::violated("written while synchronisation is off");
      for (const auto& w : writes)
        if (w.starts_with("png:") && w.size() - 4 > kMaxClipImage)
          fuzz::violated("an image above the limit was written");
    }
  }
  sync->Stop();
  return 0;
}
