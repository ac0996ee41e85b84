#pragma once

// The platform-neutral dispatcher of remote input: maps the viewer's
// normalised pointer positions onto the screen being shown, remembers which
// keys and buttons the viewer holds down, and drives the platform Injector.
//
//   Input input(std::move(injector));            // one for the process
//   input.Handle(event, pipe.CurrentScreen());    // per control message
//   input.ReleaseAll();                           // session end, "release"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "input/injector.h"
#include "input/input_event.h"
#include "input/input_releaser.h"
#include "input/keymap.h"
#include "video/screen.h"

namespace qel {

// The pixel of `screen` at fractions (x, y) of its width and height: 0 is the
// first column or row, 1 and anything beyond the last, negatives the first.
Point mapPointer(double x, double y, const Rect& screen);

// Events accepted by any Input since the process started (those that arrive
// while injection is unavailable are not counted). Never reset; read
// without a lock by the session's input log.
uint64_t handledInputEvents();

class Input : public InputReleaser {
 public:
  // A null injector makes a dispatcher that ignores every event, for builds
  // or desktops without injection.
  explicit Input(std::unique_ptr<Injector> inj);

  // Applies one event on the screen the viewer sees. Silent about problems:
  // unknown types, unknown keys and positions without both coordinates do
  // nothing. Any thread; events are injected one at a time in call order.
  void Handle(const InputEvent& ev, const Screen& screen);

  // Releases every key and button held through Handle and forgets them; a
  // second call injects nothing. Any thread.
  void ReleaseAll() override;

  // Whether events can reach the desktop now (an injector that works).
  bool Available();

  // At most this many keys of a "combo" are typed; the rest are ignored.
  static constexpr size_t kMaxComboKeys = 6;

 private:
  const std::unique_ptr<Injector> inj_;
  // Held across injection, unlike other records' locks: it is what keeps one
  // event's calls from interleaving with another's. Never held while
  // calling anything but inj_.
  std::mutex mu_;
  std::set<KeyId> keys_;   // guarded by mu_: pressed through "kd", known to inj_
  std::set<int> buttons_;  // guarded by mu_: pressed through "md"
};

}  // namespace qel
