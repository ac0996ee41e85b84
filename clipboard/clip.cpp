#include "clipboard/clip.h"

#include <utility>

#include "shell/log.h"

namespace qel {

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 2s;
const std::string kEmpty = "empty";

// The clipboard every session of a sharedClipStarter uses, made on first use.
struct SharedClipboard {
  explicit SharedClipboard(ClipboardFactory make) : factory(std::move(make)) {}

  // Decides once whether the clipboard can be used. The factory runs under
  // the lock so that concurrent first calls wait for one answer instead of
  // opening the clipboard twice.
  std::shared_ptr<Clipboard> get() {
    std::lock_guard lock(mu);
    if (!decided) {
      decided = true;
      Result<std::shared_ptr<Clipboard>> cb =
          factory ? factory() : std::unexpected(Error("bu yapıda pano desteği yok"));
      if (cb && *cb) {
        clipboard = std::move(*cb);
      } else {
        logLine("pano kullanılamıyor: " + (cb ? std::string("pano yok") : cb.error().message()));
      }
      factory = nullptr;
    }
    return clipboard;
  }

  std::mutex mu;
  ClipboardFactory factory;              // guarded by mu; dropped once used
  bool decided = false;                  // guarded by mu
  std::shared_ptr<Clipboard> clipboard;  // guarded by mu: null when unusable
};

}  // namespace

ClipContent readClip(Clipboard& cb) {
  const ClipDeadline deadline = std::chrono::steady_clock::now() + kDeadline;
  if (Result<std::string> text = cb.ReadText(deadline); text && !text->empty())
    return {"t:" + sha1Hex(*text), std::move(*text), {}};
  Result<std::string> png = cb.ReadPNG(deadline);
  if (!png || png->empty()) return {kEmpty, {}, {}};
  std::string key = "i:" + sha1Hex(*png);
  return {std::move(key), {}, std::move(*png)};
}

ClipSync::ClipSync(std::shared_ptr<Clipboard> cb, SendFn send, Sequence& seq, BlockingPool& pool,
                   std::chrono::milliseconds interval)
    : cb_(std::move(cb)), send_(std::move(send)), seq_(seq), pool_(pool), interval_(interval) {}

std::shared_ptr<ClipSync> ClipSync::Start(std::shared_ptr<Clipboard> cb, SendFn send, Sequence& seq,
                                          BlockingPool& pool, std::chrono::milliseconds interval) {
  std::shared_ptr<ClipSync> self(new ClipSync(std::move(cb), std::move(send), seq, pool, interval));
  // The first round only records what is there, and the ticks follow it.
  if (self->cb_) self->tick(seq.GetClock().Now());
  return self;
}

ClipSync::~ClipSync() {
  // A round holds the record while it runs, so no round is in progress here
  // unless this is its own thread letting go at its end.
  Stop();
}

void ClipSync::SetEnabled(bool on) {
  on_ = on;
}

void ClipSync::Stop() {
  TaskHandle timer;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    timer = std::move(timer_);
    timer_ = {};
    if (roundThread_ != std::this_thread::get_id())
      roundDone_.wait(lock, [this] { return !inRound_; });
  }
  timer.Cancel();
}

void ClipSync::tick(TimePoint due) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  // A full pool (other sessions' clipboard calls queued up) skips this
  // round rather than piling up more.
  if (!pool_.TryPost([weak = weak_from_this(), due] {
        if (auto me = weak.lock()) me->runRound(due);
      }))
    scheduleNext(due);
}

void ClipSync::runRound(TimePoint due) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    inRound_ = true;
    roundThread_ = std::this_thread::get_id();
  }
  round();
  // Still inside the round: a Stop waiting for it returns only once the
  // sequence is no longer needed, so the sequence may go as soon as it does.
  scheduleNext(due);
  {
    std::lock_guard lock(mu_);
    inRound_ = false;
    roundThread_ = {};
  }
  roundDone_.notify_all();
}

void ClipSync::scheduleNext(TimePoint due) {
  // A ticker: the next tick does not drift by the round's own duration, but
  // a round longer than the period does not cause a burst either.
  const TimePoint now = seq_.GetClock().Now();
  TimePoint next = due + interval_;
  if (next < now) next = now + interval_;
  TaskHandle timer = seq_.PostDelayed(std::chrono::ceil<std::chrono::milliseconds>(next - now),
                                      [weak = weak_from_this(), next] {
                                        if (auto me = weak.lock()) me->tick(next);
                                      });
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      timer_ = std::move(timer);
      return;
    }
  }
  timer.Cancel();  // Stop came first: this tick must not run
}

void ClipSync::round() {
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    // Switched off, the clipboard is not read, except once at the start so
    // that what was there then is never sent.
    if ((!on_ && recorded_) || applying_ > 0) return;
    gen = applyGen_;
  }
  ClipContent c = readClip(*cb_);
  bool changed;
  {
    std::lock_guard lock(mu_);
    // An incoming write overlapped this read, so what it saw may be the
    // viewer's own content: that write's read-back decides what counts as
    // seen, and sending it would echo it to the viewer.
    if (applying_ > 0 || applyGen_ != gen) return;
    changed = c.key != last_;
    last_ = c.key;
    // What is on the clipboard when the session starts belongs to the
    // host's user, not to this session.
    if (!recorded_) {
      recorded_ = true;
      changed = false;
    }
  }
  // A clipboard that becomes empty sends nothing.
  if (!changed || c.key == kEmpty) return;
  if (!c.text.empty()) {
    send_(json{{"t", "clip"}, {"text", std::move(c.text)}});
  } else if (c.image.size() <= kMaxClipImage) {
    // Its key is remembered either way, so an oversized image is not retried.
    send_(json{{"t", "clip"}, {"image", "data:image/png;base64," + base64Encode(c.image)}});
  }
}

void ClipSync::Apply(const json& msg) {
  if (!on_ || !cb_) return;
  const std::string image = str(msg, "image");
  std::string png;
  if (!image.empty()) {
    // The prefix is not checked: whatever the viewer calls it, the bytes
    // are written as PNG.
    const size_t comma = image.find(',');
    const std::string_view b64 = comma == std::string::npos
                                     ? std::string_view(image)
                                     : std::string_view(image).substr(comma + 1);
    // Refused before decoding: Base64 holds 3 bytes in every 4 characters.
    if (b64.size() / 4 * 3 > kMaxClipImage + 3) return;
    Result<std::vector<uint8_t>> bytes = base64Decode(b64);
    if (!bytes || bytes->size() > kMaxClipImage) return;
    png.assign(bytes->begin(), bytes->end());
  }
  {
    std::lock_guard lock(mu_);
    ++applying_;
    ++applyGen_;
  }
  // The deadline covers the clipboard alone, not the decoding before it,
  // which takes a while for a large image on a busy machine.
  const ClipDeadline deadline = std::chrono::steady_clock::now() + kDeadline;
  if (!image.empty())
    (void)cb_->WritePNG(png, deadline);
  else
    (void)cb_->WriteText(str(msg, "text"), deadline);
  // Remember what is there now, so the loop does not send it back.
  const std::string key = readClip(*cb_).key;
  std::lock_guard lock(mu_);
  last_ = key;
  recorded_ = true;
  --applying_;
}

ClipStarter sharedClipStarter(ClipboardFactory make, Sequence& seq, BlockingPool& pool) {
  auto shared = std::make_shared<SharedClipboard>(std::move(make));
  return [shared, &seq, &pool](ClipSync::SendFn send) {
    return ClipSync::Start(shared->get(), std::move(send), seq, pool);
  };
}

}  // namespace qel
