// The picture on a slow link, against Chromium's own sender on the same link.
//
// Everything runs inside a private network (root) whose loopback is shaped
// by a token bucket: a private 1920 x 1080 Xvfb with a busy screen (twelve
// 64 x 64 tiles of random pixels and the glass-to-glass counter, redrawn 30
// times a second), the real VideoPipe under "auto" and the real WebRTC
// peer, headless Chromium as the viewer reading the counter from every
// presented frame. Each row is a new connection, as a new session is.
// Loopback carries both directions, so what the viewer sends (key presses,
// a file to the host) waits in the same bucket as the picture: a link
// slower both ways than a real one, whose way up is usually its own.
//
// The reference: a page in the same Chromium drawing the same content on a
// canvas and sending it as H.264 to a second peer connection in the page,
// over the same shaped loopback; its own frame rate and size are printed.
//
// Key presses (the 2 Mbit/s, 512 kbit/s and file rows): about twice a
// second the page sends a "kd" and a "ku" on "ctl", as the console sends a
// key, the "kd" numbered. The bench takes the "kd" from the real channel on
// the peer's event thread, has the busy screen show the number at once in a
// marker band below the counter (the tiles go below it) and answers on
// "ctl"; the page notes the first presented frame whose marker reached the
// number, and the answer's arrival. A press's latency is that frame's
// display time minus the press's sending, both on the page's clock. It
// includes the way up through the shaped link, the peer's delivery, the
// capture's next grab, encoding, the way down, decoding and presentation;
// it leaves out the session's message handler and the input dispatcher,
// XTest's injection and an application's own redraw after the key (the
// marker is drawn within a millisecond). A press not shown by the end of
// its row counts as infinitely late.
//
// Rows: 2 Mbit/s; 512 kbit/s; 2 Mbit/s cleared after 10 s; unshaped, down
// to 1 Mbit/s after 10 s; 2 Mbit/s with a 20 MB file sent to the host from
// the 5th second (as the console sends it: 16 KiB chunks, at most 256 KiB
// queued); 2 Mbit/s with a 20 MB file sent to the viewer from the
// 5th second (by the product's FileXfer on "file", in its share of the
// link), and the same with the file sent as fast as the transport takes it
// (as it was) and held to 1 Mbit/s; the file to the viewer unshaped, in its
// share and as fast as the transport takes it; unshaped with
// and without following the link; 2 Mbit/s without following it (the
// sender as it was). The goals are printed beside the figures; a file
// row's picture is judged in every 5 s of the transfer.
//
// Usage: shaped_link_bench [seconds per row, default 20] [rows, default all:
//                          any of "2m,512k,clear,drop,file,tofile,unpaced,
//                          paced,lanfile,lanunpaced,ref,lan,off"]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "files/files.h"
#include "platform/linux/webrtc/peer_connection.h"
#include "platform/linux/webrtc/testing/browser_viewer.h"
#include "platform/linux/x11/testing/busy_screen.h"
#include "platform/linux/x11/x11_capture.h"
#include "platform/linux/x11/x11_screens.h"
#include "rtc/peer.h"
#include "tests/support/counting_track.h"
#include "tests/support/shaped_link.h"
#include "tests/support/xvfb.h"
#include "video/video_pipe.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::CountingTrack;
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
  double gapAt = 0;  // where the longest gap began, ms
  int w = 0, h = 0;  // of the last picture
};

Window window(const std::vector<Shown>& all, double from, double to) {
  Window out;
  std::vector<double> lat;
  double prev = from;
  for (const Shown& s : all) {
    if (s.t < from || s.t >= to) continue;
    lat.push_back(s.lat);
    if (s.t - prev > out.maxGap) {
      out.maxGap = s.t - prev;
      out.gapAt = prev;
    }
    prev = s.t;
    out.w = s.w;
    out.h = s.h;
  }
  if (to - prev > out.maxGap) {
    out.maxGap = to - prev;
    out.gapAt = prev;
  }
  out.frames = lat.size();
  out.p50 = percentile(lat, 0.5);
  out.p95 = percentile(lat, 0.95);
  out.fps = static_cast<double>(lat.size()) / ((to - from) / 1000);
  return out;
}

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

// One key press: when the page sent it (ms from the start of the video),
// how long until its effect was presented (infinite when never), its two
// halves (from the page to the bench's handler, and from the marker's
// drawing to its presentation), and the round trip of the host's answer on
// "ctl".
struct Press {
  double t = 0, lat = 0, up = 0, down = 0, echo = 0;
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
  // Runs of unreadable presented frames: (from, to) ms from the start, and
  // how many; the viewer's statistics every 500 ms (ms from the start,
  // then the page's fields).
  std::vector<std::tuple<double, double, int>> unreadableSpans;
  std::vector<json> viewerLog;
  int reported = 0;  // presented frames whose counter read
  int grabbed = 0;   // counter values the capture saw
  std::vector<Press> presses;
  // The file to the viewer: bytes the page received, over how long (ms
  // from its first byte to its last), and the host's send buffer every
  // 250 ms.
  double toViewerMB = 0, toViewerMs = 0;
  std::vector<uint64_t> buffered;
};

// A rate change during a run: at `at` ms, `kbit` (0: unshaped).
struct Change {
  double at;
  int kbit;
};

// What a row sends besides the picture, from its 5th second.
enum class Bulk { none, toHost, toViewer };

// The "file" channel with its binary messages held to `kbit` kbit/s: what a
// file sender that left the rest of the link to the picture would do.
// Everything else goes straight through. SendBinary waits on the caller's
// thread (the file's sender).
class PacedChannel final : public DataChannel {
 public:
  PacedChannel(std::shared_ptr<DataChannel> inner, int kbit)
      : inner_(std::move(inner)), kbit_(kbit) {}
  std::string Label() const override { return inner_->Label(); }
  ChannelState ReadyState() const override { return inner_->ReadyState(); }
  Result<void> SendText(std::string_view text) override { return inner_->SendText(text); }
  Result<void> SendBinary(std::span<const uint8_t> data) override {
    const auto now = std::chrono::steady_clock::now();
    next_ = std::max(next_, now);
    std::this_thread::sleep_until(next_);
    next_ += std::chrono::microseconds(static_cast<int64_t>(data.size()) * 8000 / kbit_);
    return inner_->SendBinary(data);
  }
  uint64_t BufferedAmount() const override { return inner_->BufferedAmount(); }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override {
    inner_->SetBufferedAmountLowThreshold(bytes);
  }
  void OnOpen(std::function<void()> f) override { inner_->OnOpen(std::move(f)); }
  void OnClose(std::function<void()> f) override { inner_->OnClose(std::move(f)); }
  void OnMessage(std::function<void(bool, std::span<const uint8_t>)> f) override {
    inner_->OnMessage(std::move(f));
  }
  void OnBufferedAmountLow(std::function<void()> f) override {
    inner_->OnBufferedAmountLow(std::move(f));
  }

 private:
  const std::shared_ptr<DataChannel> inner_;
  const int kbit_;
  std::chrono::steady_clock::time_point next_{};  // the sender's thread only
};

// A row: the rate it starts at and what it changes or adds.
struct Row {
  int startKbit = 0;
  std::vector<Change> changes;
  Bulk bulk = Bulk::none;
  bool adapt = true;
  bool keys = false;
  // The file to the viewer: 0 as the product sends it (its share of the
  // link), > 0 held to that many kbit/s, < 0 as fast as the transport's
  // own flow control lets it (as it was sent before it shared the link).
  int fileKbit = 0;

  static Row at(int kbit) {
    Row r;
    r.startKbit = kbit;
    return r;
  }
  Row then(std::vector<Change> c) && {
    changes = std::move(c);
    return std::move(*this);
  }
  Row sending(Bulk b) && {
    bulk = b;
    return std::move(*this);
  }
  Row following(bool on) && {
    adapt = on;
    return std::move(*this);
  }
  Row pacedTo(int kbit) && {
    fileKbit = kbit;
    return std::move(*this);
  }
  Row pressingKeys() && {
    keys = true;
    return std::move(*this);
  }
};

constexpr int kBulkBytes = 20 << 20;

// The bench's side of the key presses, shared with the channel's handler
// and the painter, which may outlive a row by a moment.
struct Keys {
  std::mutex mu;
  std::map<int, double> received, marked;  // guarded by mu: press n -> epoch ms
  std::weak_ptr<test::BusyScreen> screen;  // guarded by mu
};

// A file of `bytes` in a private temporary folder, removed with it.
struct TempFile {
  explicit TempFile(int64_t bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qel-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    const std::string p = dir + "/dosya.bin";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, bytes) == 0) path = p;
    ::close(fd);
  }
  ~TempFile() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::string dir, path;
};

HostRun runHost(test::BrowserViewer& browser, test::ShapedLink& link, const Screen& screen,
                const Row& row, double seconds) {
  const int startKbit = row.startKbit;
  const std::vector<Change>& changes = row.changes;
  HostRun out;
  if (!link.SetRate(0)) return out;  // negotiation on a clear link, as fast as it goes
  auto pc = webrtc::NewPeerConnection({.iceServers = {}, .liveness = {}, .loopback = true});
  if (!pc) return out;
  auto track = (*pc)->AddH264Track("video", "qel");
  auto ctl = (*pc)->CreateDataChannel("ctl");
  auto file = (*pc)->CreateDataChannel("file");
  if (!track || !ctl || !file) return out;
  // The peer's event thread, which may run it after this row is over.
  auto received = std::make_shared<std::atomic<int64_t>>(0);
  (*file)->OnMessage([received](bool, std::span<const uint8_t> d) {
    *received += static_cast<int64_t>(d.size());
  });
  auto pump = browser.Negotiate(*pc, 20s);
  if (!pump || !browser.Next("open", 20s)) {
    (*pc)->Close();
    return out;
  }
  (void)browser.Next("open", 2s);  // both channels

  std::unique_ptr<TempFile> bulkFile;
  if (row.bulk == Bulk::toViewer) {
    bulkFile = std::make_unique<TempFile>(kBulkBytes);
    if (bulkFile->path.empty()) {
      (*pc)->Close();
      return out;
    }
  }

  // Shared with the painter's thread, which reports each counter drawn.
  auto drawnMu = std::make_shared<std::mutex>();
  auto drawnAt = std::make_shared<std::map<int, double>>();  // guarded by *drawnMu
  auto keys = std::make_shared<Keys>();
  std::function<void(int, double)> marked;
  if (row.keys)
    marked = [keys](int n, double t) {  // painter thread
      std::lock_guard lock(keys->mu);
      keys->marked.emplace(n, t);
    };
  auto busy = std::make_shared<test::BusyScreen>(
      kTiles,
      [drawnMu, drawnAt](int n, double t) {  // painter thread
        std::lock_guard lock(*drawnMu);
        drawnAt->emplace(n, t);
      },
      marked);
  if (row.keys) {
    {
      std::lock_guard lock(keys->mu);
      keys->screen = busy;
    }
    // The peer's event thread, one message at a time: a key down shows its
    // number at once and is answered on "ctl", as the host answers the
    // viewer's requests there.
    std::weak_ptr<DataChannel> ctlWeak = *ctl;
    (*ctl)->OnMessage([keys, ctlWeak](bool text, std::span<const uint8_t> d) {
      if (!text) return;
      auto m = parseJSON(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
      if (!m || str(*m, "t") != "kd") return;
      const int n = static_cast<int>(num(*m, "n"));
      std::shared_ptr<test::BusyScreen> s;
      {
        std::lock_guard lock(keys->mu);
        keys->received.emplace(n, epochMs());
        s = keys->screen.lock();
      }
      if (s) s->Mark(n);
      if (auto c = ctlWeak.lock()) (void)c->SendText(dumpJSON(json{{"t", "echo"}, {"n", n}}));
    });
  }
  auto counting = std::make_shared<CountingTrack>(*track);
  std::atomic<int> grabbed{0};
  VideoPipe pipe(counting, screen,
                 [&grabbed](const Screen& s) -> Result<std::unique_ptr<Capturer>> {
                   auto c = x11::createCapturer(s);
                   if (!c) return std::unexpected(c.error());
                   return std::unique_ptr<Capturer>(
                       std::make_unique<CountingCapturer>(std::move(*c), grabbed));
                 },
                 SystemClock(), {.adapt = row.adapt});
  // As the session wires them.
  (*track)->OnLinkFeedback([&pipe](const LinkFeedback& f) { pipe.OnLinkFeedback(f); });
  (*track)->OnKeyFrameRequest([&pipe] { pipe.RequestKeyFrame(); });
  std::shared_ptr<FileXfer> toViewer;
  if (bulkFile) {
    // As the session makes it (nothing comes the other way in this row),
    // or held to a fixed rate instead of the link's share.
    std::shared_ptr<DataChannel> dc = *file;
    if (row.fileKbit > 0) dc = std::make_shared<PacedChannel>(dc, row.fileKbit);
    toViewer = newFileXfer(
        dc, nullptr, [] { return std::string(); }, 1s,
        row.fileKbit == 0 ? pipe.LinkEstimate() : nullptr);
    browser.Send({{"t", "count"}, {"label", "file"}});
  }
  if (!link.SetRate(startKbit)) return out;
  busy->Start();
  browser.Send({{"t", "frames"},
                {"cell", test::kCounterCell},
                {"cells", test::kCounterCells},
                {"width", 1920},
                {"marker", row.keys}});
  const double start = epochMs();
  pipe.Start();
  // The last second's presses would have less than a second to show.
  if (row.keys)
    browser.Send({{"t", "keys"},
                  {"label", "ctl"},
                  {"every", 500},
                  {"ms", static_cast<int>(seconds * 1000) - 1000}});
  bool bulkStarted = false;
  std::jthread sender;
  size_t next = 0;
  while (epochMs() - start < seconds * 1000) {
    const double t = epochMs() - start;
    while (next < changes.size() && changes[next].at <= t) (void)link.SetRate(changes[next++].kbit);
    if (row.bulk != Bulk::none && !bulkStarted && t >= 5000) {
      bulkStarted = true;
      if (row.bulk == Bulk::toHost)
        browser.Send({{"t", "bulk"},
                      {"label", "file"},
                      {"bytes", kBulkBytes},
                      {"background", true},
                      // As the console sends a file.
                      {"chunk", 16384},
                      {"high", 256 << 10}});
      else
        sender = std::jthread([toViewer, path = bulkFile->path] {
          NameThisThread("qel-bench-send");
          toViewer->Send(path);  // returns when the row ends it
        });
    }
    if (toViewer && bulkStarted) out.buffered.push_back((*file)->BufferedAmount());
    const LinkStatus st = pipe.Link();
    out.link.emplace_back(t, st.bps, st.reduced, st.width);
    std::this_thread::sleep_for(250ms);
  }
  out.keyFrames = counting->keyFrames;
  out.grabbed = grabbed;
  out.fileMB = static_cast<double>(received->load()) / (1 << 20);
  if (toViewer) {
    // Before the link is cleared: what arrived while it was shaped.
    toViewer->AbortAll();
    if (sender.joinable()) sender.join();
    browser.Send({{"t", "countReport"}, {"label", "file"}});
    if (auto c = browser.Next("countReport", 10s)) {
      out.toViewerMB = num(*c, "bytes") / (1 << 20);
      out.toViewerMs = num(*c, "last") - num(*c, "first");
    }
  }
  browser.Send({{"t", "stats"}});
  if (auto st = browser.Next("stats", 10s)) out.viewer = *st;
  (void)link.SetRate(0);  // the report comes back quickly
  browser.Send({{"t", "framesReport"}});
  auto report = browser.Next("framesReport", 20s);
  pipe.Stop();
  busy->Stop();
  pump = std::nullopt;
  (*pc)->Close();
  browser.Send({{"t", "close"}});
  (void)browser.Next("closed", 5s);
  if (!report) return out;
  const double skew = num(*report, "skew");
  out.unreadable = static_cast<int>(num(*report, "unreadable"));
  if ((*report)["unreadableAt"].is_array())
    for (const json& a : (*report)["unreadableAt"]) {
      const double t = a.get<double>() + skew - start;
      if (out.unreadableSpans.empty() || t - std::get<1>(out.unreadableSpans.back()) > 500)
        out.unreadableSpans.emplace_back(t, t, 0);
      std::get<1>(out.unreadableSpans.back()) = t;
      ++std::get<2>(out.unreadableSpans.back());
    }
  if ((*report)["statsLog"].is_array())
    for (json e : (*report)["statsLog"]) {
      e[0] = std::round(e[0].get<double>() + skew - start);
      out.viewerLog.push_back(e);
    }
  out.reported = static_cast<int>((*report)["f"].size());
  std::map<int, bool> seen;
  {
    std::lock_guard lock(*drawnMu);
    for (const json& f : (*report)["f"]) {
      const int n = f[0].get<int>();
      if (seen[n]) continue;
      seen[n] = true;
      auto it = drawnAt->find(n);
      if (it == drawnAt->end()) continue;
      const double shownAt = f[2].get<double>() + skew;
      out.shown.push_back({shownAt - start, shownAt - it->second, 0, 0});
    }
  }
  if (row.keys && (*report)["presses"].is_array()) {
    constexpr double kNever = std::numeric_limits<double>::infinity();
    std::lock_guard lock(keys->mu);
    for (const json& p : (*report)["presses"]) {
      const int n = p[0].get<int>();
      const double sent = p[1].get<double>(), shown = p[2].get<double>();
      const double echo = p[3].get<double>();
      Press x{.t = sent + skew - start,
              .lat = kNever,
              .up = kNever,
              .down = kNever,
              .echo = echo > 0 ? echo - sent : kNever};
      // Shown after the row's end is after the link was cleared: not shown.
      if (shown > 0 && shown + skew - start <= seconds * 1000) x.lat = shown - sent;
      if (auto it = keys->received.find(n); it != keys->received.end())
        x.up = it->second - (sent + skew);
      if (auto it = keys->marked.find(n); it != keys->marked.end() && x.lat < kNever)
        x.down = shown + skew - it->second;
      out.presses.push_back(x);
    }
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
  std::printf(
      "  %-28s %5zu frames %6.1f fps  p50 %6.0f  p95 %6.0f ms  longest gap %6.0f ms at %.1f s",
      what, w.frames, w.fps, w.p50, w.p95, w.maxGap, w.gapAt / 1000);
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
  // Where the unreadable ones were, with the viewer's statistics just
  // before and just after: [ms, decoded, key frames, PLIs, NACKs, lost,
  // freezes, QP sum, dropped, FIRs].
  for (const auto& [from, to, n] : r.unreadableSpans) {
    const json* before = nullptr;
    const json* after = nullptr;
    for (const json& e : r.viewerLog) {
      const double t = e[0].get<double>();
      if (t <= from) before = &e;
      if (t >= to && !after) after = &e;
    }
    std::printf("    %d unreadable %.1f-%.1f s; viewer before %s, after %s\n", n, from / 1000,
                to / 1000, before ? before->dump().c_str() : "-",
                after ? after->dump().c_str() : "-");
  }
}

// The key presses sent in [from, to): their latency to the picture, and
// the goal's verdict.
void printKeys(const HostRun& r, double from, double to, double goalMs) {
  std::vector<double> lat, up, down, echo;
  int never = 0;
  for (const Press& p : r.presses) {
    if (p.t < from || p.t >= to) continue;
    lat.push_back(p.lat);
    echo.push_back(p.echo);
    never += p.lat == std::numeric_limits<double>::infinity();
    if (p.up < std::numeric_limits<double>::infinity()) up.push_back(p.up);
    if (p.down < std::numeric_limits<double>::infinity()) down.push_back(p.down);
  }
  std::printf(
      "  key presses sent %.0f-%.0f s: %zu, to the effect shown p50 %.0f  p95 %.0f  max %.0f ms, "
      "%d not shown; up to the host p50 %.0f p95 %.0f, marker to shown p50 %.0f p95 %.0f ms\n",
      from / 1000, to / 1000, lat.size(), percentile(lat, 0.5), percentile(lat, 0.95),
      lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()), never, percentile(up, 0.5),
      percentile(up, 0.95), percentile(down, 0.5), percentile(down, 0.95));
  std::printf("    the host's answer on \"ctl\" back at the page: p50 %.0f  p95 %.0f ms\n",
              percentile(echo, 0.5), percentile(echo, 0.95));
  if (goalMs > 0)
    std::printf("  goal: a key press's effect shown within %.0f ms (p95) %s (%zu of %zu were)\n",
                goalMs, mark(!lat.empty() && percentile(lat, 0.95) <= goalMs),
                static_cast<size_t>(
                    std::count_if(lat.begin(), lat.end(), [&](double x) { return x <= goalMs; })),
                lat.size());
}

// Each 5 s from the 5th second to the end, while a file runs; the lowest
// frame rate of them ("stays at 10 fps" is every one of them).
double printFiveSeconds(const HostRun& r, double ms) {
  double lowest = std::numeric_limits<double>::infinity();
  for (double t = 5000; t + 5000 <= ms; t += 5000) {
    char what[40];
    std::snprintf(what, sizeof what, "%.0f-%.0f s", t / 1000, (t + 5000) / 1000);
    const Window w = window(r.shown, t, t + 5000);
    printWindow(what, w);
    lowest = std::min(lowest, w.fps);
  }
  return lowest;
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

// A row with key presses: its two windows, the picture's sizes and rates,
// the presses of the start and from 5 s (against the 500 ms goal). Returns
// the window from 5 s.
Window printPressingRow(const HostRun& r, double ms) {
  Window w = window(r.shown, 5000, ms);
  printWindow("first 5 s", window(r.shown, 0, 5000));
  printWindow("from 5 s", w);
  printSizes(r);
  printRates(r);
  printKeys(r, 0, 5000, 0);
  printKeys(r, 5000, ms, 500);
  return w;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  using namespace qel;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const std::string rows =
      argc > 2 ? argv[2]
               : "2m,512k,clear,drop,file,tofile,unpaced,paced,lanfile,lanunpaced,ref,lan,off";
  auto want = [&](const std::string& r) {
    return ("," + rows + ",").find("," + r + ",") != std::string::npos;
  };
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
    HostRun r = runHost(b, **link, screens[0], Row::at(2000).pressingKeys(), seconds);
    std::printf("host at 2000 kbit/s:%s\n", r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      const Window w = printPressingRow(r, ms);  // the 512 kbit/s key goal holds here too
      std::printf("  goals from 5 s: p95 <= 300 ms %s, >= 20 fps %s, no gap over 1 s %s",
                  mark(w.p95 <= 300), mark(w.fps >= 20), mark(w.maxGap <= 1000));
      if (ref2.frames)
        std::printf(", p95 <= reference's %.0f ms %s", ref2.p95, mark(w.p95 <= ref2.p95));
      std::printf("\n");
    }
  }
  if (want("512k")) {
    HostRun r = runHost(b, **link, screens[0], Row::at(512).pressingKeys(), seconds);
    std::printf("host at 512 kbit/s:%s\n", r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      const Window w = printPressingRow(r, ms);
      std::printf("  goals from 5 s: >= 5 fps %s, p95 <= 600 ms %s", mark(w.fps >= 5),
                  mark(w.p95 <= 600));
      if (ref512.frames) std::printf(" (reference p95 %.0f ms, %.1f fps)", ref512.p95, ref512.fps);
      std::printf("\n");
    }
  }
  if (want("clear")) {
    HostRun r = runHost(b, **link, screens[0], Row::at(2000).then({{ms / 2, 0}}), seconds);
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
    HostRun r = runHost(b, **link, screens[0], Row::at(0).then({{ms / 2, 1000}}), seconds);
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
      HostRun r = runHost(b, **link, screens[0], Row::at(0).following(adapt), seconds);
      std::printf("host unshaped, following the link %s:%s\n", adapt ? "on" : "off",
                  r.ok ? "" : " failed (no pictures)");
      if (r.ok) {
        printWindow("from 2 s", window(r.shown, 2000, ms));
        printSizes(r);
      }
    }
  }
  if (want("off")) {
    HostRun r = runHost(b, **link, screens[0], Row::at(2000).following(false), seconds);
    std::printf("host at 2000 kbit/s, not following the link (as before):%s\n",
                r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      printWindow("first 5 s", window(r.shown, 0, 5000));
      printWindow("from 5 s", window(r.shown, 5000, ms));
      printSizes(r);
    }
  }
  if (want("file")) {
    HostRun r =
        runHost(b, **link, screens[0], Row::at(2000).sending(Bulk::toHost).pressingKeys(), seconds);
    std::printf("host at 2000 kbit/s, a 20 MB file to the host from 5 s:%s\n",
                r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      printWindow("from 5 s", window(r.shown, 5000, ms));
      const double lowest = printFiveSeconds(r, ms);
      printSizes(r);
      printRates(r);
      printKeys(r, 5000, ms, 0);
      std::printf("  %.1f MB of the file arrived; >= 10 fps in every 5 s %s (lowest %.1f)\n",
                  r.fileMB, mark(lowest >= 10), lowest);
    }
  }
  struct FileRow {
    const char* name;
    int kbit, fileKbit;
    const char* how;
  };
  for (const FileRow& f :
       {FileRow{"tofile", 2000, 0, ""},
        FileRow{"unpaced", 2000, -1, ", the transport's flow control alone"},
        FileRow{"paced", 2000, 1000, ", held to 1000 kbit/s"}, FileRow{"lanfile", 0, 0, ""},
        FileRow{"lanunpaced", 0, -1, ", the transport's flow control alone"}}) {
    if (!want(f.name)) continue;
    HostRun r = runHost(b, **link, screens[0],
                        Row::at(f.kbit).sending(Bulk::toViewer).pacedTo(f.fileKbit).pressingKeys(),
                        seconds);
    if (f.kbit > 0)
      std::printf("host at %d kbit/s, a 20 MB file to the viewer from 5 s%s:%s\n", f.kbit, f.how,
                  r.ok ? "" : " failed (no pictures)");
    else
      std::printf("host unshaped, a 20 MB file to the viewer from 5 s%s:%s\n", f.how,
                  r.ok ? "" : " failed (no pictures)");
    if (r.ok) {
      printWindow("first 5 s (no file)", window(r.shown, 0, 5000));
      printWindow("from 5 s", window(r.shown, 5000, ms));
      const double lowest = printFiveSeconds(r, ms);
      printSizes(r);
      printRates(r);
      printKeys(r, 0, 5000, 0);
      printKeys(r, 5000, ms, 0);
      std::printf("  host send buffer of \"file\", KiB, each second:");
      for (size_t i = 0; i < r.buffered.size(); i += 4)
        std::printf(" %llu", static_cast<unsigned long long>(r.buffered[i] >> 10));
      std::printf("\n");
      std::printf(
          "  %.2f MB of the file arrived, at %.0f kbit/s from its first byte to its last; "
          ">= 10 fps in every 5 s %s (lowest %.1f)\n",
          r.toViewerMB, r.toViewerMs > 0 ? r.toViewerMB * 1048576 * 8 / r.toViewerMs : 0.0,
          mark(lowest >= 10), lowest);
    }
  }
  return 0;
}
