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

constexpr size_t kPage = 4096;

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

// The frame at a chosen distance from a page boundary. A captured frame
// (shared memory, PipeWire buffer) starts on a page; a heap buffer's address
// depends on the allocator's history, and libyuv's time at 1080p is 10-17 %
// longer 16 bytes past a page than on it (ours moves by under 2 %), so both
// converters read the same bytes at the same fixed offset.
struct PlacedFrame {
  std::vector<uint8_t> storage;
  qel::ImageView view;
};

PlacedFrame placedFrame(int w, int h, ChannelOrder order, size_t offset) {
  const qel::Image img = frame(w, h, order);
  PlacedFrame f;
  f.storage.resize(img.pix.size() + 2 * kPage);
  const auto base = reinterpret_cast<uintptr_t>(f.storage.data());
  uint8_t* pixels = f.storage.data() + (kPage - base % kPage) + offset;
  std::memcpy(pixels, img.pix.data(), img.pix.size());
  f.view = {pixels, w, h, img.stride, order};
  return f;
}

// Arguments: width, height, the source's offset from a page boundary.
void ours(benchmark::State& st, ChannelOrder order, qel::Kernel k) {
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  const PlacedFrame f = placedFrame(w, h, order, static_cast<size_t>(st.range(2)));
  qel::I420 pic(w, h);
  for (auto _ : st) {
    qel::convertRows(f.view, pic, 0, h, k);
    benchmark::DoNotOptimize(pic.buf.data());
  }
}

void libyuv(benchmark::State& st, ChannelOrder order) {
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  const PlacedFrame f = placedFrame(w, h, order, static_cast<size_t>(st.range(2)));
  qel::I420 pic(w, h);
  auto fn = order == ChannelOrder::RGBA ? libyuv::ABGRToI420 : libyuv::ARGBToI420;
  for (auto _ : st) {
    fn(f.view.pixels, static_cast<int>(f.view.stride), pic.y(), pic.strideY(), pic.u(),
       pic.strideC(), pic.v(), pic.strideC(), w, h);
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

// The converters: 640 x 360 (0.9 MB, within a core's cache: the arithmetic
// alone), 1080p and 4K, from a page-aligned source and one 16 bytes past it.
void kernelSizes(benchmark::internal::Benchmark* b) {
  for (int64_t offset : {0, 16})
    b->Args({640, 360, offset})->Args({1920, 1080, offset})->Args({3840, 2160, offset});
  b->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)->MinTime(0.05);
}

BENCHMARK_CAPTURE(ours, rgba, ChannelOrder::RGBA, qel::Kernel::Auto)->Apply(kernelSizes);
BENCHMARK_CAPTURE(libyuv, abgr, ChannelOrder::RGBA)->Apply(kernelSizes);
BENCHMARK_CAPTURE(ours, bgra, ChannelOrder::BGRA, qel::Kernel::Auto)->Apply(kernelSizes);
BENCHMARK_CAPTURE(libyuv, argb, ChannelOrder::BGRA)->Apply(kernelSizes);
BENCHMARK_CAPTURE(ours, avx512_rgba, ChannelOrder::RGBA, qel::Kernel::AVX512)->Apply(kernelSizes);
BENCHMARK_CAPTURE(ours, avx2vnni_rgba, ChannelOrder::RGBA, qel::Kernel::AVX2VNNI)
    ->Apply(kernelSizes);
BENCHMARK_CAPTURE(ours, avx2_rgba, ChannelOrder::RGBA, qel::Kernel::AVX2)->Apply(kernelSizes);
BENCHMARK_CAPTURE(ours, avx2_bgra, ChannelOrder::BGRA, qel::Kernel::AVX2)->Apply(kernelSizes);
BENCHMARK_CAPTURE(ours, scalar_rgba, ChannelOrder::RGBA, qel::Kernel::Scalar)->Apply(kernelSizes);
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
  std::printf("%-32s %10s %10s %8s\n", "ours / libyuv (one thread)", "ours us", "libyuv us",
              "ratio");
  // Sizes with the source's offset from a page boundary.
  for (const char* size :
       {"640/360/0", "640/360/16", "1920/1080/0", "1920/1080/16", "3840/2160/0", "3840/2160/16"}) {
    for (auto [o, l] :
         {std::pair{"ours/rgba/", "libyuv/abgr/"}, std::pair{"ours/bgra/", "libyuv/argb/"},
          std::pair{"ours/avx512_rgba/", "libyuv/abgr/"},
          std::pair{"ours/avx2vnni_rgba/", "libyuv/abgr/"},
          std::pair{"ours/avx2_rgba/", "libyuv/abgr/"},
          std::pair{"ours/avx2_bgra/", "libyuv/argb/"}}) {
      auto a = rep.median.find(std::string(o) + size);
      auto b = rep.median.find(std::string(l) + size);
      if (a == rep.median.end() || b == rep.median.end()) continue;
      std::printf("%-32s %10.1f %10.1f %8.2f\n", (std::string(o) + size).c_str(), a->second,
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
