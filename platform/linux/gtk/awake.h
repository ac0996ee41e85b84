#pragma once

#include "ui/keep_awake.h"

namespace qel::gtk {

// What keepAwake holds right now, after every earlier request has been
// carried out. For tests and diagnostics.
struct AwakeStatus {
  bool held = false;        // an "on" is in force
  bool xSuspended = false;  // the X screen saver is suspended for us
  bool inhibited = false;   // the session bus's screen-saver service holds our cookie
};
AwakeStatus awakeStatus();

}  // namespace qel::gtk
