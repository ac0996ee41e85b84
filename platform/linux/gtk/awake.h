#pragma once

#include <memory>

#include "shell/task.h"

namespace qel::gtk {

// What ScreenAwake holds right now, after every earlier request has been
// carried out. For tests and diagnostics.
struct AwakeStatus {
  bool held = false;        // an "on" is in force
  bool xSuspended = false;  // the X screen saver is suspended for us
  bool inhibited = false;   // a session-bus service holds our cookie
};

class AwakeState;

// Keeps the display awake while a session runs: on holds one inhibition (the
// X screen saver suspended on a connection of our own where there is an X
// display, and the session bus's screen-saver service or, without it, GNOME's
// session manager), off releases it. A second on holds nothing more but
// retries what failed; an off without one is harmless. The X and D-Bus calls
// may take a while, so they run in request order on `seq` (which must
// outlive this and is stopped only after it).
class ScreenAwake {
 public:
  explicit ScreenAwake(Sequence& seq);
  ~ScreenAwake();  // releases a hold and waits for the sequence to have done so

  // Any thread; returns at once.
  void Set(bool on);
  // Any thread, not on `seq`: the state once every earlier Set is done (not "Status": Xlib defines
  // that as a macro).
  AwakeStatus Query();

 private:
  Sequence& seq_;
  std::shared_ptr<AwakeState> state_;  // touched only on seq_
};

}  // namespace qel::gtk
