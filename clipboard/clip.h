#pragma once

// Clipboard synchronisation with the viewer: the host's clipboard is polled
// and each new text or PNG image goes out as a "clip" message; incoming
// "clip" messages are written into the host's clipboard without being echoed
// back.
//
// The clipboard itself is a seam (Clipboard) with one real implementation
// per platform (X11: platform/linux/gtk/clipboard_gtk.h) and a fake for tests
// (tests/support/fake_clipboard.h).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "shell/error.h"
#include "shell/util.h"

namespace qel {

using ClipDeadline = std::chrono::steady_clock::time_point;

// The system clipboard. Every operation takes a deadline and refuses with an
// error to start once it has passed; an implementation orders its own reads
// and writes and is safe to call from any thread.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The plain UTF-8 text on the clipboard; empty when there is none.
  virtual Result<std::string> ReadText(ClipDeadline deadline) = 0;
  // The clipboard image as PNG bytes; empty when there is none.
  virtual Result<std::string> ReadPNG(ClipDeadline deadline) = 0;
  // Replace the clipboard's content with one text / one PNG image.
  virtual Result<void> WriteText(const std::string& text, ClipDeadline deadline) = 0;
  virtual Result<void> WritePNG(const std::string& png, ClipDeadline deadline) = 0;
};

// Makes the platform's clipboard; an error when it cannot be used.
using ClipboardFactory = std::function<Result<std::shared_ptr<Clipboard>>()>;

// Images larger than this (PNG bytes) are neither sent nor written.
inline constexpr size_t kMaxClipImage = 8388608;

// The clipboard's content as the loop compares it: key is "t:" + SHA-1 hex of
// the text, "i:" + SHA-1 hex of the PNG bytes, or "empty".
struct ClipContent {
  std::string key;
  std::string text;   // empty for an image or nothing
  std::string image;  // PNG bytes; empty for a text or nothing
};

// Reads the clipboard with one 2-second deadline for both reads. A text wins
// over an image; failed reads count as no content.
ClipContent readClip(Clipboard& cb);

class ClipSync {
 public:
  using SendFn = std::function<void(const json&)>;

  // Starts synchronisation over cb (null: unusable, so no loop and Apply does
  // nothing). What is on the clipboard now is never sent. interval is the
  // polling period.
  static std::shared_ptr<ClipSync> Start(std::shared_ptr<Clipboard> cb, SendFn send,
                                         std::chrono::milliseconds interval = kInterval);

  // Stops the loop and waits for its current round to finish.
  ~ClipSync();
  ClipSync(const ClipSync&) = delete;
  ClipSync& operator=(const ClipSync&) = delete;

  // Switches both directions on or off ("clip-mode"). Any thread.
  void SetEnabled(bool on);
  // Writes one incoming "clip" message into the clipboard. Any thread; may
  // block up to the write's and read-back's deadlines, so callers run it in
  // a task of its own.
  void Apply(const json& msg);
  // Ends the loop without waiting for it; safe to call more than once.
  void Stop();

  static constexpr std::chrono::milliseconds kInterval{800};

 private:
  ClipSync(std::shared_ptr<Clipboard> cb, SendFn send);
  // The polling task. Holds the record only during a round, so a send that
  // drops the last owner never leaves the loop with a dead record.
  static void loop(std::stop_token stop, std::weak_ptr<ClipSync> self,
                   std::chrono::milliseconds interval);
  void round();

  const std::shared_ptr<Clipboard> cb_;  // null when unusable
  const SendFn send_;
  std::atomic<bool> on_{true};

  std::mutex mu_;
  std::string last_;       // guarded by mu_: key last seen by the loop or written by Apply
  int applying_ = 0;       // guarded by mu_: Apply calls between their write and read-back
  uint64_t applyGen_ = 0;  // guarded by mu_: Apply calls started so far

  std::once_flag stopOnce_;
  std::jthread thread_;  // the loop, with its stop signal; last, so it starts after the rest
};

// How a session starts synchronisation once its control channel is open.
using ClipStarter = std::function<std::shared_ptr<ClipSync>(ClipSync::SendFn)>;

// Starts synchronisation over one clipboard that every start shares, with
// the standard polling period. `make` runs on the first start only, which
// must not be on the thread the clipboard itself needs (the UI thread for
// the GTK clipboard); when it fails, "pano kullanılamıyor: ..." is logged
// once and every start gets a ClipSync that does nothing. Any thread.
ClipStarter sharedClipStarter(ClipboardFactory make);

}  // namespace qel
