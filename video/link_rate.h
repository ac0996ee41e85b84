#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "rtc/track.h"
#include "shell/task.h"

namespace qel {

// The bit rate the picture may use now, from what the viewer reports and
// what we send, always within the preset's rate (the ceiling).
//
// It starts at the ceiling: a viewer on a LAN gets the preset's picture at
// once. It comes down only on evidence of congestion, to a little below
// what the viewer says reached it (the link's rate, when the link is full):
// - the viewer's estimate (REMB) dropping below what we send (its answer
//   to an overuse). Its level says nothing (it follows what the viewer
//   receives, and slowly: a quiet screen keeps it low) and is never a
//   reason to come down;
// - loss above a tenth over the reports' window;
// - the round trip grown well above the smallest seen and growing, or
//   staying long after a decrease (a queue builds up or stays), but not
//   while a key frame's own queue drains.
// Without such evidence for a second it grows again by a quarter a second
// while what we send arrives; soon after a decrease only as far as what we
// send shows the link to carry, later up to the ceiling, so that an
// unshaped link gets it back within seconds, however low the viewer's own
// estimate stayed while we sent little.
//
// From the rate follow the picture's scale (halved, quartered: a busy screen
// at full size cannot keep its frame rate on a slow link) with hysteresis,
// and the gap between forced key frames (a key frame costs many pictures'
// worth of the budget; a viewer asking again and again gets one per gap).
//
// File data shares the link: while a file runs, the estimate is of the
// picture and the file together (both count as sent), the picture gets up
// to kVideoShare of it, and the file the rest, with whatever the picture
// leaves unused; a calm link lets the estimate grow fast then, up to what
// a file can use. A file that queued as fast as the transport takes it
// would fill the link's queue in front of the picture and of every
// control message.
//
// Thread-safe: feedback comes from the connection's event thread, file
// data from the file senders' threads, the rest from the video pipeline's
// task. Time comes from the clock.
class LinkRate final : public FileLink {
 public:
  static constexpr int kFloor = 150'000;      // bits per second
  static constexpr int kFileFloor = 100'000;  // a file always moves on
  static constexpr double kVideoShare = 0.7;

  LinkRate(const Clock& clock, int ceiling);

  // The preset changed: its rate is the new ceiling, the estimate keeps
  // what it learned (below the new ceiling).
  void SetCeiling(int bps);
  // One report of the viewer's, with what was resent since the last one.
  void Feedback(const LinkFeedback& f);
  // Bytes of pictures put on the wire, and bytes resent for lost packets.
  void Sent(int64_t bytes);
  void Resent(int64_t bytes);

  // Moves the estimate on to now and returns the picture's part of it.
  int Target();
  // What the encoder may use of it: the target less what resends took over
  // the last second.
  int EncoderTarget();
  // 1, 2 or 4: the picture's width and height are divided by it. Follows
  // the target with hysteresis; call after Target().
  int Scale();
  // The measured send rate over the last second, bits per second.
  int SendRate();
  // The rate packets may go out at, bits per second.
  int PaceRate();
  // Whether a key frame may be forced now, given the size of the last one.
  // Pipeline task; KeyFrameSent() records one.
  bool KeyFrameAllowed(int64_t lastKeyBytes);
  void KeyFrameSent(int64_t bytes);

  // The rate file data may go out at now, bits per second. Asking marks a
  // file as running, for a second.
  int64_t FileRate() override;
  // Bytes of file data handed to the transport.
  void FileSent(int64_t bytes) override;

 private:
  using Time = std::chrono::steady_clock::time_point;
  void decreaseTo(double bps, double sending, Time now);  // under mu_
  enum class Window { sent, resent, file };
  // Bits per second over the last second: pictures and resends, resends
  // alone, or file data. Under mu_.
  int64_t rateLocked(Time now, Window w);
  // Everything sent: the pictures, their resends and, while a file runs,
  // the file. Under mu_.
  int64_t sendRateLocked(Time now);
  bool fileRunning(Time now) const;  // under mu_
  // What was sent over what the viewer's counters see (the picture's
  // packets): 1 unless a file runs. Under mu_.
  double shareLocked(Time now);
  // The picture's part of the estimate. Under mu_.
  double videoLocked(Time now);
  double ceilingLocked(Time now) const;  // under mu_
  void advance(Time now);                // under mu_
  // The rate at which the picture may grow to the next size; 0 at full size.
  double upThreshold() const;  // under mu_
  bool upAllowed() const;      // under mu_

  const Clock& clock_;
  std::mutex mu_;  // guards everything below
  int ceiling_;
  double target_;
  double full_ = 0;      // where the link was last found full
  double lastRemb_ = 0;  // the viewer's last estimate; 0 before one
  Time lastDecrease_{};
  bool decreased_ = false;  // lastDecrease_ is one
  Time lastFeedback_{};
  Time lastAdvance_{};
  std::optional<std::chrono::milliseconds> minRtt_;
  Time minRttAt_{};
  int scale_ = 1;
  Time belowSince_{};  // the target below the next scale's threshold since
  bool below_ = false;
  Time aboveSince_{};  // above the previous scale's threshold since
  bool above_ = false;
  std::chrono::steady_clock::duration upAfter_ = std::chrono::seconds(2);  // the hold before a try
  bool tried_ = false;  // the last step up may still be pushed back
  Time triedAt_{};
  std::chrono::milliseconds lastRtt_{0};
  std::optional<Time> lastRttAt_;
  double carried_ = 0;  // what the viewer last said reached it
  std::optional<Time> carriedAt_;
  Time lastKey_{};
  Time keyDrainUntil_{};
  bool keySent_ = false;
  std::optional<Time> fileAsked_;  // the last FileRate()

  // Bytes sent, in tenths of a second.
  static constexpr int kSlots = 10;
  static constexpr std::chrono::milliseconds kSlot{100};
  std::array<int64_t, kSlots> bytes_{};   // pictures and resends
  std::array<int64_t, kSlots> resent_{};  // resends alone
  std::array<int64_t, kSlots> file_{};    // file data (not in bytes_)
  int64_t slotIndex_ = -1;                // the slot of the newest bytes, in kSlot since the epoch
};

}  // namespace qel
