#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/error.h"
#include "video/capturer.h"
#include "video/screen.h"

namespace qel::wayland {

class MutterDesktop;

// A capturer of the screen's monitor through the compositor's screencast:
// records it on the desktop's current session (cursor embedded) and reads
// the stream's frames with libpipewire from shared memory (BGRx or BGRA),
// in place: the ImageView points into the stream's buffer, which goes back
// to PipeWire at the next Next() or at Close(). Next() itself iterates the
// stream's PipeWire loop on the caller's thread (the video pipeline's); no
// thread of its own. "changed" is true only for a buffer that arrived since
// the previous call. A size change of the monitor gives frames of the new
// size from then on (a call meanwhile may return no image). The compositor
// (43) ends the stream and its session when the monitors change: the
// capture then records the same monitor on the desktop's next session
// (SessionKeeper opens it), with calls meanwhile returning no image. The
// stream's removal or replacement, the session's end, PipeWire or the
// compositor gone: Next() returns an error (and keeps returning it), never
// hangs past its timeout.
// Fails at once when there is no current session or the screen is unknown.
// Make it on the thread that calls Next() (the pipeline makes its capturers
// on its own thread): the PipeWire loop belongs to that thread from then on,
// so that PipeWire's data thread hands the stream's callbacks to it.
Result<std::unique_ptr<Capturer>> createCapturer(std::shared_ptr<MutterDesktop> desktop,
                                                 const Screen& screen);

// One PipeWire stream to read frames from, wherever it comes from.
struct PipeWireSource {
  uint32_t node = 0;
  // The monitor's rectangle (its size is the format asked for first).
  Rect bounds;
  // A PipeWire connection the desktop opened for this process (the portal's
  // OpenPipeWireRemote, which lets it see only the streams it was given);
  // the capturer owns and closes it. -1: the session's PipeWire daemon.
  int fd = -1;
  // Asked before each wait for frames, on the capturing thread: a non-empty
  // text ends the capture with that error (the stream's session ended).
  std::function<std::string()> ended;
  // Lives as long as the capturer (the session the stream belongs to).
  std::shared_ptr<void> keep;
};

// The capturer above, for any PipeWire stream: the same reading, checks and
// errors. Make it on the thread that calls Next().
Result<std::unique_ptr<Capturer>> createPipeWireCapturer(PipeWireSource source);

// Buffers PipeWire delivered to this process's capturers and frames they
// handed out as changed, since the start: what a benchmark compares.
struct PipeWireCounts {
  uint64_t delivered = 0;
  uint64_t taken = 0;
};
PipeWireCounts pipeWireCounts();

}  // namespace qel::wayland
