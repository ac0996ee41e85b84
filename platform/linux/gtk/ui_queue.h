#pragma once

#include <glib.h>

#include "shell/context_sequence.h"

namespace qel::gtk {

// The UI thread's Sequence: the thread that runs the default GLib main
// context (GTK's). Posted functions run in posting order; delayed ones from
// GLib timeouts, cancellable through their TaskHandle; IsCurrent is true on
// the UI thread; the clock is the system's. Work posted while no main loop
// runs waits for the next one.
using UiQueue = ContextSequence;

// The process's UI queue ("qel-ui"). Never destroyed, so work posted by late
// tasks at exit never meets a dead queue.
UiQueue& uiQueue();

// Whether a window's event loop is running on the UI thread now. Any thread.
// Waiters on the UI thread give up when it stops.
bool uiLoopRunning();
// Called by the window around its event loop (UI thread).
void setUiLoopRunning(bool running);

// Whether the calling thread is the UI thread (owns the default context).
bool onUiThread();

}  // namespace qel::gtk
