#include "clipboard/clip.h"

#include <condition_variable>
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

ClipSync::ClipSync(std::shared_ptr<Clipboard> cb, SendFn send)
    : cb_(std::move(cb)), send_(std::move(send)) {}

std::shared_ptr<ClipSync> ClipSync::Start(std::shared_ptr<Clipboard> cb, SendFn send,
                                          std::chrono::milliseconds interval) {
  std::shared_ptr<ClipSync> self(new ClipSync(std::move(cb), std::move(send)));
  if (!self->cb_) return self;
  // What is on the clipboard already belongs to the host's user, not to this
  // session: remember it so it is never sent.
  const std::string key = readClip(*self->cb_).key;
  {
    std::lock_guard lock(self->mu_);
    self->last_ = key;
  }
  self->thread_ = std::jthread(&ClipSync::loop, std::weak_ptr<ClipSync>(self), interval);
  return self;
}

ClipSync::~ClipSync() {
  Stop();
  // The last owner let go inside the loop's own round (through send): the
  // loop sees the stop signal and returns without touching the record again.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

void ClipSync::SetEnabled(bool on) {
  on_ = on;
}

void ClipSync::Stop() {
  std::call_once(stopOnce_, [this] { thread_.request_stop(); });
}

void ClipSync::loop(std::stop_token stop, std::weak_ptr<ClipSync> self,
                    std::chrono::milliseconds interval) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  while (true) {
    {
      std::unique_lock lock(m);
      // Wakes at the tick or at once when the stop signal is raised.
      (void)cv.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) return;
    }
    // A ticker: the next tick does not drift by the round's own duration,
    // but a round longer than the period does not cause a burst either.
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + interval;
    std::shared_ptr<ClipSync> me = self.lock();
    if (!me) return;
    me->round();
  }
}

void ClipSync::round() {
  if (!on_) return;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (applying_ > 0) return;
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
  const ClipDeadline deadline = std::chrono::steady_clock::now() + kDeadline;
  const std::string image = str(msg, "image");
  std::string png;
  if (!image.empty()) {
    // The prefix is not checked: whatever the viewer calls it, the bytes
    // are written as PNG.
    const size_t comma = image.find(',');
    const std::string_view b64 = comma == std::string::npos
                                     ? std::string_view(image)
                                     : std::string_view(image).substr(comma + 1);
    Result<std::vector<uint8_t>> bytes = base64Decode(b64);
    if (!bytes || bytes->size() > kMaxClipImage) return;
    png.assign(bytes->begin(), bytes->end());
  }
  {
    std::lock_guard lock(mu_);
    ++applying_;
    ++applyGen_;
  }
  if (!image.empty())
    (void)cb_->WritePNG(png, deadline);
  else
    (void)cb_->WriteText(str(msg, "text"), deadline);
  // Remember what is there now, so the loop does not send it back.
  const std::string key = readClip(*cb_).key;
  std::lock_guard lock(mu_);
  last_ = key;
  --applying_;
}

ClipStarter sharedClipStarter(ClipboardFactory make) {
  auto shared = std::make_shared<SharedClipboard>(std::move(make));
  return
      [shared](ClipSync::SendFn send) { return ClipSync::Start(shared->get(), std::move(send)); };
}

}  // namespace qel
