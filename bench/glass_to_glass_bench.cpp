// Glass to glass: from a change on the host's screen to the viewer showing
// it, through the whole host path (XDamage and MIT-SHM capture, conversion,
// OpenH264, webrtcbin) into headless Chromium on loopback.
//
// An X client draws a counter as a row of black and white cells in a
// 120-pixel band at the top of a private 1920 x 1080 Xvfb, 30 times a
// second. The real VideoPipe sends the screen under "auto"; the viewer page
// reads the counter from every presented frame (requestVideoFrameCallback)
// and notes when the frame arrived and when it is shown. Per run: p50 and
// p95 of draw -> shown against the goals, and the median of each stage.
// Every run is a new peer connection and pipeline, as a new session is.
//
// Then a session on a static screen: the CPU time of the host path over a
// span, as a share of one core, against its goal; once with the refresh
// repeated without the encoder and once encoded again, as the reference.
//
// The same runs then go through the GNOME Wayland route on a private
// headless compositor: a native window draws the counter, PipeWire brings
// the frames; each run also prints the frames shown in the viewer against
// the buffers PipeWire delivered.
//
// Usage: glass_to_glass_bench [runs, default 3] [seconds per run, default 15]
//                             [seconds of the static screen, default 30; 0 skips it]
//                             [Wayland runs, default the same as runs; 0 skips them]

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/wayland_bench_painter.h"
#include "platform/linux/wayland/mutter_desktop.h"
#include "platform/linux/wayland/mutter_session.h"
#include "platform/linux/wayland/wayland_capture.h"
#include "platform/linux/webrtc/peer_connection.h"
#include "platform/linux/webrtc/testing/browser_viewer.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/x11_screens.h"
#include "rtc/peer.h"
#include "shell/task.h"
#include "tests/support/child_guard.h"
#include "tests/support/wayland_rig.h"
#include "tests/support/xvfb.h"
#include "video/video_pipe.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

constexpr int kCell = 120;   // the band's height and each cell's width
constexpr int kCells = 16;   // 15 counter bits and an even-parity bit
constexpr int kDrawHz = 30;  // the counter changes this often
constexpr double kGoalP50 = 50, kGoalP95 = 80;
constexpr double kGoalStaticPct = 1.5;

// Epoch milliseconds: the page's performance.timeOrigin + now is on the same
// clock.
double epochMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the host saw of one counter value, in epoch milliseconds.
struct HostTimes {
  double draw = 0, grabAsked = 0, grabbed = 0, writeStart = 0, writeEnd = 0;
};

class Record {
 public:
  void Set(int n, double HostTimes::*field, double t, bool onlyFirst) {
    std::lock_guard lock(mu_);
    double& slot = times_[n].*field;
    if (!onlyFirst || slot == 0) slot = t;
  }
  std::map<int, HostTimes> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(times_, {});
  }

 private:
  std::mutex mu_;
  std::map<int, HostTimes> times_;  // guarded by mu_
};

int decodeCounter(const ImageView& img) {
  if (img.width < kCell * kCells || img.height < kCell) return -1;
  int n = 0, parity = 0;
  const uint8_t* row = img.row(kCell / 2);
  for (int i = 0; i < kCells; ++i) {
    const int bit = row[4 * (kCell * i + kCell / 2) + 1] > 128 ? 1 : 0;  // green, either order
    parity ^= bit;
    if (i < kCells - 1) n = n * 2 + bit;
  }
  return parity == 0 ? n : -1;
}

// What draws the counter on the screen and notes when each value was
// drawn.
class CounterPainter {
 public:
  virtual ~CounterPainter() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};
using PainterFactory = std::function<std::unique_ptr<CounterPainter>(Record&)>;

// The X client: draws counter n into a pixmap and copies it to the root
// window in one request, so that no grab sees half a counter.
class Painter : public CounterPainter {
 public:
  explicit Painter(Record& rec) : rec_(rec) {}
  void Start() override {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  void Stop() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(const std::stop_token& st) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    Window root = DefaultRootWindow(d);
    const unsigned w = kCell * kCells;
    Pixmap band = XCreatePixmap(d, root, w, kCell, static_cast<unsigned>(DefaultDepth(d, 0)));
    GC gc = XCreateGC(d, root, 0, nullptr);
    auto next = std::chrono::steady_clock::now();
    for (int n = 1; !st.stop_requested(); n = (n + 1) & 0x7fff) {
      int parity = 0;
      for (int i = 0; i < kCells; ++i) {
        int bit = i < kCells - 1 ? (n >> (kCells - 2 - i)) & 1 : parity;
        parity ^= bit;
        XSetForeground(d, gc, bit ? 0xffffff : 0x000000);
        XFillRectangle(d, band, gc, kCell * i, 0, kCell, kCell);
      }
      XCopyArea(d, band, root, gc, 0, 0, w, kCell, 0, 0);
      XSync(d, False);
      rec_.Set(n, &HostTimes::draw, epochMs(), true);
      next += std::chrono::microseconds(1'000'000 / kDrawHz);
      std::this_thread::sleep_until(next);  // the stimulus's own pace
    }
    XFreeGC(d, gc);
    XFreePixmap(d, band);
    XCloseDisplay(d);
  }

  Record& rec_;
  std::jthread thread_;
};

// The real capturer, noting when each counter value was first asked for and
// grabbed. Pipeline task.
class TimedCapturer : public Capturer {
 public:
  TimedCapturer(std::unique_ptr<Capturer> inner, Record& rec, std::atomic<int>& current)
      : inner_(std::move(inner)), rec_(rec), current_(current) {}
  Result<Frame> Next(std::chrono::nanoseconds timeout) override {
    const double asked = epochMs();
    Result<Frame> f = inner_->Next(timeout);
    const double got = epochMs();
    if (f && f->image && f->changed) {
      int n = decodeCounter(*f->image);
      current_ = n;
      if (n >= 0) {
        rec_.Set(n, &HostTimes::grabAsked, asked, true);
        rec_.Set(n, &HostTimes::grabbed, got, true);
      }
    }
    return f;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Capturer> inner_;
  Record& rec_;
  std::atomic<int>& current_;
};

// The real track, noting when the picture of the last grabbed counter went
// into the WebRTC stack. Pipeline task.
class TimedTrack : public VideoTrack {
 public:
  TimedTrack(std::shared_ptr<H264Track> inner, Record& rec, std::atomic<int>& current)
      : inner_(std::move(inner)), rec_(rec), current_(current) {}
  Result<void> WriteSample(std::span<const uint8_t> data, std::chrono::microseconds d) override {
    const double t0 = epochMs();
    Result<void> r = inner_->WriteSample(data, d);
    const int n = current_;
    if (n >= 0) {
      rec_.Set(n, &HostTimes::writeStart, t0, true);
      rec_.Set(n, &HostTimes::writeEnd, epochMs(), true);
    }
    return r;
  }

 private:
  std::shared_ptr<H264Track> inner_;
  Record& rec_;
  std::atomic<int>& current_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct RunResult {
  bool ok = false;
  size_t frames = 0;
  double skew = 0;  // the page's clock behind the wall clock, ms
  double p50 = 0, p95 = 0, fps = 0;
  // Counter values shown (the first presentation of each) and, on
  // Wayland, buffers PipeWire delivered, over the measured span.
  size_t shown = 0;
  uint64_t delivered = 0;
  // Medians per stage, ms.
  double wait = 0, grab = 0, convert = 0, encode = 0, toStack = 0, net = 0, decode = 0, present = 0;
};

// One peer connection to the viewer page, negotiated, with its "ctl"
// channel open: where a session starts its video.
struct Connection {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<H264Track> track;
  std::jthread candidates;  // the page's candidates into the peer
  ~Connection() {
    candidates = {};
    if (pc) pc->Close();
  }
};

std::unique_ptr<Connection> connect(test::BrowserViewer& browser) {
  auto out = std::make_unique<Connection>();
  auto pc = webrtc::NewPeerConnection({.iceServers = {}, .liveness = {}, .loopback = true});
  if (!pc) return nullptr;
  out->pc = *pc;
  auto track = out->pc->AddH264Track("video", "qel");
  if (!track) return nullptr;
  out->track = *track;
  (void)out->pc->CreateDataChannel("ctl");
  auto pump = browser.Negotiate(out->pc, 10s);
  if (!pump) return nullptr;
  out->candidates = std::move(*pump);
  if (!browser.Next("open", 10s)) return nullptr;  // "ctl": the session starts video now
  return out;
}

void disconnect(test::BrowserViewer& browser, std::unique_ptr<Connection> c) {
  c.reset();
  browser.Send({{"t", "close"}});
  (void)browser.Next("closed", 5s);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads, summed by thread name.
std::map<std::string, double> threadCpu() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) rest >> skip;  // state .. cmajflt
    double user = 0, sys = 0;
    rest >> user >> sys;
    out[line.substr(open + 1, close - open - 1)] += (user + sys) / tick;
  }
  return out;
}

// A session on a static screen: this process's CPU time over `seconds`
// (the capture, the pipeline with its once-a-second refresh, the WebRTC
// stack) as a share of one core; the page stops polling meanwhile.
struct StaticCost {
  double pct = -1;               // this process, of one core
  double encodePct = 0;          // of which the pipeline's encoding
  double convertPct = 0;         // and its conversion
  double samplesPerS = 0;        // pictures written
  double encodeMs = 0;           // per picture written
  double repeats = 0;            // share of them repeated without the encoder
  int decoded = -1, pli = -1;    // by the viewer over the span
  std::vector<double> changeMs;  // single changes after the span, until shown
  std::vector<std::pair<double, std::string>> threads;  // % of a core by thread name, largest first
};

// Draws counter n once on the root window, as the painter does (into a
// pixmap, then one copy, so that no grab sees half a counter); the epoch
// milliseconds when the X server has it.
double drawOnce(int n) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window root = DefaultRootWindow(d);
  const unsigned w = kCell * kCells;
  Pixmap band = XCreatePixmap(d, root, w, kCell, static_cast<unsigned>(DefaultDepth(d, 0)));
  GC gc = XCreateGC(d, root, 0, nullptr);
  for (int i = 0, parity = 0; i < kCells; ++i) {
    const int bit = i < kCells - 1 ? (n >> (kCells - 2 - i)) & 1 : parity;
    parity ^= bit;
    XSetForeground(d, gc, bit ? 0xffffff : 0x000000);
    XFillRectangle(d, band, gc, kCell * i, 0, kCell, kCell);
  }
  XCopyArea(d, band, root, gc, 0, 0, w, kCell, 0, 0);
  XSync(d, False);
  const double t = epochMs();
  XFreeGC(d, gc);
  XFreePixmap(d, band);
  XCloseDisplay(d);
  return t;
}

// After a still span: changes 1.7 s apart (each after a second without
// one, so the refresh runs), and how long each took until the viewer showed
// it (ms; -1 when it did not within 1.5 s). A viewer that held a picture
// back until the next one would show it only with the next refresh.
std::vector<double> changesShownMs(test::BrowserViewer& browser, int first, int count) {
  std::vector<double> out;
  for (int n = first; n < first + count; ++n) {
    browser.Send({{"t", "framesReport"}});
    (void)browser.Next("framesReport", 5s);
    const double drawn = drawOnce(n);
    std::this_thread::sleep_for(1700ms);
    browser.Send({{"t", "framesReport"}});
    const std::optional<json> report = browser.Next("framesReport", 5s);
    double shown = -1;
    if (report && drawn > 0)
      for (const json& f : (*report)["f"])
        if (f[0].get<int>() == n) {
          // The presentation time: after a still span the page's expected
          // display time is stale by up to a second either way.
          shown = f[3].get<double>() + num(*report, "skew") - drawn;
          break;
        }
    out.push_back(shown);
  }
  return out;
}

// The viewer's inbound video statistics.
std::optional<json> viewerStats(test::BrowserViewer& browser) {
  browser.Send({{"t", "stats"}});
  return browser.Next("stats", 5s);
}

// `repeat`: the once-a-second picture repeats the last one without the
// encoder (as sessions run), or is encoded again (as they did before).
StaticCost staticCost(test::BrowserViewer& browser, const Screen& screen, double seconds,
                      bool repeat) {
  StaticCost out;
  auto conn = connect(browser);
  if (!conn) return out;
  VideoPipe pipe(conn->track, screen, [](const Screen& s) { return x11::createCapturer(s); });
  pipe.SetRepeatUnchanged(repeat);
  pipe.Start();
  browser.Send({{"t", "frames"}, {"cell", kCell}, {"cells", kCells}});
  std::this_thread::sleep_for(2s);  // the first key frame and the connection's start
  const std::optional<json> v0 = viewerStats(browser);
  browser.Send({{"t", "quiet"}, {"ms", static_cast<int>(seconds * 1000) + 1000}});
  std::this_thread::sleep_for(500ms);  // the page's last poll has been answered
  const double c0 = cpuSeconds();
  const auto th0 = threadCpu();
  const VideoPipe::Stats s0 = pipe.stats();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const VideoPipe::Stats s1 = pipe.stats();
  out.pct = (cpuSeconds() - c0) / span * 100;
  for (const auto& [name, secs] : threadCpu()) {
    auto it = th0.find(name);
    const double pct = (secs - (it == th0.end() ? 0 : it->second)) / span * 100;
    if (pct > 0) out.threads.emplace_back(pct, name);
  }
  std::sort(out.threads.rbegin(), out.threads.rend());
  out.encodePct = static_cast<double>(s1.encodeNs - s0.encodeNs) / 1e9 / span * 100;
  out.convertPct = static_cast<double>(s1.convertNs - s0.convertNs) / 1e9 / span * 100;
  const double samples = static_cast<double>(s1.samples - s0.samples);
  out.samplesPerS = samples / span;
  if (samples > 0) out.encodeMs = static_cast<double>(s1.encodeNs - s0.encodeNs) / 1e6 / samples;
  if (samples > 0) out.repeats = static_cast<double>(s1.repeats - s0.repeats) / samples;
  std::this_thread::sleep_for(1s);  // the page polls again
  // What the viewer made of the span's pictures (the last one may still be
  // on its way).
  const std::optional<json> v1 = viewerStats(browser);
  if (v0 && v1) {
    out.decoded = num(*v1, "framesDecoded") - num(*v0, "framesDecoded");
    out.pli = num(*v1, "pli") - num(*v0, "pli");
  }
  out.changeMs = changesShownMs(browser, repeat ? 1001 : 2001, 5);
  pipe.Stop();
  disconnect(browser, std::move(conn));
  return out;
}

void printStaticCost(const StaticCost& c, double seconds, const char* how) {
  if (c.pct < 0) {
    std::printf("static screen, %s: the connection failed\n", how);
    return;
  }
  std::printf(
      "static screen with a session, %s: %.2f %% of a core over %.0f s (goal <= %.1f %%, ratio "
      "%.2f); encoding the refresh %.2f %% (wall time), conversion %.2f %%; %.2f pictures/s, "
      "%.2f ms of encoding each, %.0f %% repeated; the viewer decoded %d, sent %d PLIs\n",
      how, c.pct, seconds, kGoalStaticPct, c.pct / kGoalStaticPct, c.encodePct, c.convertPct,
      c.samplesPerS, c.encodeMs, c.repeats * 100, c.decoded, c.pli);
  std::printf("  single changes after the span, drawn to presented (ms):");
  for (double ms : c.changeMs) std::printf(" %.0f", ms);
  std::printf("\n");
  std::printf("  by thread (%% of a core):");
  for (size_t i = 0; i < c.threads.size() && i < 8; ++i)
    std::printf(" %s %.2f%s", c.threads[i].second.c_str(), c.threads[i].first,
                i + 1 < c.threads.size() && i < 7 ? "," : "\n");
  if (c.threads.empty()) std::printf(" none\n");
}

// Both ways of sending the refresh, one after the other in the same run.
void staticScreen(test::BrowserViewer& browser, const Screen& screen, double seconds) {
  const StaticCost repeated = staticCost(browser, screen, seconds, true);
  const StaticCost encoded = staticCost(browser, screen, seconds, false);
  printStaticCost(repeated, seconds, "refresh repeated");
  printStaticCost(encoded, seconds, "refresh encoded (reference)");
  if (repeated.pct >= 0 && encoded.pct > 0)
    std::printf("static screen: repeated / encoded %.2f of the CPU time\n",
                repeated.pct / encoded.pct);
}

// The route's capture of the screen and its painter of the counter.
struct Route {
  CapturerFactory capture;
  PainterFactory painter;
  // Whether the painter starts after the pipeline (a headless compositor
  // may hold back the frames of a window drawn while nobody records).
  bool painterAfterPipe = false;
};

RunResult oneRun(test::BrowserViewer& browser, const Screen& screen, double seconds,
                 const Route& route) {
  RunResult out;
  auto conn = connect(browser);
  if (!conn) return out;

  Record rec;
  std::atomic<int> current{-1};
  std::unique_ptr<CounterPainter> painter = route.painter(rec);
  if (!route.painterAfterPipe) painter->Start();
  auto timedTrack = std::make_shared<TimedTrack>(conn->track, rec, current);
  VideoPipe pipe(timedTrack, screen, [&](const Screen& s) -> Result<std::unique_ptr<Capturer>> {
    auto c = route.capture(s);
    if (!c) return std::unexpected(c.error());
    return std::unique_ptr<Capturer>(std::make_unique<TimedCapturer>(std::move(*c), rec, current));
  });
  pipe.Start();
  if (route.painterAfterPipe) painter->Start();
  browser.Send({{"t", "frames"}, {"cell", kCell}, {"cells", kCells}});

  // Two seconds for the connection and the first key frame to settle into
  // the steady state, then the measured span.
  std::this_thread::sleep_for(2s);
  browser.Send({{"t", "framesReport"}});
  (void)browser.Next("framesReport", 5s);
  (void)rec.Take();
  VideoPipe::Stats s0 = pipe.stats();
  const wayland::PipeWireCounts w0 = wayland::pipeWireCounts();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  VideoPipe::Stats s1 = pipe.stats();
  out.delivered = wayland::pipeWireCounts().delivered - w0.delivered;
  browser.Send({{"t", "framesReport"}});
  auto report = browser.Next("framesReport", 10s);
  painter->Stop();
  pipe.Stop();
  std::map<int, HostTimes> host = rec.Take();
  disconnect(browser, std::move(conn));
  if (!report) return out;

  // The page's times move onto the wall clock the host uses.
  const double skew = num(*report, "skew");
  std::vector<double> total, wait, grab, between, toStack, net, decode, present;
  std::map<int, bool> seen;
  double first = 0, last = 0;
  for (const json& f : (*report)["f"]) {
    const int n = f[0].get<int>();
    if (seen[n]) continue;  // the first presentation of each value only
    seen[n] = true;
    ++out.shown;
    auto it = host.find(n);
    if (it == host.end()) continue;
    const HostTimes& h = it->second;
    if (h.draw == 0 || h.grabbed == 0 || h.writeEnd == 0) continue;
    const double shown = f[2].get<double>() + skew;
    const double received = f[4].get<double>() > 0 ? f[4].get<double>() + skew : 0;
    const double decodeMs = f[5].get<double>();
    total.push_back(shown - h.draw);
    wait.push_back(std::max(0.0, h.grabAsked - h.draw));
    grab.push_back(h.grabbed - std::max(h.draw, h.grabAsked));
    between.push_back(h.writeStart - h.grabbed);
    toStack.push_back(h.writeEnd - h.writeStart);
    if (received > 0) {
      net.push_back(received - h.writeEnd);
      decode.push_back(decodeMs);
      present.push_back(shown - received - decodeMs);
    }
    if (first == 0) first = shown;
    last = shown;
  }
  if (total.size() < 10) return out;
  out.skew = skew;
  out.ok = true;
  out.frames = total.size();
  out.p50 = percentile(total, 0.5);
  out.p95 = percentile(total, 0.95);
  out.fps = static_cast<double>(total.size() - 1) / ((last - first) / 1000);
  out.wait = percentile(wait, 0.5);
  out.grab = percentile(grab, 0.5);
  // Conversion and encoding from the pipeline's own totals, in the
  // proportion they take of the time between grab and write.
  const double samples = static_cast<double>(s1.samples - s0.samples);
  const double conv =
      samples > 0 ? static_cast<double>(s1.convertNs - s0.convertNs) / 1e6 / samples : 0;
  const double enc =
      samples > 0 ? static_cast<double>(s1.encodeNs - s0.encodeNs) / 1e6 / samples : 0;
  const double mid = percentile(between, 0.5);
  out.convert = conv + enc > 0 ? mid * conv / (conv + enc) : 0;
  out.encode = mid - out.convert;
  out.toStack = percentile(toStack, 0.5);
  out.net = percentile(net, 0.5);
  out.decode = percentile(decode, 0.5);
  out.present = percentile(present, 0.5);
  return out;
}

// The Wayland route's painter: a native Wayland window of its own process
// (GTK, full screen) draws the counter and reports the moment each value's
// picture went to the compositor, which the host's stages follow from
// there. The process runs in a guarded group of its own.
class WaylandPainter : public CounterPainter {
 public:
  explicit WaylandPainter(Record& rec) : rec_(rec) {}
  ~WaylandPainter() override { Stop(); }
  void Start() override {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const bench::ExecList args({QEL_PAINTER, "counter", std::to_string(kCell),
                                std::to_string(kCells), std::to_string(kDrawHz)});
    const bench::ExecList env =
        bench::environmentWith({{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}});
    const bool fromMain = test::OnMainThread();
    pid_ = fork();
    if (pid_ == 0) {
      test::BecomeGuardedChild(fromMain);
      dup2(out[1], 1);
      execve(QEL_PAINTER, args.get(), env.get());
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return;
    }
    setpgid(pid_, pid_);
    test::GuardGroup(pid_);
    reader_ = std::jthread([this, fd = out[0]] { read(fd); });
  }
  void Stop() override {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      test::ReleaseGroup(pid_);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();  // the pipe's end came with the process
  }

 private:
  // "<value> <epoch ms>" lines until the painter's end.
  void read(int fd) {
    NameThisThread("g2g-painter");
    if (FILE* f = fdopen(fd, "r")) {
      int n = 0;
      double t = 0;
      while (std::fscanf(f, "%d %lf", &n, &t) == 2) rec_.Set(n, &HostTimes::draw, t, true);
      std::fclose(f);
    } else {
      close(fd);
    }
  }

  Record& rec_;
  pid_t pid_ = -1;
  std::jthread reader_;
};

// The same runs on a private headless GNOME compositor through the GNOME
// route's capture (PipeWire), with the frames shown in the viewer against
// the buffers PipeWire delivered (the span's two ends make a frame or two
// of difference either way). The capture waits for PipeWire's next buffer
// all the time, so "wait" plus "grab" is the compositor's own delay from
// the window's commit to the buffer, however it falls between the two.
// `x11P50s` and `x11P95s`: the X11 runs of the same process, printed
// beside.
void waylandRuns(test::BrowserViewer& browser, int runs, double seconds,
                 const std::vector<double>& x11P50s, const std::vector<double>& x11P95s) {
  test::WaylandRig rig({{1920, 1080}});
  if (!rig.ok()) {
    std::printf("Wayland: the rig did not start: %s\n", rig.error().c_str());
    return;
  }
  auto desktop = wayland::MutterDesktop::Connect();
  if (!desktop) {
    std::printf("Wayland: %s\n", desktop.error().message().c_str());
    return;
  }
  std::vector<Screen> screens = (*desktop)->Screens();
  auto session = (*desktop)->OpenSession();
  if (screens.empty() || !session) {
    std::printf("Wayland: no screen or no remote-desktop session\n");
    return;
  }
  const Route route{[desk = *desktop](const Screen& s) { return wayland::createCapturer(desk, s); },
                    [](Record& rec) { return std::make_unique<WaylandPainter>(rec); }, true};
  std::printf(
      "\nWayland (headless GNOME compositor, PipeWire), 1920 x 1080 \"auto\", counter drawn by a "
      "native window at %d Hz, %.0f s per run\n",
      kDrawHz, seconds);
  std::printf("%4s %7s %7s %7s %6s %9s %6s | medians, ms: %6s %6s %6s %6s %6s %6s %6s %6s\n", "run",
              "frames", "p50 ms", "p95 ms", "fps", "delivered", "shown", "wait", "grab", "conv",
              "enc", "push", "net", "decode", "show");
  std::vector<double> p50s, p95s, shares;
  for (int r = 1; r <= runs; ++r) {
    RunResult res = oneRun(browser, screens[0], seconds, route);
    if (!res.ok) {
      std::printf("%4d failed (no frames from the viewer)\n", r);
      continue;
    }
    const double share =
        res.delivered ? static_cast<double>(res.shown) / static_cast<double>(res.delivered) : 0;
    p50s.push_back(res.p50);
    p95s.push_back(res.p95);
    shares.push_back(share);
    std::printf(
        "%4d %7zu %7.1f %7.1f %6.1f %9llu %5.1f%% | %12.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f "
        "%6.1f\n",
        r, res.frames, res.p50, res.p95, res.fps, static_cast<unsigned long long>(res.delivered),
        100 * share, res.wait, res.grab, res.convert, res.encode, res.toStack, res.net, res.decode,
        res.present);
  }
  if (p50s.empty()) return;
  const auto [p50lo, p50hi] = std::minmax_element(p50s.begin(), p50s.end());
  const auto [p95lo, p95hi] = std::minmax_element(p95s.begin(), p95s.end());
  const auto [slo, shi] = std::minmax_element(shares.begin(), shares.end());
  std::printf(
      "Wayland: p50 %.1f-%.1f ms, p95 %.1f-%.1f ms; frames shown / delivered by PipeWire "
      "%.1f-%.1f %% (goal >= 95 %%)\n",
      *p50lo, *p50hi, *p95lo, *p95hi, 100 * *slo, 100 * *shi);
  if (!x11P50s.empty())
    std::printf("X11 in this run: p50 %.1f-%.1f ms, p95 %.1f-%.1f ms\n",
                *std::min_element(x11P50s.begin(), x11P50s.end()),
                *std::max_element(x11P50s.begin(), x11P50s.end()),
                *std::min_element(x11P95s.begin(), x11P95s.end()),
                *std::max_element(x11P95s.begin(), x11P95s.end()));
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 15;
  qel::test::Xvfb x(1920, 1080);
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  std::vector<qel::Screen> screens = qel::x11::listScreens();
  if (screens.empty()) return 1;
  auto browser = qel::test::BrowserViewer::Start();
  if (!browser) {
    std::fprintf(stderr, "viewer: %s\n", browser.error().message().c_str());
    return 1;
  }
  std::printf("glass to glass, 1920 x 1080 \"auto\", counter drawn at %d Hz, %.0f s per run\n",
              qel::kDrawHz, seconds);
  std::printf("%4s %7s %7s %7s %6s | medians, ms: %6s %6s %6s %6s %6s %6s %6s %6s\n", "run",
              "frames", "p50 ms", "p95 ms", "fps", "wait", "grab", "conv", "enc", "push", "net",
              "decode", "show");
  const qel::Route x11Route{[](const qel::Screen& s) { return qel::x11::createCapturer(s); },
                            [](qel::Record& rec) { return std::make_unique<qel::Painter>(rec); }};
  std::vector<double> p50s, p95s;
  int met = 0;
  for (int r = 1; r <= runs; ++r) {
    qel::RunResult res = qel::oneRun(**browser, screens[0], seconds, x11Route);
    if (!res.ok) {
      std::printf("%4d failed (no frames from the viewer)\n", r);
      continue;
    }
    p50s.push_back(res.p50);
    p95s.push_back(res.p95);
    met += res.p50 <= qel::kGoalP50 && res.p95 <= qel::kGoalP95;
    std::printf("%4d %7zu %7.1f %7.1f %6.1f | %19.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f %6.1f\n",
                r, res.frames, res.p50, res.p95, res.fps, res.wait, res.grab, res.convert,
                res.encode, res.toStack, res.net, res.decode, res.present);
    if (std::abs(res.skew) > 1) std::printf("     (viewer clock corrected by %.1f ms)\n", res.skew);
  }
  if (!p50s.empty())
    std::printf(
        "p50 %.1f-%.1f ms (goal <= %.0f), p95 %.1f-%.1f ms (goal <= %.0f); both goals met in %d of "
        "%d runs\n",
        *std::min_element(p50s.begin(), p50s.end()), *std::max_element(p50s.begin(), p50s.end()),
        qel::kGoalP50, *std::min_element(p95s.begin(), p95s.end()),
        *std::max_element(p95s.begin(), p95s.end()), qel::kGoalP95, met, runs);
  const double staticSeconds = argc > 3 ? std::atof(argv[3]) : 30;
  if (staticSeconds > 0) qel::staticScreen(**browser, screens[0], staticSeconds);
  const int waylandRuns = argc > 4 ? std::atoi(argv[4]) : runs;
  if (waylandRuns > 0) qel::waylandRuns(**browser, waylandRuns, seconds, p50s, p95s);
  return 0;
}
