// The picture on a slow link, against Chromium's own sender on the same link.
//
// Everything runs inside a private network (root) whose loopback is shaped
// by a token bucket: a private 1920 x 1080 Xvfb with a busy screen (twelve
// 64 x 64 tiles of random pixels and the glass-to-glass counter, redrawn 30
// times a second), the real VideoPipe under "auto" and the real WebRTC
// peer, headless Chromium as the viewer reading the counter from every
// presented frame. Each row is a new connection, as a new session is.
//
// The reference: a page in the same Chromium drawing the same content on a
// canvas and sending it as H.264 to a second peer connection in the page,
// over the same shaped loopback; its own frame rate and size are printed.
//
// Rows: 2 Mbit/s; 512 kbit/s; 2 Mbit/s cleared after 10 s; unshaped, down
// to 1 Mbit/s after 10 s; 2 Mbit/s with a 20 MB file sent to the host from
// the 5th second; unshaped with and without following the link; 2 Mbit/s
// without following it (the sender as it was). The goals are printed beside
// the figures.
//
// Usage: shaped_link_bench [seconds per row, default 20] [rows, default all:
//                          any of "2m,512k,clear,drop,file,ref,lan,off"]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/webrtc/peer_connection.h"
#include "platform/linux/webrtc/testing/browser_viewer.h"
#include "platform/linux/x11/testing/busy_screen.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/x11_screens.h"
#include "rtc/peer.h"
#include "tests/support/h264_decode.h"
#include "tests/support/shaped_link.h"
#include "tests/support/xvfb.h"
#include "video/video_pipe.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::epochMs;

constexpr int kTiles = 12;

// One picture the viewer showed: when (ms from the start of the video),
// how long after its drawing, and its size.
struct Shown {
  double t = 0, lat = 0;
  int w = 0, h = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Window {
  size_t frames = 0;
  double p50 = 0, p95 = 0, fps = 0, maxGap = 0;
  int w = 0, h = 0;  // of the last picture
};

Window window(const std::vector<Shown>& all, double from, double to) {
  Window out;
  std::vector<double> lat;
  double prev = from;
  for (const Shown& s : all) {
    if (s.t < from || s.t >= to) continue;
    lat.push_back(s.lat);
    out.maxGap = std::max(out.maxGap, s.t - prev);
    prev = s.t;
    out.w = s.w;
    out.h = s.h;
  }
  out.maxGap = std::max(out.maxGap, to - prev);
  out.frames = lat.size();
  out.p50 = percentile(lat, 0.5);
  out.p95 = percentile(lat, 0.95);
  out.fps = static_cast<double>(lat.size()) / ((to - from) / 1000);
  return out;
}

// The real track, counting key frames and passing the target rate on.
// Pipeline task.
class CountingTrack : public VideoTrack {
 public:
  explicit CountingTrack(std::shared_ptr<H264Track> inner) : inner_(std::move(inner)) {}
  Result<void> WriteSample(std::span<const uint8_t> data, std::chrono::microseconds d) override {
    if (test::isIdr(data)) ++keyFrames;
    return inner_->WriteSample(data, d);
  }
  void SetTargetRate(int bps, int paceBps) override { inner_->SetTargetRate(bps, paceBps); }
  int64_t QueuedBytes() override { return inner_->QueuedBytes(); }
  std::atomic<int> keyFrames{0};

 private:
  std::shared_ptr<H264Track> inner_;
};

// The real capturer, counting the distinct counter values it grabbed.
// Pipeline task.
class CountingCapturer : public Capturer {
 public:
  CountingCapturer(std::unique_ptr<Capturer> inner, std::atomic<int>& distinct)
      : inner_(std::move(inner)), distinct_(distinct) {}
  Result<Frame> Next(std::chrono::nanoseconds timeout) override {
    Result<Frame> f = inner_->Next(timeout);
    if (f && f->image && f->changed) {
      const int n = test::decodeCounter(f->image->row(test::kCounterCell / 2), f->image->width);
      if (n >= 0 && n != last_) {
        last_ = n;
        ++distinct_;
      }
    }
    return f;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Capturer> inner_;
  std::atomic<int>& distinct_;
  int last_ = -1;
};

struct HostRun {
  bool ok = false;
  std::vector<Shown> shown;
  // (ms from the start, the target rate, reduced) every 250 ms.
  std::vector<std::tuple<double, int, bool, int>> link;
  int keyFrames = 0;
  double fileMB = 0;   // received by the host
  json viewer;         // the viewer's own statistics at the end
  int unreadable = 0;  // presented frames whose counter did not read
  int reported = 0;    // presented frames whose counter read
  int grabbed = 0;     // counter values the capture saw
};

// A rate change during a run: at `at` ms, `kbit` (0: unshaped).
struct Change {
  double at;
  int kbit;
};

HostRun runHost(test::BrowserViewer& browser, test::ShapedLink& link, const Screen& screen,
                int startKbit, std::vector<Change> changes, double seconds, bool withFile,
                bool adapt = true) {
  HostRun out;
  if (!link.SetRate(0)) return out;  // negotiation on a clear link, as fast as it goes
  auto pc = webrtc::NewPeerConnection({.iceServers = {}, .liveness = {}, .loopback = true});
  if (!pc) return out;
  auto track = (*pc)->AddH264Track("video", "qel");
  auto ctl = (*pc)->CreateDataChannel("ctl");
  auto file = (*pc)->CreateDataChannel("file");
  if (!track || !ctl || !file) return out;
  std::atomic<int64_t> received{0};
  (*file)->OnMessage(
      [&](bool, std::span<const uint8_t> d) { received += static_cast<int64_t>(d.size()); });
  auto pump = browser.Negotiate(*pc, 20s);
  if (!pump || !browser.Next("open", 20s)) {
    (*pc)->Close();
    return out;
  }
  (void)browser.Next("open", 2s);  // both channels

  std::mutex mu;
  std::map<int, double> drawn;  // guarded by mu
  test::BusyScreen busy(kTiles, [&](int n, double t) {
    std::lock_guard lock(mu);
    drawn.emplace(n, t);
  });
  auto counting = std::make_shared<CountingTrack>(*track);
  std::atomic<int> grabbed{0};
  VideoPipe pipe(counting, screen,
                 [&grabbed](const Screen& s) -> Result<std::unique_ptr<Capturer>> {
                   auto c = x11::createCapturer(s);
                   if (!c) return std::unexpected(c.error());
                   return std::unique_ptr<Capturer>(
                       std::make_unique<CountingCapturer>(std::move(*c), grabbed));
                 },
                 SystemClock(), {.adapt = adapt});
  // As the session wires them.
  (*track)->OnLinkFeedback([&pipe](const LinkFeedback& f) { pipe.OnLinkFeedback(f); });
  (*track)->OnKeyFrameRequest([&pipe] { pipe.RequestKeyFrame(); });
  if (!link.SetRate(startKbit)) return out;
  busy.Start();
  browser.Send({{"t", "frames"},
                {"cell", test::kCounterCell},
                {"cells", test::kCounterCells},
                {"width", 1920}});
  const double start = epochMs();
  pipe.Start();
  bool fileStarted = false;
  size_t next = 0;
  while (epochMs() - start < seconds * 1000) {
    const double t = epochMs() - start;
    while (next < changes.size() && changes[next].at <= t) (void)link.SetRate(changes[next++].kbit);
    if (withFile && !fileStarted && t >= 5000) {
      browser.Send({{"t", "bulk"}, {"label", "file"}, {"bytes", 20 << 20}, {"background", true}});
      fileStarted = true;
    }
    const LinkStatus st = pipe.Link();
    out.link.emplace_back(t, st.bps, st.reduced, st.width);
    std::this_thread::sleep_for(250ms);
  }
  out.keyFrames = counting->keyFrames;
  out.grabbed = grabbed;
  out.fileMB = static_cast<double>(received.load()) / (1 << 20);
  browser.Send({{"t", "stats"}});
  if (auto st = browser.Next("stats", 10s)) out.viewer = *st;
  (void)link.SetRate(0);  // the report comes back quickly
  browser.Send({{"t", "framesReport"}});
  auto report = browser.Next("framesReport", 20s);
  pipe.Stop();
  busy.Stop();
  pump = std::nullopt;
  (*pc)->Close();
  browser.Send({{"t", "close"}});
  (void)browser.Next("closed", 5s);
  if (!report) return out;
  const double skew = num(*report, "skew");
  out.unreadable = static_cast<int>(num(*report, "unreadable"));
  out.reported = static_cast<int>((*report)["f"].size());
  std::map<int, bool> seen;
  std::lock_guard lock(mu);
  for (const json& f : (*report)["f"]) {
    const int n = f[0].get<int>();
    if (seen[n]) continue;
    seen[n] = true;
    auto it = drawn.find(n);
    if (it == drawn.end()) continue;
    const double shownAt = f[2].get<double>() + skew;
    out.shown.push_back({shownAt - start, shownAt - it->second, 0, 0});
  }
  std::sort(out.shown.begin(), out.shown.end(), [](auto& a, auto& b) { return a.t < b.t; });
  // A run whose pictures fall outside its span says where they fell.
  size_t inside = 0;
  for (const Shown& x : out.shown) inside += x.t >= 5000 && x.t < seconds * 1000;
  if (inside == 0 || std::getenv("QEL_BENCH_DUMP")) {
    std::printf(
        "    %zu pictures matched of %zu read (%d counter values grabbed); skew %.0f ms; some:",
        out.shown.size(), (*report)["f"].size(), out.grabbed, skew);
    for (size_t i = 0; i < out.shown.size(); i += std::max<size_t>(1, out.shown.size() / 10))
      std::printf(" %.0f/%.0f", out.shown[i].t, out.shown[i].lat);
    std::printf("\n");
  }
  out.ok = !out.shown.empty();
  return out;
}

struct RefRun {
  bool ok = false;
  std::vector<Shown> shown;
  json sent;
};

RefRun runReference(test::BrowserViewer& browser, test::ShapedLink& link, int kbit,
                    double seconds) {
  RefRun out;
  if (!link.SetRate(kbit)) return out;
  browser.Send({{"t", "reference"},
                {"ms", static_cast<int>(seconds * 1000)},
                {"tiles", kTiles},
                {"cell", test::kCounterCell},
                {"cells", test::kCounterCells}});
  auto r =
      browser.Next("reference", std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 30s);
  (void)link.SetRate(0);
  if (!r) return out;
  for (const json& f : (*r)["f"])
    out.shown.push_back({f[0].get<double>(), f[1].get<double>(), f[2].get<int>(), f[3].get<int>()});
  out.sent = (*r)["sent"];
  out.ok = !out.shown.empty();
  return out;
}

void printWindow(const char* what, const Window& w) {
  std::printf("  %-28s %5zu frames %6.1f fps  p50 %6.0f  p95 %6.0f ms  longest gap %6.0f ms", what,
              w.frames, w.fps, w.p50, w.p95, w.maxGap);
  if (w.w) std::printf("  %dx%d", w.w, w.h);
  std::printf("\n");
}

const char* mark(bool met) {
  return met ? "met" : "MISSED";
}

// The host's picture size over a run, from its own status.
void printSizes(const HostRun& r) {
  int lastW = -1;
  std::printf("  host picture width over time:");
  for (const auto& [t, bps, reduced, w] : r.link) {
    if (w == lastW) continue;
    lastW = w;
    std::printf(" %.1fs:%d", t / 1000, w);
  }
  std::printf("; key frames %d; viewer: %s; presented %d read, %d unreadable\n", r.keyFrames,
              r.viewer.dump().c_str(), r.reported, r.unreadable);
}

void printRates(const HostRun& r) {
  std::printf("  host target rate, kbit/s, each second:");
  double nextT = 0;
  for (const auto& [t, bps, reduced, w] : r.link) {
    if (t < nextT) continue;
    nextT += 1000;
    std::printf(" %d", bps / 1000);
  }
  std::printf("\n");
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const std::string rows = argc > 2 ? argv[2] : "2m,512k,clear,drop,file,ref,lan,off";
  auto want = [&](const char* r) { return rows.find(r) != std::string::npos; };
  // First, before any thread: the private network is the calling thread's.
  auto link = test::ShapedLink::Enter();
  if (!link) {
    std::fprintf(stderr, "shaped link: %s\n", link.error().message().c_str());
    return 1;
  }
  test::Xvfb x(1920, 1080);
  if (!x.ok()) {
    std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  std::vector<Screen> screens = x11::listScreens();
  if (screens.empty()) return 1;
  auto browser = test::BrowserViewer::Start();
  if (!browser) {
    std::fprintf(stderr, "viewer: %s\n", browser.error().message().c_str());
    return 1;
  }
  test::BrowserViewer& b = **browser;
  const double ms = seconds * 1000;
  std::printf(
      "shaped link, busy 1920x1080 screen (%d random 64x64 tiles + counter at 30 Hz), "
      "preset \"auto\", %.0f s per row; glass to glass\n",
      kTiles, seconds);

  Window ref2{}, ref512{};
  if (want("ref")) {
    for (int kbit : {2000, 512}) {
      RefRun r = runReference(b, **link, kbit, seconds);
      if (!r.ok) {
        std::printf("reference at %d kbit/s: failed\n", kbit);
        continue;
      }
      Window w = window(r.shown, 5000, ms);
      (kbit == 2000 ? ref2 : ref512) = w;
      std::printf("reference (Chromium's sender) at %d kbit/s: sent %s\n", kbit,
                  r.sent.dump().c_str());
      printWindow("first 5 s", window(r.shown, 0, 5000));
      printWindow("from 5 s", w);
    }
  }
  if (want("2m")) {
    HostRun r = runHost(b, **link, screens[0], 2000, {}, seconds, false);
    std::printf("host at 2000 kbit/s:%s\n", r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      Window w = window(r.shown, 5000, ms);
      printWindow("first 5 s", window(r.shown, 0, 5000));
      printWindow("from 5 s", w);
      printSizes(r);
      printRates(r);
      std::printf("  goals from 5 s: p95 <= 300 ms %s, >= 20 fps %s, no gap over 1 s %s",
                  mark(w.p95 <= 300), mark(w.fps >= 20), mark(w.maxGap <= 1000));
      if (ref2.frames)
        std::printf(", p95 <= reference's %.0f ms %s", ref2.p95, mark(w.p95 <= ref2.p95));
      std::printf("\n");
    }
  }
  if (want("512k")) {
    HostRun r = runHost(b, **link, screens[0], 512, {}, seconds, false);
    std::printf("host at 512 kbit/s:%s\n", r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      Window w = window(r.shown, 5000, ms);
      printWindow("first 5 s", window(r.shown, 0, 5000));
      printWindow("from 5 s", w);
      printSizes(r);
      printRates(r);
      std::printf("  goals from 5 s: >= 5 fps %s, p95 <= 600 ms %s", mark(w.fps >= 5),
                  mark(w.p95 <= 600));
      if (ref512.frames) std::printf(" (reference p95 %.0f ms, %.1f fps)", ref512.p95, ref512.fps);
      std::printf("\n");
    }
  }
  if (want("clear")) {
    HostRun r = runHost(b, **link, screens[0], 2000, {{ms / 2, 0}}, seconds, false);
    std::printf("host at 2000 kbit/s, cleared at %.0f s:%s\n", seconds / 2,
                r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      double back = -1, full = -1;
      for (const auto& [t, bps, reduced, w] : r.link) {
        if (t < ms / 2) continue;
        if (back < 0 && bps >= findPreset("auto")->bitrate) back = t - ms / 2;
        if (full < 0 && w == 1920) full = t - ms / 2;
      }
      printWindow("before", window(r.shown, 5000, ms / 2));
      printWindow("after", window(r.shown, ms / 2, ms));
      printSizes(r);
      printRates(r);
      auto after = [](double t) {
        return t < 0 ? std::string("not within the run")
                     : std::to_string(t / 1000).substr(0, 4) + " s";
      };
      std::printf("  the preset's rate again after %s (goal <= 10 s) %s; full size after %s\n",
                  after(back).c_str(), mark(back >= 0 && back <= 10000), after(full).c_str());
    }
  }
  if (want("drop")) {
    HostRun r = runHost(b, **link, screens[0], 0, {{ms / 2, 1000}}, seconds, false);
    std::printf("host unshaped, 1000 kbit/s from %.0f s:%s\n", seconds / 2,
                r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      printWindow("before", window(r.shown, 2000, ms / 2));
      printWindow("first 5 s after", window(r.shown, ms / 2, ms / 2 + 5000));
      Window w = window(r.shown, ms / 2 + 5000, ms);
      printWindow("from 5 s after", w);
      // When the p95 of each following second stayed under 300 ms.
      double settled = -1;
      for (double t = ms / 2; t + 1000 <= ms; t += 250) {
        bool all = true;
        for (double u = t; u + 1000 <= ms; u += 1000) {
          const Window w1 = window(r.shown, u, u + 1000);
          all = all && w1.frames >= 5 && w1.p95 < 300;  // a second without pictures is no good
        }
        if (all) {
          settled = t - ms / 2;
          break;
        }
      }
      printSizes(r);
      printRates(r);
      std::printf(
          "  every second from then on with pictures and p95 under 300 ms: after %.1f s "
          "(goal <= 5 s) %s\n",
          settled / 1000, mark(settled >= 0 && settled <= 5000));
    }
  }
  if (want("lan")) {
    // Unshaped: following the link must cost nothing where there is room.
    for (bool adapt : {true, false}) {
      HostRun r = runHost(b, **link, screens[0], 0, {}, seconds, false, adapt);
      std::printf("host unshaped, following the link %s:%s\n", adapt ? "on" : "off",
                  r.ok ? "" : " failed (no pictures)");
      if (r.ok) {
        printWindow("from 2 s", window(r.shown, 2000, ms));
        printSizes(r);
      }
    }
  }
  if (want("off")) {
    HostRun r = runHost(b, **link, screens[0], 2000, {}, seconds, false, false);
    std::printf("host at 2000 kbit/s, not following the link (as before):%s\n",
                r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      printWindow("first 5 s", window(r.shown, 0, 5000));
      printWindow("from 5 s", window(r.shown, 5000, ms));
      printSizes(r);
    }
  }
  if (want("file")) {
    HostRun r = runHost(b, **link, screens[0], 2000, {}, seconds, true);
    std::printf("host at 2000 kbit/s, a 20 MB file to the host from 5 s:%s\n",
                r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      Window w = window(r.shown, 5000, ms);
      printWindow("from 5 s", w);
      printSizes(r);
      std::printf("  %.1f MB of the file arrived; >= 10 fps %s\n", r.fileMB, mark(w.fps >= 10));
    }
  }
  return 0;
}
