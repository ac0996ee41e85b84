// Colour conversion against libyuv, one thread each, in the same run.
// Prints ours / libyuv per byte order and size; below 1.0 means faster.
// Ratios use the median CPU time of interleaved repetitions: on a shared
// virtual machine wall time also counts time stolen by other guests.
//
// libyuv names formats by the 32-bit word, little-endian: its ABGR is the
// byte order R,G,B,A (ours) and its ARGB is B,G,R,A (X11's).

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "video/image.h"
#include "video/yuv.h"

namespace {

using qel::ChannelOrder;

qel::Image frame(int w, int h, ChannelOrder order) {
  qel::Image img(w, h, order);
  std::mt19937 rng(42);
  // Screen-like content: runs of equal pixels with noise, not pure noise.
  uint32_t px = 0;
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    if (rng() % 16 == 0) px = rng();
    std::memcpy(&img.pix[i], &px, 4);
  }
  return img;
}

void ours(benchmark::State& st, ChannelOrder order, qel::Kernel k) {
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  qel::Image img = frame(w, h, order);
  qel::I420 pic(w, h);
  for (auto _ : st) {
    qel::convertRows(img.view(), pic, 0, h, k);
    benchmark::DoNotOptimize(pic.buf.data());
  }
}

void libyuv(benchmark::State& st, ChannelOrder order) {
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  qel::Image img = frame(w, h, order);
  qel::I420 pic(w, h);
  auto fn = order == ChannelOrder::RGBA ? libyuv::ABGRToI420 : libyuv::ARGBToI420;
  for (auto _ : st) {
    fn(img.pix.data(), static_cast<int>(img.stride), pic.y(), pic.strideY(), pic.u(), pic.strideC(),
       pic.v(), pic.strideC(), w, h);
    benchmark::DoNotOptimize(pic.buf.data());
  }
}

void bands(benchmark::State& st) {
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  qel::Image img = frame(w, h, ChannelOrder::BGRA);
  std::shared_ptr<qel::I420> pic;
  for (auto _ : st) {
    pic = qel::rgbaToI420(img.view(), std::move(pic));
    benchmark::DoNotOptimize(pic->buf.data());
  }
}

// 3840 x 2160 -> 1920 x 1080, into a reused image as the pipeline does.
// The same bands with a thread started per band and frame, the alternative
// to the pool: the pool has to beat it to be worth its threads.
void bandsThreads(benchmark::State& st) {
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  qel::Image img = frame(w, h, ChannelOrder::BGRA);
  qel::I420 pic(w, h);
  std::vector<qel::Band> bands = qel::bandSplit(h, qel::converterWorkers());
  for (auto _ : st) {
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < bands.size(); ++i)
      threads.emplace_back(
          [&, i] { qel::convertRows(img.view(), pic, bands[i].first, bands[i].end); });
    qel::convertRows(img.view(), pic, bands[0].first, bands[0].end);
    threads.clear();
    benchmark::DoNotOptimize(pic.buf.data());
  }
}

void halve(benchmark::State& st) {
  qel::Image img = frame(3840, 2160, ChannelOrder::BGRA);
  qel::Image out;
  for (auto _ : st) {
    qel::halveInto(img.view(), out);
    benchmark::DoNotOptimize(out.pix.data());
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 360})->Args({1920, 1080})->Args({3840, 2160});
  b->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.05);
}

BENCHMARK_CAPTURE(ours, rgba, ChannelOrder::RGBA, qel::Kernel::Auto)->Apply(sizes);
BENCHMARK_CAPTURE(libyuv, abgr, ChannelOrder::RGBA)->Apply(sizes);
BENCHMARK_CAPTURE(ours, bgra, ChannelOrder::BGRA, qel::Kernel::Auto)->Apply(sizes);
BENCHMARK_CAPTURE(libyuv, argb, ChannelOrder::BGRA)->Apply(sizes);
BENCHMARK_CAPTURE(ours, avx512_rgba, ChannelOrder::RGBA, qel::Kernel::AVX512)->Apply(sizes);
BENCHMARK_CAPTURE(ours, avx2vnni_rgba, ChannelOrder::RGBA, qel::Kernel::AVX2VNNI)->Apply(sizes);
BENCHMARK_CAPTURE(ours, avx2_rgba, ChannelOrder::RGBA, qel::Kernel::AVX2)->Apply(sizes);
BENCHMARK_CAPTURE(ours, avx2_bgra, ChannelOrder::BGRA, qel::Kernel::AVX2)->Apply(sizes);
BENCHMARK_CAPTURE(ours, scalar_rgba, ChannelOrder::RGBA, qel::Kernel::Scalar)->Apply(sizes);
BENCHMARK(bands)->Apply(sizes)->UseRealTime();
BENCHMARK(bandsThreads)->Apply(sizes)->UseRealTime();
BENCHMARK(halve)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->MinTime(0.05);

// Keeps the median time of every benchmark for the ratios.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "median") {
        std::string name = r.benchmark_name();
        // Multi-threaded runs are compared on wall time (UseRealTime).
        bool wall = name.find("real_time") != std::string::npos;
        median[name.substr(0, name.find("/min_time"))] =
            wall ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The machine is shared: interleaving the repetitions of all benchmarks
  // spreads other load evenly over ours and the reference.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const qel::Kernel best = qel::bestKernel();
  const char* kernel = best == qel::Kernel::AVX512VNNI ? "avx512+vnni"
                       : best == qel::Kernel::AVX512   ? "avx512"
                       : best == qel::Kernel::AVX2VNNI ? "avx2+vnni"
                       : best == qel::Kernel::AVX2     ? "avx2"
                                                       : "scalar";
  std::printf("\nbest kernel on this processor: %s\n", kernel);
  std::printf("%-28s %10s %10s %8s\n", "ours / libyuv (one thread)", "ours us", "libyuv us",
              "ratio");
  for (const char* size : {"1920/1080", "3840/2160"}) {
    for (auto [o, l] :
         {std::pair{"ours/rgba/", "libyuv/abgr/"}, std::pair{"ours/bgra/", "libyuv/argb/"},
          std::pair{"ours/avx512_rgba/", "libyuv/abgr/"},
          std::pair{"ours/avx2vnni_rgba/", "libyuv/abgr/"},
          std::pair{"ours/avx2_rgba/", "libyuv/abgr/"},
          std::pair{"ours/avx2_bgra/", "libyuv/argb/"}}) {
      auto a = rep.median.find(std::string(o) + size);
      auto b = rep.median.find(std::string(l) + size);
      if (a == rep.median.end() || b == rep.median.end()) continue;
      std::printf("%-28s %10.1f %10.1f %8.2f\n", (std::string(o) + size).c_str(), a->second,
                  b->second, a->second / b->second);
    }
  }
  std::printf("\n%-28s %10s %10s %8s\n", "pooled / thread per band", "pool us", "threads us",
              "ratio");
  for (const char* size : {"640/360", "1920/1080", "3840/2160"}) {
    auto a = rep.median.find(std::string("bands/") + size);
    auto b = rep.median.find(std::string("bandsThreads/") + size);
    if (a == rep.median.end() || b == rep.median.end()) continue;
    std::printf("%-28s %10.1f %10.1f %8.2f\n", size, a->second, b->second, a->second / b->second);
  }
  benchmark::Shutdown();
  return 0;
}
