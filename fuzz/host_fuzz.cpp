// The Host's handling of server messages, with sessions made by the real
// session factory over fake peers, so that "signal" messages reach a
// session's description and candidate handling. Each line of the input is
// one message from the server, parsed as the signaling connection parses
// it, except two lines the target acts on itself, since the fuzzer cannot
// compute a password proof:
//   "!<sid>"  the viewer answers the last challenge for <sid> correctly
//   "+"       thirty seconds pass (challenges expire, the login guard
//             forgets)

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "session/session.h"
#include "signaling/host.h"
#include "signaling/protocol.h"
#include "tests/support/fake_capturer.h"
#include "tests/support/fake_input.h"
#include "tests/support/fake_peer.h"
#include "tests/support/fake_signal.h"
#include "tests/support/fake_ui.h"
#include "tests/support/fake_updater.h"
#include "tests/support/manual_sequence.h"

using namespace qel;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSecret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";
constexpr const char* kPassword = "kiraz42";

// The session factory's pool and the capture state, for the whole run.
struct Shared {
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>("fuzz-desktop", 1, 8);
  std::shared_ptr<test::FakeScreenState> capState = [] {
    auto st = std::make_shared<test::FakeScreenState>();
    st->failCreate = true;  // no encoder per session: see ctl_fuzz
    return st;
  }();
};

Shared& shared() {
  static Shared* s = new Shared;  // never destroyed: its threads may still hold it at exit
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::sandbox();  // settings are saved on "registered"
  Shared& sh = shared();
  ManualClock clock;
  auto seq = std::make_shared<ManualSequence>(clock);

  SessionDeps sd;
  sd.screens = [] { return std::vector<Screen>{makeScreen(0, Rect{{0, 0}, {64, 48}})}; };
  sd.capturers = test::fakeCapturers(sh.capState);
  sd.makePeer = [](const PeerConfig&) -> Result<std::shared_ptr<PeerConnection>> {
    return std::shared_ptr<PeerConnection>(std::make_shared<test::FakePeerConnection>());
  };
  sd.blocking = sh.blocking;
  sd.sequence = [seq] { return seq; };

  test::FakeUI ui;
  test::FakeSignal* sig = nullptr;
  HostDeps d;
  d.sessions = std::make_shared<RtcSessionFactory>(sd);
  d.input = std::make_shared<test::FakeInput>();
  d.updater = std::make_shared<test::FakeUpdater>();
  d.keepAwake = [](bool) {};
  d.makeSignal = [&sig](const std::string&) {
    auto f = std::make_unique<test::FakeSignal>();
    sig = f.get();
    return f;
  };
  d.firstPassword = [] { return std::string(kPassword); };
  d.clock = &clock;
  {
    Host host(Settings{"111222333", kSecret}, ui, std::move(d));
    host.onOpen();
    for (std::string_view line : fuzz::lines(data, size)) {
      if (line == "+") {
        clock.Advance(30s);
        seq->RunUntilIdle();
        continue;
      }
      if (line.starts_with("!")) {
        const std::string sid(line.substr(1));
        std::string nonce;
        for (const auto& m : sig->sent("challenge"))
          if (m.value("sid", "") == sid) nonce = m.value("nonce", "");
        host.onMessage(json{{"t", "auth"},
                            {"sid", sid},
                            {"proof", proto::proof(kPassword, nonce, sid)},
                            {"iceServers", json::array()}});
        continue;
      }
      // As the signaling connection does: anything but an object is
      // skipped, and what a handler throws is caught and logged.
      auto msg = parseJSON(line);
      if (!msg || !msg->is_object()) continue;
      try {
        host.onMessage(*msg);
      } catch (const std::exception&) {
      }
    }
  }
  seq->RunUntilIdle();
  return 0;
}
