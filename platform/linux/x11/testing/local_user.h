#pragma once

// Test helpers for the local input lock on a private X server, free of Xlib
// in their interface (Xlib's macros break GoogleTest's headers):
//
//   LocalUser   the person at the machine: drives the server's own
//               "physical" devices ("Xvfb keyboard", "Xvfb mouse") with
//               XTest's per-device fake events; and, for comparison, the
//               viewer's injected input through the XTest slaves.
//   TestClient  an application: a full-screen window with the focus that
//               records the key, button and motion events it receives.
//
//   LocalUser user;  TestClient app;
//   user.Key(38);                       // the local user types "a"
//   user.InjectKey(39);                 // the viewer types "s"
//   EXPECT_EQ(app.Next(), "key press 38");

#include <chrono>
#include <string>

struct _XDisplay;

namespace qel::x11::testing {

class LocalUser {
 public:
  // On $DISPLAY; ok() is false when the display or its devices are missing.
  LocalUser();
  ~LocalUser();
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;
  bool ok() const { return ok_; }

  // The physical keyboard and mouse; each call returns once the server has
  // carried it out. Key and Click press and release.
  void Key(unsigned keycode);
  void KeyDown(unsigned keycode, bool down);
  void Click(unsigned button);
  void Move(int dx, int dy);  // relative
  // The viewer's input, as the host's injector sends it.
  void InjectKey(unsigned keycode);
  // Device ids of the physical keyboard and mouse.
  int keyboardId() const { return keyboardId_; }
  int mouseId() const { return mouseId_; }
  // Whether the physical keyboard is attached to its master (no grab holds
  // it). Waits up to `timeout` for it to be in that state.
  bool WaitKeyboardAttached(bool attached, std::chrono::milliseconds timeout);

 private:
  _XDisplay* d_ = nullptr;
  void* keyboard_ = nullptr;  // XDevice*
  void* mouse_ = nullptr;     // XDevice*
  int keyboardId_ = -1, mouseId_ = -1;
  bool ok_ = false;
};

class TestClient {
 public:
  TestClient();
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  bool ok() const { return d_ != nullptr; }

  // The next input event: "key press 38", "key release 38", "button press
  // 1", "motion"; empty when none came within the time-out.
  std::string Next(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // The pointer's position in root coordinates, as "x,y".
  std::string Pointer() const;

 private:
  _XDisplay* d_ = nullptr;
  unsigned long win_ = 0;
};

}  // namespace qel::x11::testing
