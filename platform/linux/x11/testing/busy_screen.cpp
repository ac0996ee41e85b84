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

BusyScreen::BusyScreen(int tiles, std::function<void(int, double)> drawn)
    : tiles_(tiles), drawn_(std::move(drawn)) {}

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
  std::mt19937 rng(42);
  auto next = std::chrono::steady_clock::now();
  for (int n = 1; !st.stop_requested(); n = (n + 1) & 0x7fff) {
    for (int t = 0; t < tiles_ && tile; ++t) {
      auto* p = reinterpret_cast<uint32_t*>(pixels);
      for (int i = 0; i < kTile * kTile; ++i) p[i] = rng() & 0xffffff;
      const int x = static_cast<int>(rng() % static_cast<unsigned>(sw - kTile));
      const int y =
          kCounterCell + static_cast<int>(rng() % static_cast<unsigned>(sh - kCounterCell - kTile));
      XPutImage(d, root, gc, tile, 0, 0, x, y, kTile, kTile);
    }
    int parity = 0;
    for (int i = 0; i < kCounterCells; ++i) {
      const int bit = i < kCounterCells - 1 ? (n >> (kCounterCells - 2 - i)) & 1 : parity;
      parity ^= bit;
      XSetForeground(d, gc, bit ? 0xffffff : 0x000000);
      XFillRectangle(d, band, gc, kCounterCell * i, 0, kCounterCell, kCounterCell);
    }
    // One request for the whole band, so that no grab sees half a counter.
    XCopyArea(d, band, root, gc, 0, 0, bw, kCounterCell, 0, 0);
    XSync(d, False);
    if (drawn_) drawn_(n, epochMs());
    next += std::chrono::microseconds(1'000'000 / 30);
    std::this_thread::sleep_until(next);  // the stimulus's own pace
  }
  if (tile) XDestroyImage(tile);
  XFreeGC(d, gc);
  XFreePixmap(d, band);
  XCloseDisplay(d);
}

}  // namespace qel::test
