// The host's peer against headless Chromium on loopback.
// Data-channel throughput, 64 KiB messages with the file channel's flow
// control (pause above 8 MiB queued, resume at 1 MiB), as a ratio to
// Chromium sending to Chromium in the same page, measured in the same run.
// Video: the rate at which Chromium decodes 720p pictures sent at 30 per
// second, as a ratio to the rate sent.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/linux/webrtc/peer_connection.h"
#include "platform/linux/webrtc/testing/browser_viewer.h"
#include "platform/linux/webrtc/testing/h264_source.h"
#include "rtc/peer.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBytes = 32ull << 20;

struct Bench {
  std::unique_ptr<test::BrowserViewer> browser;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> file;
  std::shared_ptr<H264Track> track;
  std::jthread candidates;

  std::mutex mu;
  std::condition_variable cv;
  uint64_t received = 0;  // guarded by mu
  bool low = false;       // guarded by mu
};

double mbps(uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / 1e6 / seconds;
}

// The connection, made once for all benchmarks and ended by main after the
// last one, so that Chromium does not outlive the run.
std::unique_ptr<Bench> connection;

// nullptr when Chromium is missing or the connection fails; a failed attempt
// ends its browser at once.
Bench* bench() {
  static Bench* b = []() -> Bench* {
    auto out = std::make_unique<Bench>();
    auto browser = test::BrowserViewer::Start();
    if (!browser) return nullptr;
    out->browser = std::move(*browser);
    auto pc = webrtc::NewPeerConnection({.iceServers = {}, .liveness = {}, .loopback = true});
    if (!pc) return nullptr;
    out->pc = *pc;
    out->track = out->pc->AddH264Track("video", "qel").value();
    (void)out->pc->CreateDataChannel("ctl");
    out->file = out->pc->CreateDataChannel("file").value();
    std::atomic<bool> open = false;
    out->file->OnOpen([&open] { open = true; });
    Bench* raw = out.get();
    out->file->OnMessage([raw](bool, std::span<const uint8_t> d) {
      std::lock_guard lock(raw->mu);
      raw->received += d.size();
      raw->cv.notify_all();
    });
    out->file->SetBufferedAmountLowThreshold(1 << 20);
    out->file->OnBufferedAmountLow([raw] {
      std::lock_guard lock(raw->mu);
      raw->low = true;
      raw->cv.notify_all();
    });
    auto* bv = out->browser.get();
    auto pump = bv->Negotiate(out->pc, 10s);
    if (!pump) return nullptr;
    out->candidates = std::move(*pump);
    auto deadline = Clock::now() + 10s;
    while (!open && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!open || !bv->Next("open", 5s) || !bv->Next("open", 5s)) return nullptr;

    connection = std::move(out);
    return raw;
  }();
  return b;
}

// Chromium to Chromium, measured next to each measurement of ours: the
// machine's load changes within a run.
double referenceMBps(Bench* b) {
  b->browser->Send({{"t", "local"}, {"bytes", kBytes}});
  auto local = b->browser->Next("localThroughput", 60s);
  return local ? mbps(kBytes, num(*local, "ms") / 1000) : 0;
}

void HostToChromium(benchmark::State& state) {
  Bench* b = bench();
  if (!b) {
    state.SkipWithError("no Chromium viewer");
    return;
  }
  std::vector<uint8_t> chunk(65536, 0x5a);
  for (auto _ : state) {
    double ref = referenceMBps(b);
    auto t0 = Clock::now();
    uint64_t sent = 0;
    while (sent < kBytes) {
      if (b->file->BufferedAmount() > (8u << 20)) {
        std::unique_lock lock(b->mu);
        b->low = false;
        b->cv.wait_for(lock, 1s, [&] { return b->low; });
        continue;
      }
      if (!b->file->SendBinary(chunk)) {
        state.SkipWithError("send failed");
        return;
      }
      sent += chunk.size();
    }
    for (;;) {
      auto m = b->browser->Next("bulk", 30s);
      if (!m) {
        state.SkipWithError("the browser stopped counting");
        return;
      }
      if (static_cast<uint64_t>(num(*m, "bytes")) % kBytes == 0) break;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["MB/s"] = mbps(kBytes, s);
    state.counters["reference MB/s"] = ref;
    state.counters["ratio"] = mbps(kBytes, s) / ref;
  }
}

void ChromiumToHost(benchmark::State& state) {
  Bench* b = bench();
  if (!b) {
    state.SkipWithError("no Chromium viewer");
    return;
  }
  for (auto _ : state) {
    double ref = referenceMBps(b);
    uint64_t start;
    {
      std::lock_guard lock(b->mu);
      start = b->received;
    }
    auto t0 = Clock::now();
    b->browser->Send({{"t", "bulk"}, {"label", "file"}, {"bytes", kBytes}});
    std::unique_lock lock(b->mu);
    if (!b->cv.wait_for(lock, 60s, [&] { return b->received - start >= kBytes; })) {
      state.SkipWithError("the host did not receive everything");
      return;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["MB/s"] = mbps(kBytes, s);
    state.counters["reference MB/s"] = ref;
    state.counters["ratio"] = mbps(kBytes, s) / ref;
  }
}

void VideoDecodeRate720p(benchmark::State& state) {
  Bench* b = bench();
  auto src = test::H264Source::Create(1280, 720);
  if (!b || !src) {
    state.SkipWithError("no Chromium viewer");
    return;
  }
  constexpr int kFps = 30;
  constexpr auto kPeriod = std::chrono::microseconds(1'000'000 / kFps);
  auto decoded = [&] {
    b->browser->Send({{"t", "stats"}});
    auto s = b->browser->Next("stats", 5s);
    return s ? num(*s, "framesDecoded") : 0.0;
  };
  for (auto _ : state) {
    double before = decoded();
    auto t0 = Clock::now();
    auto next = t0;
    for (int i = 0; i < 5 * kFps; ++i) {
      if (auto au = (*src)->Next()) (void)b->track->WriteSample(*au, kPeriod);
      next += kPeriod;
      std::this_thread::sleep_until(next);
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(200ms);  // the last pictures in flight
    double fps = (decoded() - before) / s;
    state.SetIterationTime(s);
    state.counters["fps"] = fps;
    state.counters["ratio"] = fps / kFps;
  }
}

BENCHMARK(VideoDecodeRate720p)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HostToChromium)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(ChromiumToHost)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The candidate thread first, then the peer, then the browser's group.
  qel::connection.reset();
  return 0;
}
