#include "input/input.h"

#include <algorithm>
#include <vector>

#include "input/keymap.h"

namespace qel {
namespace {

std::atomic<uint64_t> handled{0};

// x = 1 is the right edge, which lands on the last column; so do fractions
// past it. (A clamp of the fraction to 0.9999 alone would miss the last
// column on screens wider than 10000 pixels.)
int mapAxis(double f, int min, int max) {
  int span = max - min;
  if (span <= 0) return min;
  f = std::clamp(f, 0.0, 1.0);
  int p = static_cast<int>(f * static_cast<double>(span));
  return min + std::min(p, span - 1);
}

}  // namespace

Point mapPointer(double x, double y, const Rect& r) {
  return {mapAxis(x, r.min.x, r.max.x), mapAxis(y, r.min.y, r.max.y)};
}

uint64_t handledInputEvents() {
  return handled.load(std::memory_order_relaxed);
}

Input::Input(std::unique_ptr<Injector> inj) : inj_(std::move(inj)) {}

void Input::Handle(const InputEvent& ev, const Screen& screen) {
  std::lock_guard lock(mu_);
  if (!inj_ || !inj_->Available()) return;
  handled.fetch_add(1, std::memory_order_relaxed);

  const std::string& t = ev.t;
  bool positioned = ev.x && ev.y;
  auto moveFirst = [&] {
    if (!positioned) return;
    Point p = mapPointer(*ev.x, *ev.y, screen.bounds);
    inj_->MouseMove(p.x, p.y);
  };

  if (t == "mm") {
    moveFirst();
  } else if (t == "md" || t == "mu") {
    moveFirst();
    bool down = t == "md";
    if (down) {
      buttons_.insert(ev.b);
    } else {
      buttons_.erase(ev.b);
    }
    inj_->MouseButton(ev.b, down);
  } else if (t == "wh") {
    moveFirst();
    inj_->Wheel(ev.dx, ev.dy);
  } else if (t == "kd" || t == "ku") {
    // A name outside the key table is no key on any desktop: nothing to do.
    auto key = keyFromName(ev.c);
    if (!key) return;
    bool down = t == "kd";
    if (inj_->Key(*key, down)) {
      if (down) {
        keys_.insert(*key);
      } else {
        keys_.erase(*key);
      }
    }
  } else if (t == "combo") {
    // The first entries count, known keys or not, so that a long list of
    // unknown names cannot smuggle in more than the limit.
    size_t n = std::min(ev.keys.size(), kMaxComboKeys);
    std::vector<KeyId> combo;
    for (size_t i = 0; i < n; ++i)
      if (auto key = keyFromName(ev.keys[i])) combo.push_back(*key);
    for (KeyId k : combo) (void)inj_->Key(k, true);
    for (auto it = combo.rbegin(); it != combo.rend(); ++it) (void)inj_->Key(*it, false);
  }
}

void Input::ReleaseAll() {
  std::lock_guard lock(mu_);
  if (!inj_) return;
  for (const auto& k : keys_) (void)inj_->Key(k, false);
  for (int b : buttons_) inj_->MouseButton(b, false);
  keys_.clear();
  buttons_.clear();
}

}  // namespace qel

namespace qel {

bool Input::Available() {
  std::lock_guard lock(mu_);
  return inj_ && inj_->Available();
}

}  // namespace qel
