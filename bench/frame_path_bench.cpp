// The whole frame path on a private Xvfb (1920 x 1080 under "auto" unless told
// otherwise): capture (MIT-SHM), convert, encode, in the real VideoPipe.
//
//  1. A scrolling screen (every frame changes): frames per second sustained,
//     milliseconds per frame for capture / convert / encode, CPU per second.
//  2. A static screen, with XDamage change detection and without it (every
//     frame grabbed and encoded, the behaviour it replaces): CPU per second
//     of this process and of the X server, and the ratio.
//
// Usage: frame_path_bench [seconds per phase, default 6] [WxH, default 1920x1080]
//                         [preset, default auto]
// e.g. "frame_path_bench 10 3840x2160 quality" for 4K under "quality".

#include <X11/Xlib.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/x11_screens.h"
#include "tests/support/xvfb.h"
#include "video/screen.h"
#include "video/video_pipe.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingTrack : public qel::VideoTrack {
 public:
  std::atomic<int64_t> samples{0}, bytes{0};
  qel::Result<void> WriteSample(std::span<const uint8_t> data, std::chrono::microseconds) override {
    ++samples;
    bytes += static_cast<int64_t>(data.size());
    return {};
  }
};

double cpuSecondsSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of our child Xvfb, from /proc.
double cpuSecondsXvfb() {
  DIR* dir = opendir("/proc");
  if (!dir) return 0;
  double total = 0;
  while (dirent* e = readdir(dir)) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!f || !std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (line.find("(Xvfb)") == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != getpid()) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
    unsigned long ut = 0, st = 0;
    rest >> ut >> st;
    total += static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return total;
}

// Fills the screen with document-like blocks, then scrolls it by 4 rows per
// tick (about 60 a second), drawing a new strip at the bottom.
class Scroller {
 public:
  explicit Scroller(int w, int h) : w_(w), h_(h) {}
  void paintOnce() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    for (int y = 0; y < h_; y += 8) strip(d, root, gc, y, 8);
    XSync(d, False);
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  void start() {
    thread_ = std::jthread([this](std::stop_token st) {
      Display* d = XOpenDisplay(nullptr);
      if (!d) return;
      Window root = DefaultRootWindow(d);
      GC gc = XCreateGC(d, root, 0, nullptr);
      while (!st.stop_requested()) {
        XCopyArea(d, root, root, gc, 0, 4, static_cast<unsigned>(w_), static_cast<unsigned>(h_ - 4),
                  0, 0);
        strip(d, root, gc, h_ - 4, 4);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    });
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void strip(Display* d, Window root, GC gc, int y, int h) {
    XSetForeground(d, gc, 0xffffff);
    XFillRectangle(d, root, gc, 0, y, static_cast<unsigned>(w_), static_cast<unsigned>(h));
    for (int x = 40; x < w_ - 200; x += 7 + static_cast<int>(rng_() % 30)) {
      XSetForeground(d, gc, rng_() % 4 == 0 ? rng_() & 0xffffff : 0x202020);
      XFillRectangle(d, root, gc, x, y, 5 + rng_() % 20, static_cast<unsigned>(h));
    }
  }
  int w_, h_;
  std::mt19937 rng_{1};
  std::jthread thread_;
};

struct Phase {
  double seconds, fps, cpuSelf, cpuX, kbps;
  qel::VideoPipe::Stats st;
};

Phase run(const qel::Screen& s, qel::CapturerFactory factory, double seconds,
          const std::string& preset) {
  auto track = std::make_shared<CountingTrack>();
  qel::VideoPipe pipe(track, s, std::move(factory));
  pipe.SetQuality(preset);
  pipe.Start();
  // Leave the encoder's set-up and first IDR picture out of the figures.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  qel::VideoPipe::Stats a = pipe.stats();
  int64_t s0 = track->samples, b0 = track->bytes;
  double c0 = cpuSecondsSelf(), x0 = cpuSecondsXvfb();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  qel::VideoPipe::Stats b = pipe.stats();
  Phase p{dt,
          static_cast<double>(track->samples - s0) / dt,
          (cpuSecondsSelf() - c0) / dt,
          (cpuSecondsXvfb() - x0) / dt,
          static_cast<double>(track->bytes - b0) * 8 / 1000 / dt,
          {b.captures - a.captures, b.samples - a.samples, b.captureNs - a.captureNs,
           b.convertNs - a.convertNs, b.encodeNs - a.encodeNs}};
  pipe.Stop();
  return p;
}

void print(const char* name, const Phase& p) {
  auto perFrame = [&](int64_t ns, int64_t n) {
    return n ? static_cast<double>(ns) / 1e6 / static_cast<double>(n) : 0.0;
  };
  std::printf(
      "%-22s %6.1f fps  %7.0f kbit/s  capture %5.2f ms  convert %5.2f ms  encode %5.2f ms  "
      "CPU %5.1f %% (+ X server %5.1f %%)\n",
      name, p.fps, p.kbps, perFrame(p.st.captureNs, p.st.captures),
      perFrame(p.st.convertNs, p.st.samples), perFrame(p.st.encodeNs, p.st.samples),
      100 * p.cpuSelf, 100 * p.cpuX);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 6;
  int w = 1920, h = 1080;
  if (argc > 2 && std::sscanf(argv[2], "%dx%d", &w, &h) != 2) return 2;
  const std::string preset = argc > 3 ? argv[3] : "auto";
  if (!qel::findPreset(preset)) return 2;
  qel::test::Xvfb x(w, h);
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  std::vector<qel::Screen> screens = qel::x11::listScreens();
  if (screens.empty()) return 1;
  const qel::Screen s = screens[0];
  auto withDamage = [](const qel::Screen& sc) {
    return qel::x11::createCapturer(sc, {true, true});
  };
  auto withoutDamage = [](const qel::Screen& sc) {
    return qel::x11::createCapturer(sc, {true, false});
  };

  Scroller scroll(w, h);
  scroll.paintOnce();
  scroll.start();
  Phase moving = run(s, withDamage, seconds, preset);
  scroll.stop();
  Phase idle = run(s, withDamage, seconds, preset);
  Phase idleAlways = run(s, withoutDamage, seconds, preset);

  std::printf("\n%d x %d, preset %s, %.0f s per phase, %u processors\n", w, h, preset.c_str(),
              seconds, std::thread::hardware_concurrency());
  print("scrolling", moving);
  print("static, XDamage", idle);
  print("static, every frame", idleAlways);
  double before = idleAlways.cpuSelf + idleAlways.cpuX, after = idle.cpuSelf + idle.cpuX;
  std::printf("static screen CPU, XDamage / every frame: %.3f (%.1f %% vs %.1f %% of a core)\n",
              before > 0 ? after / before : 0.0, 100 * after, 100 * before);
  std::printf("scrolling: %.2f of the 30 fps target\n", moving.fps / 30);
  return 0;
}
