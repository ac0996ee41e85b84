#pragma once

// The X11 CLIPBOARD selection through GTK. GTK is not thread-safe, so every
// operation runs on the UI thread through the UI queue and the calling task
// waits for it until the operation's deadline. Images travel as the raw bytes
// of the "image/png" target, so what one program copies is what another
// reads, byte for byte.

#include <memory>

#include "clipboard/clip.h"
#include "shell/error.h"

namespace qel::gtk {

// The clipboard of the display GTK has open. Fails when no UI loop runs or no
// display is open. Call from a task other than the UI thread; the returned
// clipboard's operations fail on the UI thread itself (they would wait for
// themselves) and once the UI loop has ended.
Result<std::shared_ptr<Clipboard>> newClipboard();

}  // namespace qel::gtk
