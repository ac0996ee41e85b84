#pragma once

// The host side of a whole-session test: the local signaling server, and a
// Host on its real signaling connection whose sessions use the real WebRTC
// peer on loopback with a fake screen that changes every frame (unless the
// test gives screens and capture of its own).
//
//   SessionRig rig(640, 360, "kiraz42");
//   ASSERT_TRUE(rig.ok()) << rig.error();
//   std::string id = rig.WaitRegistered();

#include <chrono>
#include <memory>
#include <string>

#include "platform/linux/webrtc/peer_connection.h"
#include "session/session.h"
#include "signaling/host.h"
#include "tests/support/fake_capturer.h"
#include "tests/support/fake_input.h"
#include "tests/support/fake_ui.h"
#include "tests/support/fake_updater.h"
#include "tests/support/signal_server_fixture.h"
#include "tests/support/temp_dir.h"

namespace qel::test {

class SessionRig {
 public:
  SessionRig(int width, int height, const std::string& password, SessionDeps sd = {},
             const server::ServerConfig& serverConfig = {})
      : server_(serverConfig), env_("QEL_SERVER", server_.url().c_str()) {
    if (!server_.ok()) return;
    // A desktop given by the test (a real compositor's route) is kept.
    if (!sd.screens) {
      sd.screens = [width, height] {
        return std::vector<Screen>{makeScreen(0, Rect{{0, 0}, {width, height}})};
      };
    }
    if (!sd.capturers) sd.capturers = fakeCapturers(std::make_shared<FakeScreenState>());
    if (!sd.makePeer) sd.makePeer = &webrtc::NewPeerConnection;
    sd.loopback = true;
    HostDeps deps;
    deps.sessions = std::make_shared<RtcSessionFactory>(std::move(sd));
    deps.input = std::make_shared<FakeInput>();
    deps.updater = std::make_shared<FakeUpdater>();
    deps.firstPassword = [password] { return password; };
    host_ = std::make_unique<Host>(
        Settings{"", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}, ui,
        std::move(deps));
    host_->Start();
  }

  bool ok() const { return server_.ok(); }
  std::string error() const { return server_.error(); }
  std::string url() const { return server_.url(); }
  Host& host() { return *host_; }

  // The ID the server registered, once the ready status shows; empty when
  // registration did not happen in time.
  std::string WaitRegistered() {
    if (!ui.WaitFor("SetStatus ok Hazır — bağlantı bekleniyor", std::chrono::seconds(10)))
      return {};
    std::string id;
    for (const auto& c : ui.calls())
      if (c.rfind("SetID ", 0) == 0) id = c.substr(6);
    return id;
  }

  FakeUI ui;

 private:
  LocalSignalServer server_;
  ScopedEnv env_;
  std::unique_ptr<Host> host_;  // last: stopped before the server goes
};

}  // namespace qel::test
