#pragma once

// The clipboard on the GNOME compositor through the remote-desktop
// session's selection API: the session reads the local clipboard
// (SelectionRead gives a pipe the owner writes into) and offers the viewer's
// content as the clipboard's owner (SetSelection, then each request for it,
// SelectionTransfer, is answered by writing into a pipe from SelectionWrite
// and SelectionWriteDone). Text travels as UTF-8, images as PNG bytes, so
// what one program copies is what another reads, byte for byte.

#include <cstddef>
#include <memory>

#include "clipboard/clip.h"
#include "shell/error.h"

namespace qel::wayland {

class MutterDesktop;

// Texts longer than this (bytes) are not read: a program offering endless
// data cannot grow the host without bound. Images are bounded by
// kMaxClipImage.
inline constexpr size_t kMaxClipText = kMaxClipImage;

// A request for our content that no program reads is given up after this,
// as the compositor itself gives up its side.
inline constexpr int kTransferTimeoutMs = 15000;

// The clipboard of the desktop's current session (MutterDesktop::Current).
// One for the process, shared by every viewer session: each operation
// follows the session current at that time and enables its clipboard on
// first use. Without a session operations fail. Reads are one at a time
// (the compositor refuses parallel reads) and wait for the data on the
// caller's thread; requests for our content are answered on `qel-mutter`
// without blocking it. Any thread but `qel-mutter`.
Result<std::shared_ptr<Clipboard>> newClipboard(std::shared_ptr<MutterDesktop> desktop);

}  // namespace qel::wayland
