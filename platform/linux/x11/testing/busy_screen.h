#pragma once

// A screen for measuring the picture on a link: an X client that draws, 30
// times a second, a counter as a row of 16 black and white cells (15 bits
// and an even-parity bit) in a 120-pixel band at the top, and below it
// `tiles` squares of 64 x 64 fresh random pixels at random places (a busy
// screen: a scrolled page, a video). decodeCounter reads the counter back
// from a picture of the screen at full size.
//
// With a marker, a second band of the same cells right below the counter
// shows the last number given to Mark() (0 at first), and the tiles go below
// it. Mark() redraws that band at once, between two pictures of the pace: a
// stand-in for an application's answer to a key press.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qel::test {

inline constexpr int kCounterCell = 120;
inline constexpr int kCounterCells = 16;

class BusyScreen {
 public:
  // `drawn(n, epochMs)` runs on the painter's thread once counter n is on
  // the screen; `marked(n, epochMs)`, when given, once marker n is (and
  // makes the marker band).
  BusyScreen(int tiles, std::function<void(int, double)> drawn,
             std::function<void(int, double)> marked = nullptr);
  ~BusyScreen() { Stop(); }
  void Start();
  void Stop();
  // Shows n in the marker band as soon as the painter wakes. Any thread.
  void Mark(int n);

 private:
  void run(const std::stop_token& st);
  const int tiles_;
  const std::function<void(int, double)> drawn_;
  const std::function<void(int, double)> marked_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  int mark_ = 0;  // guarded by mu_
  std::jthread thread_;
};

// Counter n from the green bytes of the band's middle row (either byte
// order), or -1 when its parity is wrong.
int decodeCounter(const uint8_t* row, int width);

double epochMs();

}  // namespace qel::test
