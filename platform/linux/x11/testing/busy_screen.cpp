#include "platform/linux/x11/testing/busy_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "shell/task.h"

namespace qel::test {

double epochMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int decodeCounter(const uint8_t* row, int width) {
  if (width < kCounterCell * kCounterCells) return -1;
  int n = 0, parity = 0;
  for (int i = 0; i < kCounterCells; ++i) {
    const int bit = row[4 * (kCounterCell * i + kCounterCell / 2) + 1] > 128 ? 1 : 0;
    parity ^= bit;
    if (i < kCounterCells - 1) n = n * 2 + bit;
  }
  return parity == 0 ? n : -1;
}

BusyScreen::BusyScreen(int tiles, std::function<void(int, double)> drawn,
                       std::function<void(int, double)> marked)
    : tiles_(tiles), drawn_(std::move(drawn)), marked_(std::move(marked)) {}

void BusyScreen::Mark(int n) {
  {
    std::lock_guard lock(mu_);
    mark_ = n & 0x7fff;
  }
  wake_.notify_all();
}

void BusyScreen::Start() {
  thread_ = std::jthread([this](std::stop_token st) {
    NameThisThread("qel-test-paint");
    run(st);
  });
}

void BusyScreen::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void BusyScreen::run(const std::stop_token& st) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const int scr = DefaultScreen(d);
  Window root = RootWindow(d, scr);
  const int sw = DisplayWidth(d, scr), sh = DisplayHeight(d, scr);
  const unsigned bw = kCounterCell * kCounterCells;
  const unsigned depth = static_cast<unsigned>(DefaultDepth(d, scr));
  Pixmap band = XCreatePixmap(d, root, bw, kCounterCell, depth);
  GC gc = XCreateGC(d, root, 0, nullptr);
  constexpr int kTile = 64;
  // The tiles' pixels; XDestroyImage frees the buffer.
  char* pixels = static_cast<char*>(std::malloc(kTile * kTile * 4));
  XImage* tile =
      XCreateImage(d, DefaultVisual(d, scr), depth, ZPixmap, 0, pixels, kTile, kTile, 32, 0);
  // A band of cells at row y showing n (15 bits and the parity bit), in one
  // request, so that no grab sees half a number.
  auto bandAt = [&](int y, int n) {
    int parity = 0;
    for (int i = 0; i < kCounterCells; ++i) {
      const int bit = i < kCounterCells - 1 ? (n >> (kCounterCells - 2 - i)) & 1 : parity;
      parity ^= bit;
      XSetForeground(d, gc, bit ? 0xffffff : 0x000000);
      XFillRectangle(d, band, gc, kCounterCell * i, 0, kCounterCell, kCounterCell);
    }
    XCopyArea(d, band, root, gc, 0, 0, bw, kCounterCell, 0, y);
  };
  const int top = marked_ ? 2 * kCounterCell : kCounterCell;  // where the tiles may go
  int shownMark = 0;
  if (marked_) {
    // A marker left on the screen by an earlier run reads as 0 again.
    bandAt(kCounterCell, 0);
    XSync(d, False);
  }
  std::mt19937 rng(42);
  auto next = std::chrono::steady_clock::now();
  for (int n = 1; !st.stop_requested(); n = (n + 1) & 0x7fff) {
    for (int t = 0; t < tiles_ && tile; ++t) {
      auto* p = reinterpret_cast<uint32_t*>(pixels);
      for (int i = 0; i < kTile * kTile; ++i) p[i] = rng() & 0xffffff;
      const int x = static_cast<int>(rng() % static_cast<unsigned>(sw - kTile));
      const int y = top + static_cast<int>(rng() % static_cast<unsigned>(sh - top - kTile));
      XPutImage(d, root, gc, tile, 0, 0, x, y, kTile, kTile);
    }
    bandAt(0, n);
    XSync(d, False);
    if (drawn_) drawn_(n, epochMs());
    next += std::chrono::microseconds(1'000'000 / 30);
    // The stimulus's own pace; a new mark in between is drawn at once.
    for (;;) {
      int m = 0;
      {
        std::unique_lock lock(mu_);
        if (!wake_.wait_until(lock, st, next, [&] { return mark_ != shownMark; })) break;
        m = shownMark = mark_;
      }
      if (!marked_) continue;
      bandAt(kCounterCell, m);
      XSync(d, False);
      marked_(m, epochMs());
    }
  }
  if (tile) XDestroyImage(tile);
  XFreeGC(d, gc);
  XFreePixmap(d, band);
  XCloseDisplay(d);
}

}  // namespace qel::test
