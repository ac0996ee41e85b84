#include "video/video_pipe.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "shell/log.h"
#include "shell/task.h"
#include "video/h264_encoder.h"
#include "video/h264_repeat.h"
#include "video/pacer.h"
#include "video/yuv.h"

namespace qel {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::array<Preset, 3> kPresets = {{
    {"auto", 6'000'000, 30, 2560},
    {"quality", 12'000'000, 30, 3840},
    {"speed", 2'500'000, 30, 1600},
}};

constexpr auto kFirstFrameTimeout = 500ms;
constexpr auto kRetryDelay = 50ms;
constexpr int kMaxFailures = 50;  // the 51st failure in a row ends the attempt
constexpr auto kFailurePause = 300ms;
constexpr auto kRefresh = 1s;  // an unchanged screen is still sent this often
// Pictures queued for the link beyond this much of its rate make the next
// picture wait.
constexpr std::chrono::duration<double> kMaxQueued = 250ms;

// The link's reduction never makes the picture narrower than this.
constexpr int kMinReducedWidth = 320;

// Halves until the width fits, then `scale` times more for the link (a
// scale of 1, 2 or 4, while the picture stays legible), then converts,
// reusing `previous`. The halving steps go into `scratch`, kept across
// frames of the attempt. `reduced` tells whether the link's halving
// happened.
std::shared_ptr<I420> prepare(const ImageView& frame, int maxWidth, int scale,
                              std::shared_ptr<I420> previous, std::array<Image, 2>& scratch,
                              bool* reduced = nullptr) {
  ImageView cur = frame;
  int i = 0;
  for (; cur.width > maxWidth; i ^= 1) {
    halveInto(cur, scratch[i]);
    cur = scratch[i].view();
  }
  if (reduced) *reduced = false;
  for (; scale > 1 && cur.width / 2 >= kMinReducedWidth; scale /= 2, i ^= 1) {
    halveInto(cur, scratch[i]);
    cur = scratch[i].view();
    if (reduced) *reduced = true;
  }
  return rgbaToI420(cur, std::move(previous));
}

// Runs its function when the scope ends.
template <typename F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;

}  // namespace

const Preset* findPreset(std::string_view name) {
  for (const Preset& p : kPresets)
    if (p.name == name) return &p;
  return nullptr;
}

VideoPipe::VideoPipe(std::shared_ptr<VideoTrack> track, Screen screen, CapturerFactory capturers,
                     const Clock& clock, VideoOptions options)
    : track_(std::move(track)),
      capturers_(std::move(capturers)),
      clock_(clock),
      options_(options),
      link_(std::make_shared<LinkRate>(clock, findPreset("auto")->bitrate)),
      screen_(std::move(screen)) {}

VideoPipe::~VideoPipe() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

Screen VideoPipe::CurrentScreen() const {
  std::lock_guard lock(mu_);
  return screen_;
}

void VideoPipe::SetScreen(const Screen& screen) {
  {
    std::lock_guard lock(mu_);
    screen_ = screen;
  }
  rebuild_.store(true);
}

void VideoPipe::SetQuality(std::string_view name) {
  const Preset* p = findPreset(name);
  if (!p) return;
  {
    std::lock_guard lock(mu_);
    quality_ = p->name;
  }
  rebuild_.store(true);
}

std::string VideoPipe::Quality() const {
  std::lock_guard lock(mu_);
  return quality_;
}

void VideoPipe::RequestKeyFrame() {
  keyframe_.store(true);
}

void VideoPipe::SetRepeatUnchanged(bool on) {
  repeatUnchanged_.store(on);
}

void VideoPipe::OnLinkFeedback(const LinkFeedback& f) {
  link_->Feedback(f);
}

std::shared_ptr<LinkRate> VideoPipe::LinkEstimate() const {
  return options_.adapt ? link_ : nullptr;
}

LinkStatus VideoPipe::Link() const {
  const Steady::time_point now = clock_.Now();
  std::lock_guard lock(statusMu_);
  LinkStatus s = status_;
  s.fps = static_cast<int>(std::count_if(sentAt_.begin(), sentAt_.end(),
                                         [&](Steady::time_point t) { return now - t < 1s; }));
  return s;
}

void VideoPipe::Start() {
  std::call_once(started_, [this] {
    try {
      thread_ = std::jthread([this] {
        NameThisThread("qel-video");
        Run();
      });
    } catch (const std::system_error& e) {
      logf("video: görev başlatılamadı: %s", e.what());
    }
  });
}

void VideoPipe::Stop() {
  stop_.request_stop();
}  // raises once; later calls are no-ops

VideoPipe::Stats VideoPipe::stats() const {
  return {captures_.load(),  samples_.load(),   repeats_.load(), skipped_.load(),
          captureNs_.load(), convertNs_.load(), encodeNs_.load()};
}

bool VideoPipe::linkBehind() {
  return static_cast<double>(track_->QueuedBytes()) * 8 >
         kMaxQueued.count() * static_cast<double>(link_->Target());
}

int64_t VideoPipe::nsSince(Steady::time_point t) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now() - t).count();
}

void VideoPipe::pause(std::chrono::nanoseconds d, const std::stop_token& st) {
  pauseUntil(clock_.Now() + d, st);
}

void VideoPipe::pauseUntil(Steady::time_point until, const std::stop_token& st) {
  // A while loop: written as a for loop with the clock read in both its
  // clauses, clang-tidy's optional-access analysis of this file ran for
  // minutes instead of seconds.
  std::unique_lock lock(sleepMu_);
  std::chrono::nanoseconds left = until - clock_.Now();
  while (left > 0ns && !st.stop_requested()) {
    sleepCv_.wait_for(lock, st, left, [] { return false; });
    left = until - clock_.Now();
  }
}

void VideoPipe::Run() {
  std::stop_token st = stop_.get_token();
  while (!st.stop_requested()) {
    Result<void> r = attempt(st);
    if (!r) {
      logf("video: %s", r.error().message().c_str());
      pause(kFailurePause, st);
    }
  }
}

Result<void> VideoPipe::attempt(const std::stop_token& st) {
  rebuild_.store(false);
  Screen screen;
  const Preset* preset;
  {
    std::lock_guard lock(mu_);
    screen = screen_;
    preset = findPreset(quality_);
  }

  Result<std::unique_ptr<Capturer>> made = capturers_(screen);
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<Capturer> cap = std::move(*made);
  Finally closeCapturer{[&] { cap->Close(); }};

  // The first frame only fixes the picture size of the attempt.
  std::optional<ImageView> first;
  while (!first) {
    if (st.stop_requested() || rebuild_.load()) return ok();
    Result<Frame> f = cap->Next(kFirstFrameTimeout);
    if (!f) return std::unexpected(f.error());
    first = f->image;
    if (!first) pause(kRetryDelay, st);  // a source that has nothing yet is not polled hot
  }
  const bool adapt = options_.adapt;
  link_->SetCeiling(preset->bitrate);
  int rate = preset->bitrate;
  int scale = 1;
  if (adapt) {
    rate = link_->EncoderTarget();
    scale = link_->Scale();
    track_->SetTargetRate(link_->Target(), link_->PaceRate());
  }
  std::array<Image, 2> scratch;
  bool reduced = false;
  std::shared_ptr<I420> pic = prepare(*first, preset->maxWidth, scale, nullptr, scratch, &reduced);
  int w = pic->width, h = pic->height;

  Result<std::unique_ptr<H264Encoder>> enc = H264Encoder::Create({w, h, rate, preset->fps});
  if (!enc) return std::unexpected(enc.error());
  (*enc)->ForceKeyFrame();
  PictureRepeater repeater;  // of this encoder's pictures
  // A key frame was asked of the encoder and has not come out yet.
  bool keyOwed = true;
  bool changeOwed = false;  // a changed screen was skipped
  int64_t lastKeyBytes = 0;
  auto noteStatus = [&](int bps) {
    std::lock_guard lock(statusMu_);
    status_.bps = bps;
    status_.reduced = reduced;
    status_.width = w;
    status_.height = h;
  };
  noteStatus(adapt ? link_->Target() : rate);

  const std::chrono::nanoseconds interval(1'000'000'000 / preset->fps);
  Pacer pacer(interval);
  const Steady::time_point begin = clock_.Now();
  Steady::time_point last = begin - kRefresh;
  int failures = 0;
  // Encodes the picture (or repeats the one before) and writes it out: a
  // function of its own, so that the loop below stays small enough for the
  // optional-access analysis of the static checks.
  auto encodeAndSend = [&](bool changed, bool key) -> Result<void> {
    const Steady::time_point t0 = clock_.Now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t0 - begin).count();
    // The viewer already shows an unchanged screen; the encoder would
    // spend a whole picture's analysis to say so.
    std::optional<std::span<const uint8_t>> repeat;
    if (!changed && !key && repeatUnchanged_.load()) repeat = repeater.Repeat();
    Result<std::span<const uint8_t>> out = repeat ? *repeat : (*enc)->Encode(*pic, ms);
    encodeNs_ += nsSince(t0);
    if (!out) return std::unexpected(out.error());
    if (!repeat) repeater.Encoded(*out);
    if (!out->empty()) {
      const Steady::time_point now = clock_.Now();
      // Counted before the write: whoever has seen the sample (the track's
      // other side) also sees it in the totals.
      ++samples_;
      if (repeat) ++repeats_;
      // A failed write loses one picture; the track's owner reports it.
      (void)track_->WriteSample(*out,
                                std::chrono::duration_cast<std::chrono::microseconds>(now - last));
      last = now;
      link_->Sent(static_cast<int64_t>(out->size()));
      if (keyOwed && !repeat) {
        keyOwed = false;
        lastKeyBytes = static_cast<int64_t>(out->size());
        link_->KeyFrameSent(lastKeyBytes);
      }
      std::lock_guard lock(statusMu_);
      std::erase_if(sentAt_, [&](Steady::time_point t) { return now - t >= 1s; });
      sentAt_.push_back(now);
    }
    return ok();
  };

  for (;;) {
    if (st.stop_requested() || rebuild_.load()) return ok();
    const Steady::time_point start = clock_.Now();
    Result<Frame> f = cap->Next(interval);
    captureNs_ += nsSince(start);
    if (!f) {
      if (++failures > kMaxFailures) return std::unexpected(f.error());
      pause(kRetryDelay, st);
      continue;
    }
    ++captures_;
    bool key = keyframe_.exchange(false);
    // On a slow link a key frame costs many pictures' worth of the budget:
    // requests that come too soon after the last one wait for their turn,
    // merged into one.
    if (key && adapt && !link_->KeyFrameAllowed(lastKeyBytes)) {
      keyframe_.store(true);
      key = false;
    }
    int wantScale = scale;
    if (adapt) {
      const int target = link_->Target();
      wantScale = link_->Scale();
      const int encoderTarget = link_->EncoderTarget();
      // Small moves are left to the encoder's own rate control.
      if (std::abs(encoderTarget - rate) * 20 > rate) {
        rate = encoderTarget;
        (void)(*enc)->SetBitrate(rate);  // an encoder that refuses keeps its rate
        track_->SetTargetRate(target, link_->PaceRate());
      }
      noteStatus(target);
    }
    const std::optional<ImageView>& image = f->image;
    const bool resize = wantScale != scale;
    // Pictures that would only queue behind the ones still waiting for the
    // link are not made: the next one shows the screen as it is then. A
    // change held back is owed to the next picture, changed or not.
    const bool held = f->changed && !key && !resize && adapt && linkBehind();
    if (held) {
      changeOwed = true;
      ++skipped_;
    }
    const bool changed = !held && (f->changed || changeOwed);
    // The frame rate is counted from the moment the image was taken; a
    // source that waited for a change took it at the end of its wait.
    const Steady::time_point taken = clock_.Now();
    if (image && !held && (changed || key || resize || taken - last >= kRefresh)) {
      changeOwed = false;
      Steady::time_point t0 = taken;
      if (resize) {
        // A new size is a new encoder; its first picture is a key frame.
        scale = wantScale;
        pic = prepare(*image, preset->maxWidth, scale, nullptr, scratch, &reduced);
        w = pic->width;
        h = pic->height;
        enc = H264Encoder::Create({w, h, rate, preset->fps});
        if (!enc) return std::unexpected(enc.error());
        repeater = PictureRepeater();  // the new encoder's pictures only
        key = true;
        noteStatus(adapt ? link_->Target() : rate);
      } else if (changed) {
        // Every changed image is converted and sent, so an unchanged one is
        // already in the picture (the once-a-second refresh, a key frame).
        pic = prepare(*image, preset->maxWidth, scale, std::move(pic), scratch);
      }
      convertNs_ += nsSince(t0);
      if (pic->width != w || pic->height != h) return ok();  // the display changed size
      if (key) {
        (*enc)->ForceKeyFrame();
        keyOwed = true;
      }
      if (auto sent = encodeAndSend(changed, key); !sent) return sent;
      // Never more than the preset's frame rate, counted as an average.
      pauseUntil(pacer.Taken(taken), st);
    } else {
      // No image to carry a key frame: keep the request for the next one.
      if (key) keyframe_.store(true);
      // A source that waited out the interval for a change is called again
      // at once; one that returned early is not polled faster than the
      // frame rate.
      pauseUntil(start + interval, st);
    }
    failures = 0;
  }
}

}  // namespace qel
