#pragma once

// A screen for measuring the picture on a link: an X client that draws, 30
// times a second, a counter as a row of 16 black and white cells (15 bits
// and an even-parity bit) in a 120-pixel band at the top, and below it
// `tiles` squares of 64 x 64 fresh random pixels at random places (a busy
// screen: a scrolled page, a video). decodeCounter reads the counter back
// from a picture of the screen at full size.

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace qel::test {

inline constexpr int kCounterCell = 120;
inline constexpr int kCounterCells = 16;

class BusyScreen {
 public:
  // `drawn(n, epochMs)` runs on the painter's thread once counter n is on
  // the screen.
  BusyScreen(int tiles, std::function<void(int, double)> drawn);
  ~BusyScreen() { Stop(); }
  void Start();
  void Stop();

 private:
  void run(const std::stop_token& st);
  const int tiles_;
  const std::function<void(int, double)> drawn_;
  std::jthread thread_;
};

// Counter n from the green bytes of the band's middle row (either byte
// order), or -1 when its parity is wrong.
int decodeCounter(const uint8_t* row, int width);

double epochMs();

}  // namespace qel::test
