#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtc/track.h"
#include "shell/error.h"
#include "shell/task.h"
#include "video/capturer.h"
#include "video/link_rate.h"
#include "video/screen.h"

namespace qel {

// A quality preset, chosen by name from the control channel.
struct Preset {
  std::string_view name;
  int bitrate;  // bits per second
  int fps;
  int maxWidth;  // wider screens are halved until they fit
};

// "auto", "quality" or "speed"; nullptr for any other name.
const Preset* findPreset(std::string_view name);

// What the picture fits into now, for the viewer: the target rate, the
// pictures sent over the last second, and whether the picture is smaller
// than the preset would send it on a fast link.
struct LinkStatus {
  int bps = 0;
  int fps = 0;
  bool reduced = false;
  int width = 0, height = 0;  // of the pictures sent now; 0 before the first
};

struct VideoOptions {
  // Follow the link: the rate, the picture's size and the key frames'
  // spacing come from the viewer's reports (within the preset). Off, the
  // preset's rate and size are sent whatever the link carries.
  bool adapt = true;
};

// The capture -> halve -> I420 -> H.264 -> track loop of one session.
//
// Each attempt owns one capturer and one encoder for one screen and quality.
// A failure ends the attempt, is logged as "video: <error>", and after a
// 300 ms pause a new attempt starts; a change of screen or quality ends the
// attempt without a pause. Nothing ends the loop but Stop().
//
// Every method may be called from any thread. The loop itself runs on the
// pipeline's own task: the thread Start() makes, or the caller's in Run().
// It calls the capturer factory, the capturer and the track's WriteSample()
// on that task, never under a lock.
//
// The pauses, the frame rate, the refresh and the samples' durations follow
// `clock`; a pause ends once the clock has moved on by its length (it is
// measured again after each wait), or at once on Stop(). The capturer's own
// waits are the machine's.
class VideoPipe {
 public:
  // `track` receives one sample per encoded picture. `screen` is shown first,
  // with quality "auto". `capturers` makes each attempt's frame source.
  // `clock` must outlive the pipe.
  VideoPipe(std::shared_ptr<VideoTrack> track, Screen screen, CapturerFactory capturers,
            const Clock& clock = SystemClock(), VideoOptions options = {});
  // Stops the loop and joins the thread Start() made.
  ~VideoPipe();
  VideoPipe(const VideoPipe&) = delete;
  VideoPipe& operator=(const VideoPipe&) = delete;

  // The screen shown now (for input mapping and reporting).
  Screen CurrentScreen() const;
  // Shows `screen` from the next attempt on; restarts the current one.
  void SetScreen(const Screen& screen);
  // Switches to the preset `name` and restarts the attempt, also when it is
  // the current one; a name that is no preset changes nothing at all.
  void SetQuality(std::string_view name);
  std::string Quality() const;
  // The next captured frame is sent as an IDR picture. Requests made before
  // that frame merge into one.
  void RequestKeyFrame();
  // Whether the once-a-second picture of an unchanged screen repeats the
  // viewer's last picture without the encoder (on from the start) or is
  // encoded again (off: the way to compare the two).
  void SetRepeatUnchanged(bool on);

  // A report of the viewer's about the path (any thread).
  void OnLinkFeedback(const LinkFeedback& f);
  LinkStatus Link() const;
  // The estimate the picture follows, for what shares the link with it
  // (file data); nullptr when the pipe does not follow the link. It lives
  // as long as its last holder, on the pipe's clock.
  std::shared_ptr<LinkRate> LinkEstimate() const;

  // Runs Run() on a thread owned by the pipeline; later calls do nothing.
  void Start();
  // Raises the stop signal (once). The loop ends at its next check: within a
  // frame interval, or when a capture in progress returns; a pause is cut
  // short. Does not wait; the destructor joins.
  void Stop();
  // The loop body; returns once Stop() was called (at once if it already was).
  void Run();

  // Totals since construction, for benchmarks and diagnostics; the times
  // are on the pipe's clock.
  struct Stats {
    int64_t captures = 0;   // successful Next() calls
    int64_t samples = 0;    // samples written
    int64_t repeats = 0;    // of which repeats of the picture before
    int64_t skipped = 0;    // changed screens not encoded: the link was behind
    int64_t captureNs = 0;  // in Next(), waiting for a change included
    int64_t convertNs = 0;  // halve + rgbaToI420
    int64_t encodeNs = 0;
  };
  Stats stats() const;

 private:
  Result<void> attempt(const std::stop_token& st);
  // More of the pictures already written waits for the link than a moment
  // of its rate. Pipeline task.
  bool linkBehind();
  // Waits until the clock has moved on by d, or less when stop is raised.
  // Pipeline task.
  void pause(std::chrono::nanoseconds d, const std::stop_token& st);
  // Waits until the clock reads `until` (or stop). A wait computed from an
  // earlier reading is given as a time, not a duration: read again at the
  // start of the wait, the clock may have moved on meanwhile, and the
  // wait would end that much later (for ever on a clock that a test moves
  // only once per picture).
  void pauseUntil(std::chrono::steady_clock::time_point until, const std::stop_token& st);
  int64_t nsSince(std::chrono::steady_clock::time_point t) const;

  const std::shared_ptr<VideoTrack> track_;
  const CapturerFactory capturers_;
  const Clock& clock_;
  const VideoOptions options_;
  const std::shared_ptr<LinkRate> link_;  // its own lock; shared with file senders

  mutable std::mutex statusMu_;  // guards status_ and sentAt_ only
  LinkStatus status_;
  std::vector<std::chrono::steady_clock::time_point> sentAt_;  // the last second's samples

  mutable std::mutex mu_;  // guards screen_ and quality_ only
  Screen screen_;
  std::string quality_ = "auto";

  std::atomic<bool> rebuild_{false};
  std::atomic<bool> keyframe_{false};
  std::atomic<bool> repeatUnchanged_{true};
  std::stop_source stop_;

  std::mutex sleepMu_;  // pairs with sleepCv_; guards nothing
  std::condition_variable_any sleepCv_;

  std::atomic<int64_t> captures_{0}, samples_{0}, repeats_{0}, skipped_{0}, captureNs_{0},
      convertNs_{0}, encodeNs_{0};

  std::once_flag started_;
  std::jthread thread_;  // last: joined before the fields above go
};

}  // namespace qel
