#include "video/link_rate.h"

#include <algorithm>
#include <cmath>

namespace qel {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// The viewer answers an overuse with an estimate of 0.85 of what it
// receives: a drop of its estimate below what we send is congestion. Its
// estimate otherwise sits close to what it receives and grows slowly after
// it, so its level alone says nothing: after a quiet spell we send far more
// than it at once, on a link with room to spare. (A start on a slow link is
// seen in the loss.)
constexpr double kRembDrop = 0.9;
constexpr double kLossCongested = 0.10;
// A decrease goes to this share of what the link was seen to carry.
constexpr double kBelowCarried = 0.85;
constexpr double kFarBelow = 2;
// Loss and round-trip decreases are spaced by a round trip at least: the
// reports that follow a decrease still describe the queue from before it,
// and answering each of them again would cut far below the link.
constexpr auto kDecreaseSpacing = 500ms;
constexpr auto kHoldAfterDecrease = 1s;
// Growth per second: from a 2 Mbit/s link to the 6 Mbit/s preset in about
// six seconds; slower near the rate where the link was last found full, so
// that the rate settles there instead of swinging around it.
constexpr double kGrow = 1.25;
// And, once nothing has called for a decrease for a while, by this much a
// second besides, so that a rate that fell far (a viewer's estimate that
// collapsed for a moment) comes back within seconds too. Not sooner: on a
// link that is full now and then, the faster growth only overshoots it.
constexpr double kGrowStep = 300'000;
constexpr auto kCalm = 5s;
// A picture that does not use its rate may grow to the next size this long
// after a decrease, when the link was not found full below that size's
// rate.
constexpr auto kProbeCalm = 2s;
constexpr double kProbeOverFull = 1.5;
constexpr auto kUpRetry = 10s;
constexpr double kFarFromUp = 1.75;
constexpr auto kUpRetryFar = 30s;
constexpr double kGrowNearFull = 1.08;
// How far above what it sends the rate may grow.
constexpr double kAppHeadroom = 1.5;
constexpr double kAppSlack = 50'000;
constexpr double kNearFull = 0.15;
// No growth when the viewer has stopped reporting.
constexpr auto kFeedbackStale = 2500ms;
constexpr auto kMinRttWindow = 30s;

// The picture's scale from the rate, for a screen of about 1080p: half below
// 2.5 Mbit/s, a quarter below 1 Mbit/s; back up only well above, held for a
// while, since each change of size costs a key frame.
constexpr double kHalfBelow = 2'500'000, kQuarterBelow = 1'000'000;
constexpr double kUpMargin = 1.4;
// Down to half soon; down to a quarter only when the rate stays low (the
// start on a slow link dips below it for a moment on its way down).
constexpr auto kHalfAfter = 500ms;
constexpr auto kQuarterAfter = 2s;
// A larger picture is a try: the rate may have grown while the smaller one
// did not use it. A try pushed back down soon after makes the next one
// wait twice as long.
constexpr auto kUpAfter = 2s;
constexpr auto kMaxUpAfter = 48s;
constexpr auto kTryLasts = 10s;

constexpr double kPace = 2.5, kPaceNearFull = 1.25, kPaceOverTarget = 1.1;
// A rate grown this far past where the link was full has left that behind.
constexpr double kPastFull = 2, kPastFullSent = 1.3;
constexpr double kKeepingUp = 0.9;
constexpr auto kQueueDrain = 1s;
constexpr auto kMaxKeyDrain = 2s;
// Loss over the last second and a half (the reports' window) still counts
// packets sent before a decrease: the next one waits for it to pass, unless
// far less arrived than went out (what arrived is the link's rate then,
// whenever the packets were sent).
constexpr auto kLossWindowSpacing = 1500ms;

// While a file runs: it may use this much besides the preset's rate, and
// the estimate grows fourfold a second on a calm link (from a LAN picture's
// few Mbit/s to a file's hundreds within seconds).
constexpr double kFileCeiling = 1e9;
constexpr double kFileGrow = 4;
constexpr double kFileHeadroom = 2;
constexpr auto kEmptyQueue = 30ms;
constexpr auto kFileRunsFor = 1s;

constexpr auto kKeyHoldAfterDecrease = 1s;
constexpr auto kMinKeyGap = 100ms;
constexpr auto kMaxKeyGap = 4s;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

LinkRate::LinkRate(const Clock& clock, int ceiling)
    : clock_(clock), ceiling_(std::max(ceiling, kFloor)), target_(ceiling_) {
  lastAdvance_ = clock_.Now();
}

void LinkRate::SetCeiling(int bps) {
  std::lock_guard lock(mu_);
  ceiling_ = std::max(bps, kFloor);
  target_ = std::min(target_, ceilingLocked(clock_.Now()));
}

bool LinkRate::fileRunning(Time now) const {
  return fileAsked_ && now - *fileAsked_ < kFileRunsFor;
}

double LinkRate::ceilingLocked(Time now) const {
  return fileRunning(now) ? ceiling_ + kFileCeiling : ceiling_;
}

double LinkRate::videoLocked(Time now) {
  if (!fileRunning(now)) return target_;
  return std::min(static_cast<double>(ceiling_),
                  std::max(static_cast<double>(kFloor), kVideoShare * target_));
}

int64_t LinkRate::rateLocked(Time now, Window w) {
  const int64_t idx = now.time_since_epoch() / kSlot;
  if (slotIndex_ < 0 || idx - slotIndex_ >= kSlots) {
    bytes_.fill(0);
    resent_.fill(0);
    file_.fill(0);
  } else {
    for (int64_t i = slotIndex_ + 1; i <= idx; ++i) {
      bytes_[static_cast<size_t>(i % kSlots)] = 0;
      resent_[static_cast<size_t>(i % kSlots)] = 0;
      file_[static_cast<size_t>(i % kSlots)] = 0;
    }
  }
  slotIndex_ = std::max(slotIndex_, idx);
  int64_t sum = 0;
  for (int64_t b : w == Window::sent ? bytes_ : w == Window::resent ? resent_ : file_) sum += b;
  return sum * 8;  // the window is one second
}

int64_t LinkRate::sendRateLocked(Time now) {
  return rateLocked(now, Window::sent) + rateLocked(now, Window::file);
}

double LinkRate::shareLocked(Time now) {
  // The reports count the picture's packets alone: while a file runs, the
  // link carried the file's data in the same proportion.
  const auto video = static_cast<double>(rateLocked(now, Window::sent));
  if (!fileRunning(now) || video <= 0) return 1.0;
  return static_cast<double>(sendRateLocked(now)) / video;
}

void LinkRate::Sent(int64_t bytes) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  (void)rateLocked(now, Window::sent);
  bytes_[static_cast<size_t>(slotIndex_ % kSlots)] += bytes;
}

void LinkRate::FileSent(int64_t bytes) {
  std::lock_guard lock(mu_);
  (void)rateLocked(clock_.Now(), Window::file);
  file_[static_cast<size_t>(slotIndex_ % kSlots)] += bytes;
}

int64_t LinkRate::FileRate() {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  fileAsked_ = now;
  advance(now);
  // What the picture leaves of its part goes to the file too: a quiet
  // screen sends far less than its rate.
  const double video =
      std::min(videoLocked(now), static_cast<double>(rateLocked(now, Window::sent)));
  return static_cast<int64_t>(std::max(target_ - video, static_cast<double>(kFileFloor)));
}

void LinkRate::Resent(int64_t bytes) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  (void)rateLocked(now, Window::sent);
  bytes_[static_cast<size_t>(slotIndex_ % kSlots)] += bytes;
  resent_[static_cast<size_t>(slotIndex_ % kSlots)] += bytes;
}

int LinkRate::EncoderTarget() {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  advance(now);
  const double left = videoLocked(now) - static_cast<double>(rateLocked(now, Window::resent));
  return static_cast<int>(std::max(left, static_cast<double>(kFloor)));
}

int LinkRate::PaceRate() {
  std::lock_guard lock(mu_);
  const double video = videoLocked(clock_.Now());
  // A few times the target spreads a key frame without delaying it much.
  // Once the link was found full, not much faster than it carried then: a
  // key frame is often more than its queue holds, and what arrives faster
  // than the link drains is dropped there.
  double pace = kPace * video;
  if (full_ > 0) pace = std::min(pace, std::max(kPaceNearFull * full_, kPaceOverTarget * video));
  return static_cast<int>(pace);
}

int LinkRate::SendRate() {
  std::lock_guard lock(mu_);
  return static_cast<int>(sendRateLocked(clock_.Now()));
}

void LinkRate::decreaseTo(double bps, double sending, Time now) {
  bps = std::max(bps, static_cast<double>(kFloor));
  if (bps >= target_) return;
  // Where the link was found full: what went out when it was, or the target
  // if less went out.
  full_ = std::min(target_, sending);
  target_ = bps;
  lastDecrease_ = now;
  decreased_ = true;
}

void LinkRate::Feedback(const LinkFeedback& f) {
  if (f.resent > 0) Resent(f.resent);
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  advance(now);
  lastFeedback_ = now;
  const double sent = static_cast<double>(sendRateLocked(now));
  const double videoSent = static_cast<double>(rateLocked(now, Window::sent));
  const double share = shareLocked(now);
  // What the link carried, when the reports tell: on a full link a little
  // below it drains the queue at once, however far above it we sent.
  // Without it, what we sent, cut in steps.
  const std::optional<double> carried =
      f.delivered ? std::optional(share * static_cast<double>(*f.delivered)) : std::nullopt;
  const double sending = carried ? std::min(*carried, sent) : sent;
  if (f.delivered) {
    carried_ = static_cast<double>(*f.delivered);
    carriedAt_ = now;
  }
  const auto previousRtt = lastRtt_;
  if (f.rtt) {
    lastRtt_ = *f.rtt;
    lastRttAt_ = now;
  }
  // Read again after each rule: one report is answered once.
  auto spaced = [&] {
    return now - lastDecrease_ >=
           std::max<std::chrono::steady_clock::duration>(kDecreaseSpacing, lastRtt_);
  };
  // A step down never goes below a quarter of the rate at once: one
  // report of a burst's loss, or a viewer's estimate that collapsed for a
  // moment, is not worth a picture rebuilt from almost nothing.
  // When the link carried less than half of what went out over the
  // meter's second, that is what it carries (a burst does not halve a
  // whole second): the first seconds at the preset's rate on a slow link
  // fill its queue with seconds of pictures, and going down in quarters,
  // a report's window apart, let them pile up for seconds more.
  const bool farBelow = carried && sent > kFarBelow * *carried;
  auto stepTo = [&](double bps) { return farBelow ? bps : std::max(bps, target_ / 4); };
  if (f.remb) {
    const double remb = static_cast<double>(*f.remb);
    const bool dropped = lastRemb_ > 0 && remb < kRembDrop * lastRemb_;
    const double rembAll = share * remb;
    // The viewer's estimate may fall far below anything the link carried
    // (while it drains a key frame's queue): a drop is a sign, and the step
    // is a half at most.
    if (remb < videoSent && dropped && spaced())
      decreaseTo(
          std::max(carried ? std::max(rembAll, kBelowCarried * *carried) : rembAll, target_ / 2),
          sending, now);
    lastRemb_ = remb;
  }
  // One report never more than halves it without knowing what the link
  // carried: a lost key frame reports most of an interval's packets lost,
  // on a link that carries more than half.
  if (f.loss && *f.loss > kLossCongested && spaced() &&
      (!carried || now - lastDecrease_ >= kLossWindowSpacing || farBelow))
    decreaseTo(carried ? stepTo(kBelowCarried * *carried)
                       : std::max(std::min(target_, sent) * (1 - *f.loss / 2), target_ / 2),
               sending, now);
  if (f.rtt) {
    if (!minRtt_ || *f.rtt < *minRtt_ || now - minRttAt_ > kMinRttWindow) {
      minRtt_ = *f.rtt;
      minRttAt_ = now;
    }
    // A queue that still grows, or one that stayed: one that drains after
    // a decrease is the decrease working, for a couple of round trips.
    const auto grown = *f.rtt - *minRtt_;
    const bool stayed = now - lastDecrease_ >=
                        std::max<std::chrono::steady_clock::duration>(kQueueDrain, 2 * *f.rtt);
    if (grown > std::max<std::chrono::milliseconds>(100ms, *minRtt_) &&
        (*f.rtt > previousRtt || stayed) && spaced() && now >= keyDrainUntil_)
      decreaseTo(stepTo(std::min(target_, sending) * kBelowCarried), sending, now);
  }
}

bool LinkRate::upAllowed() const {
  // Not on a link already found too slow for the larger picture (its key
  // frame alone would fill the link's queue), unless that was long ago.
  // A quarter-size picture on a link found full far below the half size's
  // threshold is tried again later still: there the half size's key frame
  // alone takes seconds, and such a link hardly ever clears that far.
  const double up = upThreshold();
  const auto retry = scale_ == 4 && up > kFarFromUp * full_ ? kUpRetryFar : kUpRetry;
  return full_ <= 0 || up <= kProbeOverFull * full_ || clock_.Now() - lastDecrease_ >= retry;
}

double LinkRate::upThreshold() const {
  return scale_ == 4 ? kQuarterBelow * kUpMargin : scale_ == 2 ? kHalfBelow * kUpMargin : 0;
}

void LinkRate::advance(Time now) {
  const double dt = seconds(now - lastAdvance_);
  lastAdvance_ = now;
  const bool file = fileRunning(now);
  // A file that ended leaves the picture's rate where the estimate was.
  if (!file) target_ = std::min(target_, static_cast<double>(ceiling_));
  const double ceiling = ceilingLocked(now);
  if (dt <= 0 || target_ >= ceiling) return;
  if (now - lastDecrease_ < kHoldAfterDecrease) return;
  if (now - lastFeedback_ > kFeedbackStale) return;
  // Nor while less reaches the viewer than we send: a queue is building up
  // on the way (the round trip tells so only once it is long).
  if (carriedAt_ && now - *carriedAt_ < kFeedbackStale &&
      carried_ < kKeepingUp * static_cast<double>(rateLocked(now, Window::sent)))
    return;
  const bool nearFull = std::abs(target_ - full_) <= kNearFull * full_;
  const bool calm = now - lastDecrease_ >= kCalm;
  double grown = nearFull ? target_ * std::pow(kGrowNearFull, dt)
                          : target_ * std::pow(kGrow, dt) + (calm ? kGrowStep * dt : 0);
  if (file) {
    // Only while the way is empty: the transport takes more than the link
    // carries into a queue of its own, so what the file hands it says
    // little, and the round trip is what tells that the link is full. The
    // smallest round trip seen may include a queue that stood from the
    // start: a little above it is already too much.
    const bool empty =
        minRtt_ && lastRttAt_ && now - *lastRttAt_ < kFeedbackStale &&
        lastRtt_ - *minRtt_ <= std::max<std::chrono::milliseconds>(kEmptyQueue, *minRtt_ / 8);
    if (!empty) return;
    // As far as the picture and the file use it: a file held back by the
    // transport or the disk has not tried the rate.
    if (calm) grown = std::max(grown, target_ * std::pow(kFileGrow, dt));
    grown = std::min(
        grown,
        std::max(target_, kFileHeadroom * static_cast<double>(sendRateLocked(now)) + kAppSlack));
  }
  // Soon after a decrease, growth is earned by sending: a rate far above
  // what goes out has not been tried on the link, and the first busy
  // second after a quiet spell (or a key frame) would put all of it into
  // the queue at once. A calm link may still reach the next picture size's
  // threshold, which is how a reduced picture that does not use its rate
  // gets back to full size: the larger picture then tries the rate. Once
  // calm for longer, the link is taken to have room again.
  if (!calm) {
    const double tried = kAppHeadroom * static_cast<double>(sendRateLocked(now)) + kAppSlack;
    const bool probe = now - lastDecrease_ >= kProbeCalm && upAllowed();
    grown = std::min(grown, std::max(target_, std::max(tried, probe ? upThreshold() : 0.0)));
  }
  target_ = std::min(ceiling, grown);
  // Only what arrived (what went out, when the viewer does not say) shows
  // the link no longer full there.
  const double through = carriedAt_ && now - *carriedAt_ < kFeedbackStale
                             ? carried_ * shareLocked(now)
                             : static_cast<double>(sendRateLocked(now));
  if (full_ > 0 && target_ > kPastFull * full_ && through > kPastFullSent * full_) full_ = 0;
}

int LinkRate::Target() {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  advance(now);
  return static_cast<int>(videoLocked(now));
}

int LinkRate::Scale() {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  const double video = videoLocked(now);
  // The thresholds of the next smaller and the next larger scale.
  const double down = scale_ == 1 ? kHalfBelow : scale_ == 2 ? kQuarterBelow : 0;
  const double up = upThreshold();
  if (video < down) {
    if (!below_) belowSince_ = now;
    below_ = true;
  } else {
    below_ = false;
  }
  if (up > 0 && video >= up) {
    if (!above_) aboveSince_ = now;
    above_ = true;
  } else {
    above_ = false;
  }
  // Far below the quarter's threshold the rate is not dipping on its way
  // down: at half size each picture costs more than the link carries.
  const bool farBelowQuarter = video < kQuarterBelow / 2;
  if (below_ &&
      now - belowSince_ >= (scale_ == 1 || farBelowQuarter ? kHalfAfter : kQuarterAfter)) {
    // A link that fell far at once (a full one, from the full size) goes
    // to the size its rate calls for in one step: one key frame, not two.
    scale_ = scale_ == 1 && video < kQuarterBelow ? 4 : scale_ * 2;
    below_ = above_ = false;
    if (tried_ && now - triedAt_ < kTryLasts)
      upAfter_ = std::min<std::chrono::steady_clock::duration>(upAfter_ * 2, kMaxUpAfter);
    tried_ = false;
  } else if (above_ && now - aboveSince_ >= upAfter_ && upAllowed() && !fileRunning(now)) {
    // (Not while a file runs: the picture's part then grows with an
    // estimate that the file's data, not the picture, has tried.)
    // The larger picture starts near the threshold, not at a rate that
    // grew while the smaller one could not use it.
    if (!fileRunning(now)) {
      const double sent = static_cast<double>(sendRateLocked(now));
      target_ = std::min(target_, std::max(up, kAppHeadroom * sent + kAppSlack));
    }
    scale_ /= 2;
    below_ = above_ = false;
    tried_ = true;
    triedAt_ = now;
  } else if (tried_ && now - triedAt_ >= kTryLasts) {
    tried_ = false;  // it held
    upAfter_ = kUpAfter;
  }
  return scale_;
}

bool LinkRate::KeyFrameAllowed(int64_t lastKeyBytes) {
  std::lock_guard lock(mu_);
  // While the rate is coming down the link is full: a key frame now, at a
  // size the link no longer carries, would take seconds and lose the
  // pictures behind it. It waits for the rate to settle (a smaller picture
  // brings one of its own).
  const Time now = clock_.Now();
  if (decreased_ && now - lastDecrease_ < kKeyHoldAfterDecrease) return false;
  if (!keySent_) return true;
  // Twice the time the last one took at the current rate: the link carries
  // the pictures in between too.
  const auto takes = std::chrono::duration<double>(2.0 * static_cast<double>(lastKeyBytes) * 8 /
                                                   std::max(videoLocked(now), 1.0));
  const auto gap =
      std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(takes),
                 std::chrono::milliseconds(kMinKeyGap), std::chrono::milliseconds(kMaxKeyGap));
  return now - lastKey_ >= gap;
}

void LinkRate::KeyFrameSent(int64_t bytes) {
  std::lock_guard lock(mu_);
  lastKey_ = clock_.Now();
  keySent_ = true;
  // The queue a key frame makes on the way drains at what the link
  // carries; until then a longer round trip is the key frame's, not a
  // sign that the rate is too high.
  const double rate = std::max({videoLocked(lastKey_), carried_, static_cast<double>(kFloor)});
  const auto drain = std::chrono::duration<double>(2.0 * static_cast<double>(bytes) * 8 / rate);
  keyDrainUntil_ =
      lastKey_ + std::min(std::chrono::duration_cast<std::chrono::steady_clock::duration>(drain),
                          std::chrono::steady_clock::duration(kMaxKeyDrain));
}

}  // namespace qel
