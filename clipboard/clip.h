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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/error.h"
#include "shell/task.h"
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

// Polls the host's clipboard and writes the viewer's into it.
//
// The polling timer is a delayed task on the sequence it is given; each
// round's clipboard reads run on the blocking pool, since a clipboard owner
// that does not answer holds a read up to its deadline. Apply blocks its
// caller (a write and a read-back). The sequence and the pool must outlive
// the record's Stop (the destructor stops it).
class ClipSync : public std::enable_shared_from_this<ClipSync> {
 public:
  using SendFn = std::function<void(const json&)>;

  // Starts synchronisation over cb (null: unusable, so no polling and Apply
  // does nothing). What is on the clipboard now is never sent: the first
  // read, on the pool, only records it. Returns at once. `send` runs on a
  // pool thread, one round at a time. interval is the polling period, timed
  // by seq's clock.
  static std::shared_ptr<ClipSync> Start(std::shared_ptr<Clipboard> cb, SendFn send, Sequence& seq,
                                         BlockingPool& pool,
                                         std::chrono::milliseconds interval = kInterval);

  // Stop().
  ~ClipSync();
  ClipSync(const ClipSync&) = delete;
  ClipSync& operator=(const ClipSync&) = delete;

  // Switches both directions on or off ("clip-mode"). Any thread.
  void SetEnabled(bool on);
  // Writes one incoming "clip" message into the clipboard. Any thread; may
  // block up to the write's and read-back's deadlines, so callers run it on
  // a blocking pool.
  void Apply(const json& msg);
  // Cancels the polling timer and waits for a round in progress, unless
  // called from inside that round (through send); no round starts
  // afterwards, and the sequence is not used once it returns. Any thread, but not under a lock that
  // send takes; safe to call more than once.
  void Stop();

  static constexpr std::chrono::milliseconds kInterval{800};

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  ClipSync(std::shared_ptr<Clipboard> cb, SendFn send, Sequence& seq, BlockingPool& pool,
           std::chrono::milliseconds interval);
  // Sequence: the timer fired; hands the round to the pool.
  void tick(TimePoint due);
  // Pool: one round, then the next timer.
  void runRound(TimePoint due);
  void scheduleNext(TimePoint after);  // takes mu_
  void round();

  const std::shared_ptr<Clipboard> cb_;  // null when unusable
  const SendFn send_;
  Sequence& seq_;
  BlockingPool& pool_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> on_{true};

  std::mutex mu_;
  std::condition_variable roundDone_;
  std::string last_;             // guarded by mu_: key last seen by the loop or written by Apply
  int applying_ = 0;             // guarded by mu_: Apply calls between their write and read-back
  uint64_t applyGen_ = 0;        // guarded by mu_: Apply calls started so far
  bool recorded_ = false;        // guarded by mu_: a round has recorded what was there at the start
  bool stopped_ = false;         // guarded by mu_
  TaskHandle timer_;             // guarded by mu_: the next tick
  bool inRound_ = false;         // guarded by mu_
  std::thread::id roundThread_;  // guarded by mu_: the pool thread of the round in progress
};

// How a session starts synchronisation once its control channel is open.
using ClipStarter = std::function<std::shared_ptr<ClipSync>(ClipSync::SendFn)>;

// Starts synchronisation over one clipboard that every start shares, with
// the standard polling period, its timer on `seq` and its reads on `pool`
// (both must outlive every ClipSync it starts). `make` runs on the first
// start only, which must not be on the thread the clipboard itself needs
// (the UI thread for the GTK clipboard); when it fails, "pano
// kullanılamıyor: ..." is logged once and every start gets a ClipSync that
// does nothing. Any thread.
ClipStarter sharedClipStarter(ClipboardFactory make, Sequence& seq, BlockingPool& pool);

}  // namespace qel
