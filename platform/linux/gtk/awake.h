#pragma once

namespace qel::gtk {

// Keeps the display awake while a session runs: on holds one process-wide
// inhibition (the X screen saver suspended, and the session bus's
// screen-saver service inhibited where there is one), off releases it. A
// second on holds nothing more; an off without one is harmless. Returns at
// once; any thread.
void keepAwake(bool on);

// What keepAwake holds right now, after every earlier request has been
// carried out. For tests and diagnostics.
struct AwakeStatus {
  bool held = false;        // an "on" is in force
  bool xSuspended = false;  // the X screen saver is suspended for us
  bool inhibited = false;   // the session bus's screen-saver service holds our cookie
};
AwakeStatus awakeStatus();

}  // namespace qel::gtk
