// The "ctl" channel of a whole session: each line of the input is one text
// message from the viewer, "~part" pieces included, handled by a real
// session (control channel, input dispatcher, screens, video, clipboard,
// chat) whose platform pieces are the tests' fakes. A session per input,
// so that one input's unfinished pieces never meet the next one's.

#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "session/session.h"
#include "shell/task.h"
#include "tests/support/fake_capturer.h"
#include "tests/support/fake_clipboard.h"
#include "tests/support/fake_injector.h"
#include "tests/support/fake_peer.h"
#include "tests/support/fake_ui.h"
#include "tests/support/manual_sequence.h"

using namespace qel;

namespace {

class NullHost : public SessionHost {
 public:
  bool SendSignal(const json&) override { return true; }
  UI& ui() override { return ui_; }
  void sessionEnded(Session&, const std::string&) override {}
  test::FakeUI ui_;
};

// What outlives every session of the run: the clipboard's timer and pools.
struct Shared {
  ManualClock clock;
  ManualSequence clipSeq{clock, "clip"};
  BlockingPool clipPool{"fuzz-clip", 1, 8};
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>("fuzz-desktop", 2, 32);
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  // No capture: the pipeline waits and retries instead of making an encoder
  // per session, which would take most of each input's time. Screen and
  // quality messages still reach it.
  std::shared_ptr<test::FakeScreenState> capState = [] {
    auto st = std::make_shared<test::FakeScreenState>();
    st->failCreate = true;
    return st;
  }();
};

Shared& shared() {
  static Shared* s = new Shared;  // never destroyed: its threads may still hold it at exit
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Shared& sh = shared();
  ManualClock clock;
  auto seq = std::make_shared<ManualSequence>(clock);
  std::shared_ptr<test::FakePeerConnection> pc;

  SessionDeps deps;
  deps.screens = [] {
    return std::vector<Screen>{makeScreen(0, Rect{{0, 0}, {64, 48}}),
                               makeScreen(1, Rect{{64, 0}, {96, 32}})};
  };
  deps.capturers = test::fakeCapturers(sh.capState);
  deps.makePeer = [&pc](const PeerConfig&) -> Result<std::shared_ptr<PeerConnection>> {
    pc = std::make_shared<test::FakePeerConnection>();
    return std::shared_ptr<PeerConnection>(pc);
  };
  deps.input = std::make_shared<Input>(std::make_unique<test::FakeInjector>());
  deps.startClip = [&sh](ClipSync::SendFn send) {
    return ClipSync::Start(sh.clipboard, std::move(send), sh.clipSeq, sh.clipPool);
  };
  deps.blocking = sh.blocking;
  deps.sequence = [seq] { return seq; };

  NullHost host;
  {
    RtcSessionFactory factory(deps);
    auto made = factory.newSession(host, "s1", "Ayşe", {});
    if (!made) fuzz::violated("no session");
    auto s = *made;
    auto ctl = pc->channel("ctl");
    ctl->Open();
    for (std::string_view line : fuzz::lines(data, size)) ctl->ReceiveText(line);
    s->end("host-closed", false);
    seq->RunUntilIdle();
  }
  return 0;
}
