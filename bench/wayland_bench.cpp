// The GNOME Wayland route's frame path against the X11 route's, on this
// machine in one run, both 1920 x 1080 under "auto" through the real
// VideoPipe (capture, convert, encode), with the same picture on both: a
// GTK window over the screen with a white square.
//
//  1. Moving (the square moves 30 times a second): host CPU per frame sent;
//     on Wayland the buffers PipeWire delivered against frames taken. The
//     display server's CPU beside it (the X server; the compositor and the
//     PipeWire daemon).
//  2. Still (the same window, its square at rest): host CPU in % of a core.
//  3. Empty desktop (no window): host CPU in % of a core. The two desktops
//     differ here (Xvfb's black root, the compositor's gradient), and the
//     once-a-second refresh costs the encoder more on the gradient: printed
//     to tell that apart from the route's own cost.
//  Each phase also prints the pipeline's encode and conversion time per
//  picture sent and the host's CPU by thread.
//  4. The whole host, on each route: its sessions as the program composes
//     them behind a Host on the local signaling server, the test console in
//     headless Chromium as the technician. The square moving: frames
//     Chromium decoded against buffers PipeWire delivered; then at rest with
//     the session open: this process's CPU in % of a core.
//
// Usage: wayland_bench [seconds per phase, default 8]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/gnome_route.h"
#include "app/testing/console_page.h"
#include "app/testing/session_rig.h"
#include "bench/wayland_bench_painter.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_session.h"
#include "platform/linux/wayland/wayland_capture.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/x11_screens.h"
#include "tests/support/child_guard.h"
#include "tests/support/wayland_rig.h"
#include "tests/support/xvfb.h"
#include "video/video_pipe.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class CountingTrack : public qel::VideoTrack {
 public:
  std::atomic<int64_t> samples{0};
  qel::Result<void> WriteSample(std::span<const uint8_t>, std::chrono::microseconds) override {
    ++samples;
    return {};
  }
};

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a /proc stat file, in seconds; 0 when unreadable.
double statCpu(const std::string& path, std::string* comm = nullptr) {
  std::ifstream f(path);
  std::string line;
  if (!f || !std::getline(f, line)) return 0;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (comm) *comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;  // state .. cmajflt
  unsigned long ut = 0, st = 0;
  rest >> ut >> st;
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double processCpu(pid_t pid) {
  return pid > 0 ? statCpu("/proc/" + std::to_string(pid) + "/stat") : 0;
}

// CPU seconds of this process's threads by name (threads of one name
// added up): where the host's time goes.
std::map<std::string, double> threadCpu() {
  std::map<std::string, double> out;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string comm;
      const double cpu = statCpu(std::string("/proc/self/task/") + e->d_name + "/stat", &comm);
      out[comm] += cpu;
    }
    closedir(dir);
  }
  return out;
}

enum class Scene { Moving, Still, Empty };

// The painter window, in a guarded process group of its own.
class Painter {
 public:
  Painter(const char* backend, bool still) {
    std::vector<std::pair<std::string, std::string>> set = {{"GDK_BACKEND", backend},
                                                            {"NO_AT_BRIDGE", "1"}};
    // Without a session bus GLib would launch one (and the accessibility
    // bus) for the X11 painter, and both would outlive the bench.
    if (std::string(backend) == "x11") set.emplace_back("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    if (still) set.emplace_back("QEL_PAINTER_STILL", "1");
    const qel::bench::ExecList env = qel::bench::environmentWith(set);
    const qel::bench::ExecList args({QEL_PAINTER});
    const bool fromMain = qel::test::OnMainThread();
    pid_ = fork();
    if (pid_ == 0) {
      qel::test::BecomeGuardedChild(fromMain);
      execve(QEL_PAINTER, args.get(), env.get());
      _exit(127);
    }
    if (pid_ > 0) {
      setpgid(pid_, pid_);
      qel::test::GuardGroup(pid_);
    }
    std::this_thread::sleep_for(1500ms);  // mapped and drawing; not an assertion
  }
  ~Painter() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    qel::test::ReleaseGroup(pid_);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The display server's processes whose CPU is printed beside the host's.
struct Server {
  pid_t main = -1;      // the X server or the compositor
  pid_t pipewire = -1;  // the PipeWire daemon (Wayland)
};

struct Phase {
  double seconds = 0, fps = 0, hostCpu = 0, serverCpu = 0, pipewireCpu = 0, painterCpu = 0;
  uint64_t delivered = 0, taken = 0;
  double encodeMs = 0, convertMs = 0;     // per picture sent
  std::map<std::string, double> threads;  // % of a core by thread name
};

// Runs the pipe for `seconds` after a warm-up, with the painter on the
// given GDK backend showing the scene. The painter starts after the
// pipe: a headless compositor whose monitor nobody recorded may hold back
// the frame callbacks of a window that was already there, and the window
// then animates slowly.
Phase measure(const qel::Screen& s, const qel::CapturerFactory& factory, double seconds,
              Server server, const char* backend, Scene scene) {
  auto track = std::make_shared<CountingTrack>();
  qel::VideoPipe pipe(track, s, factory);
  pipe.SetQuality("auto");
  pipe.Start();
  std::optional<Painter> painter;
  if (scene != Scene::Empty) painter.emplace(backend, scene == Scene::Still);
  // Leave the set-up and the first key frame out.
  std::this_thread::sleep_for(1s);
  const int64_t s0 = track->samples;
  const pid_t painterPid = painter ? painter->pid() : -1;
  const double c0 = cpuSelf(), x0 = processCpu(server.main), w0 = processCpu(server.pipewire),
               q0 = processCpu(painterPid);
  const std::map<std::string, double> th0 = threadCpu();
  const qel::wayland::PipeWireCounts p0 = qel::wayland::pipeWireCounts();
  const qel::VideoPipe::Stats v0 = pipe.stats();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Phase p;
  p.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const qel::wayland::PipeWireCounts p1 = qel::wayland::pipeWireCounts();
  const qel::VideoPipe::Stats v1 = pipe.stats();
  if (v1.samples > v0.samples) {
    const double n = static_cast<double>(v1.samples - v0.samples);
    p.encodeMs = static_cast<double>(v1.encodeNs - v0.encodeNs) / 1e6 / n;
    p.convertMs = static_cast<double>(v1.convertNs - v0.convertNs) / 1e6 / n;
  }
  p.fps = static_cast<double>(track->samples - s0) / p.seconds;
  p.hostCpu = (cpuSelf() - c0) / p.seconds;
  p.serverCpu = (processCpu(server.main) - x0) / p.seconds;
  p.pipewireCpu = (processCpu(server.pipewire) - w0) / p.seconds;
  p.painterCpu = (processCpu(painterPid) - q0) / p.seconds;
  p.delivered = p1.delivered - p0.delivered;
  p.taken = p1.taken - p0.taken;
  for (const auto& [name, cpu] : threadCpu()) {
    auto before = th0.find(name);
    const double used = cpu - (before == th0.end() ? 0 : before->second);
    if (used > 0) p.threads[name] = 100 * used / p.seconds;
  }
  pipe.Stop();
  return p;
}

void print(const char* name, const char* server, const Phase& p) {
  std::printf("%-22s %5.1f fps sent  host CPU %5.2f %% of a core, %5.2f ms per frame  (%s %5.1f %%",
              name, p.fps, 100 * p.hostCpu, p.fps > 0 ? 1000 * p.hostCpu / p.fps : 0.0, server,
              100 * p.serverCpu);
  if (p.pipewireCpu > 0) std::printf(", PipeWire %4.1f %%", 100 * p.pipewireCpu);
  std::printf(", painter %4.1f %%)\n", 100 * p.painterCpu);
  std::printf("%-22s per picture sent: encode %.2f ms, convert %.2f ms", "", p.encodeMs,
              p.convertMs);
  if (p.delivered > 0)
    std::printf("; PipeWire delivered %llu, taken %llu",
                static_cast<unsigned long long>(p.delivered),
                static_cast<unsigned long long>(p.taken));
  std::printf("\n%-22s threads:", "");
  for (const auto& [thread, pct] : p.threads) std::printf(" %s %.2f %%", thread.c_str(), pct);
  std::printf("\n");
}

// The whole host over the GNOME route: its sessions as the program
// composes them behind a Host on the local signaling server, the test
// console in headless Chromium as the technician, the painter's square
// moving. Frames Chromium decoded (its own statistics, reported twice a
// second) against buffers PipeWire delivered, over the same span.
struct WholeHost {
  std::string error;  // empty when measured
  double seconds = 0;
  uint64_t delivered = 0;
  double decoded = 0;
  int width = 0;
  // Then the square at rest, the session still open: this process's CPU
  // (the host with its WebRTC stack, and the bench's in-process signaling
  // server and page reader, idle here) in % of a core, by thread.
  double stillPct = 0;
  std::vector<std::pair<double, std::string>> stillThreads;  // largest first
};

constexpr const char* kPassword = "kiraz42";

WholeHost failed(std::string why) {
  WholeHost w;
  w.error = std::move(why);
  return w;
}

// The highest frame count the page reported so far.
double decodedSoFar(qel::test::ConsolePage& page) {
  double most = -1;
  (void)page.WaitFor(
      [&](const qel::json& e) {
        if (qel::str(e, "t") == "video") most = std::max(most, qel::num(e, "framesDecoded"));
        return false;
      },
      0ms);
  return most;
}

// Waits for the page's next report with more frames than `than`, and
// notes PipeWire's count as soon as it is seen.
std::optional<qel::json> nextReport(qel::test::ConsolePage& page, double than,
                                    qel::wayland::PipeWireCounts& counts) {
  auto e = page.WaitFor(
      [&](const qel::json& m) {
        return qel::str(m, "t") == "video" && qel::num(m, "framesDecoded") > than;
      },
      5s);
  counts = qel::wayland::pipeWireCounts();
  return e;
}

// `sessions`: the route's screens, capture and input, as the program
// composes them; the painter on the GDK backend of that route.
WholeHost wholeHost(qel::SessionDeps sessions, const char* backend, double seconds) {
  WholeHost out;
  qel::test::SessionRig host(0, 0, kPassword, std::move(sessions));
  if (!host.ok()) return failed("the signaling server: " + host.error());
  const std::string id = host.WaitRegistered();
  if (id.empty()) return failed("the host did not register");
  auto opened = qel::test::ConsolePage::Open({{"server", host.url()},
                                              {"id", id},
                                              {"password", kPassword},
                                              {"name", "Ayşe"},
                                              {"tech", "t-1"}});
  if (!opened) return failed(opened.error().message());
  qel::test::ConsolePage& page = **opened;
  if (!page.WaitFor(
          [](const qel::json& e) {
            return qel::str(e, "t") == "video" && qel::num(e, "framesDecoded") > 0;
          },
          30s))
    return failed("Chromium decoded no picture");
  // The painter after the session's pipeline (see measure), then the
  // set-up and its key frames left out.
  std::optional<Painter> painter;
  painter.emplace(backend, false);
  std::this_thread::sleep_for(2s);
  qel::wayland::PipeWireCounts p0, p1;
  auto first = nextReport(page, decodedSoFar(page), p0);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto last = nextReport(page, decodedSoFar(page), p1);
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!first || !last) return failed("the page stopped reporting");
  out.delivered = p1.delivered - p0.delivered;
  out.decoded = qel::num(*last, "framesDecoded") - qel::num(*first, "framesDecoded");
  out.width = static_cast<int>(qel::num(*last, "width"));

  painter.reset();
  painter.emplace(backend, true);
  std::this_thread::sleep_for(2s);  // the window's first picture and its refresh
  const double c0 = cpuSelf();
  const std::map<std::string, double> th0 = threadCpu();
  const auto s0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double span = std::chrono::duration<double>(Clock::now() - s0).count();
  out.stillPct = 100 * (cpuSelf() - c0) / span;
  for (const auto& [name, cpu] : threadCpu()) {
    auto before = th0.find(name);
    const double used = cpu - (before == th0.end() ? 0 : before->second);
    if (used > 0) out.stillThreads.emplace_back(100 * used / span, name);
  }
  std::sort(out.stillThreads.rbegin(), out.stillThreads.rend());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8;
  const int w = 1920, h = 1080;

  Phase x11, x11Still, x11Empty;
  WholeHost x11Whole;
  {
    qel::test::Xvfb x(w, h);
    if (!x.ok()) {
      std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
      return 1;
    }
    std::vector<qel::Screen> screens = qel::x11::listScreens();
    if (screens.empty()) return 1;
    // Xvfb is a child of this process: find it by its parent.
    pid_t xpid = -1;
    if (DIR* dir = opendir("/proc")) {
      while (dirent* e = readdir(dir)) {
        std::string comm;
        statCpu(std::string("/proc/") + e->d_name + "/stat", &comm);
        if (comm != "Xvfb") continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(f, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid()) xpid = std::atoi(e->d_name);
      }
      closedir(dir);
    }
    auto factory = [](const qel::Screen& sc) { return qel::x11::createCapturer(sc); };
    const Server server{xpid, -1};
    x11 = measure(screens[0], factory, seconds, server, "x11", Scene::Moving);
    x11Still = measure(screens[0], factory, seconds, server, "x11", Scene::Still);
    x11Empty = measure(screens[0], factory, seconds, server, "x11", Scene::Empty);
    qel::SessionDeps sd;
    sd.screens = [] { return qel::x11::listScreens(); };
    sd.capturers = factory;
    x11Whole = wholeHost(std::move(sd), "x11", seconds);
  }

  Phase moving, still, empty;
  WholeHost whole;
  {
    qel::test::WaylandRig rig({{w, h}});
    if (!rig.ok()) {
      std::fprintf(stderr, "Wayland rig: %s\n", rig.error().c_str());
      return 1;
    }
    const Server server{rig.pid(qel::test::WaylandRig::Part::Compositor),
                        rig.pid(qel::test::WaylandRig::Part::PipeWire)};
    auto desktop = qel::wayland::MutterDesktop::Connect();
    if (!desktop) return 1;
    std::vector<qel::Screen> screens = (*desktop)->Screens();
    auto session = (*desktop)->OpenSession();
    if (screens.empty() || !session) return 1;
    auto factory = [desk = *desktop](const qel::Screen& sc) {
      return qel::wayland::createCapturer(desk, sc);
    };
    moving = measure(screens[0], factory, seconds, server, "wayland", Scene::Moving);
    still = measure(screens[0], factory, seconds, server, "wayland", Scene::Still);
    empty = measure(screens[0], factory, seconds, server, "wayland", Scene::Empty);
    session->reset();  // the host opens its own for each viewer session
    qel::ThreadSequence clipTimer{"clip-timer"};
    qel::BlockingPool blocking{"qel-blocking", 2, 32};
    qel::SessionDeps sd;
    sd.input = qel::app::composeGnomeSessions(*desktop, sd, clipTimer, blocking);
    whole = wholeHost(std::move(sd), "wayland", seconds);
  }

  std::printf("\n%d x %d, preset auto, %.0f s per phase, %u processors\n", w, h, seconds,
              std::thread::hardware_concurrency());
  print("X11, moving", "X server", x11);
  print("Wayland, moving", "compositor", moving);
  print("X11, still", "X server", x11Still);
  print("Wayland, still", "compositor", still);
  print("X11, empty desktop", "X server", x11Empty);
  print("Wayland, empty desktop", "compositor", empty);
  std::printf("PipeWire delivered %llu buffers (%.1f a second), %llu taken as frames: %.3f taken\n",
              static_cast<unsigned long long>(moving.delivered),
              moving.seconds > 0 ? static_cast<double>(moving.delivered) / moving.seconds : 0.0,
              static_cast<unsigned long long>(moving.taken),
              moving.delivered ? static_cast<double>(moving.taken) / moving.delivered : 0.0);
  const double perX11 = x11.fps > 0 ? x11.hostCpu / x11.fps : 0;
  const double perWayland = moving.fps > 0 ? moving.hostCpu / moving.fps : 0;
  std::printf(
      "host CPU per frame, Wayland / X11: %.2f (goal <= 1.2); the compositor %.1f %% and PipeWire "
      "%.1f %% of a core beside the host's %.1f %% (X server %.1f %%)\n",
      perX11 > 0 ? perWayland / perX11 : 0.0, 100 * moving.serverCpu, 100 * moving.pipewireCpu,
      100 * moving.hostCpu, 100 * x11.serverCpu);
  std::printf(
      "still screen on Wayland: host %.2f %% of a core (goal <= 1.5 %%; X11 in this run %.2f %%, "
      "ratio %.2f); empty desktop %.2f %% (X11 %.2f %%)\n",
      100 * still.hostCpu, 100 * x11Still.hostCpu,
      x11Still.hostCpu > 0 ? still.hostCpu / x11Still.hostCpu : 0.0, 100 * empty.hostCpu,
      100 * x11Empty.hostCpu);
  if (!x11Whole.error.empty()) std::printf("whole host on X11: %s\n", x11Whole.error.c_str());
  if (whole.error.empty()) {
    std::printf(
        "whole host through the signaling server to Chromium, the square moving: Chromium decoded "
        "%.0f frames of %d wide, PipeWire delivered %llu in %.1f s: %.1f %% (goal >= 95 %%; X11 "
        "decoded %.1f a second)\n",
        whole.decoded, whole.width, static_cast<unsigned long long>(whole.delivered), whole.seconds,
        whole.delivered ? 100 * whole.decoded / static_cast<double>(whole.delivered) : 0.0,
        x11Whole.seconds > 0 ? x11Whole.decoded / x11Whole.seconds : 0.0);
    std::printf(
        "whole host, the square at rest, the session open: Wayland %.2f %% of a core (goal <= 1.5 "
        "%%), X11 %.2f %%; by thread:",
        whole.stillPct, x11Whole.stillPct);
    for (size_t i = 0; i < whole.stillThreads.size() && i < 6; ++i)
      std::printf(" %s %.2f", whole.stillThreads[i].second.c_str(), whole.stillThreads[i].first);
    std::printf("\n");
  } else {
    std::printf("whole host through the signaling server to Chromium: %s\n", whole.error.c_str());
  }
  return 0;
}
