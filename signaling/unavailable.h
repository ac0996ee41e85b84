#pragma once

#include "signaling/host_deps.h"

namespace qel {

// Fills every piece of deps that the main sequence left empty with one that
// refuses or does nothing and says so in the log, so that a build without
// that subsystem still runs and is honest about what it lacks:
// - sessions: every accepted viewer ends with "oturum başlatılamadı: ..." in
//   the log and "bye" "capture-error" to the server;
// - updater: the update loop logs once that updates are not available;
// - input: nothing can be held down without sessions, so nothing to release;
// - keepAwake: logged once when first needed.
// Test seams (makeSignal, firstPassword, now) are left alone.
void fillUnavailable(HostDeps& deps);

}  // namespace qel
