#include "video/yuv.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "video/band_pool.h"
#include "video/yuv_kernels.h"

namespace qel {
namespace {

constexpr int kMaxBands = 8;

int logicalProcessors() {
  // The affinity mask is what the process may use; the machine may report
  // many more processors than it is given (GLib's count ignores the mask).
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Never destroyed: the process ends without joining the video task, which
// may still be converting while static objects are torn down.
BandPool& pool() {
  static BandPool* p = new BandPool(converterWorkers() - 1);
  return *p;
}

struct Job {
  const ImageView* src;
  I420* dst;
  const Band* bands;
  Kernel kernel;
};

// Fills `out` with the bands for an even height h and n workers; returns
// how many (at most kMaxBands).
int splitBands(int h, int n, Band* out) {
  n = std::clamp(n, 1, kMaxBands);
  if (h <= 0) return 0;
  const int p = (h / 2 + n - 1) / n;  // row pairs per band
  int count = 0;
  for (int first = 0; first < h; first += 2 * p) out[count++] = {first, std::min(h, first + 2 * p)};
  return count;
}

// A kernel the processor cannot run falls back to the best it can.
Kernel usable(Kernel k) {
  switch (k) {
    case Kernel::Scalar:
      return k;
    case Kernel::AVX2:
      return haveAVX2() ? k : bestKernel();
    case Kernel::AVX2VNNI:
      return haveAVX2VNNI() ? k : bestKernel();
    case Kernel::AVX512:
      return haveAVX512() ? k : bestKernel();
    case Kernel::AVX512VNNI:
      return haveAVX512VNNI() ? k : bestKernel();
    case Kernel::Auto:
      break;
  }
  return bestKernel();
}

// The AVX2 kernel on the columns from x0 on (x0 a multiple of 64).
int avx2Tail(const yuv::RowPair& p, int x0, int w, ChannelOrder order, bool vnni) {
  yuv::RowPair q{p.r0 + 4 * x0, p.r1 + 4 * x0, p.y0 + x0, p.y1 + x0, p.u + x0 / 2, p.v + x0 / 2};
  return vnni ? yuv::avx2VnniPair(q, w - x0, order) : yuv::avx2Pair(q, w - x0, order);
}

}  // namespace

int converterWorkers() {
  static const int n = std::min(kMaxBands, logicalProcessors());
  return n;
}

Kernel bestKernel() {
  static const Kernel k = haveAVX512VNNI() ? Kernel::AVX512VNNI
                          : haveAVX512()   ? Kernel::AVX512
                          : haveAVX2VNNI() ? Kernel::AVX2VNNI
                          : haveAVX2()     ? Kernel::AVX2
                                           : Kernel::Scalar;
  return k;
}

std::vector<Band> bandSplit(int h, int n) {
  Band bands[kMaxBands];
  int count = splitBands(h, n, bands);
  return {bands, bands + count};
}

void convertRows(const ImageView& src, I420& dst, int first, int end, Kernel k) {
  k = usable(k);
  const int w = dst.width;
  for (int r = first; r < end; r += 2) {
    yuv::RowPair p{src.row(r),
                   src.row(r + 1),
                   dst.y() + static_cast<size_t>(r) * w,
                   dst.y() + static_cast<size_t>(r + 1) * w,
                   dst.u() + static_cast<size_t>(r / 2) * (w / 2),
                   dst.v() + static_cast<size_t>(r / 2) * (w / 2)};
    int done = 0;
    if (k == Kernel::AVX512VNNI) done = yuv::avx512VnniPair(p, w, src.order);
    if (k == Kernel::AVX512) done = yuv::avx512Pair(p, w, src.order);
    // The AVX-512 kernels leave up to 62 columns; AVX2 takes 48 of them.
    // (AVX-512 VNNI does not imply the 256-bit AVX-VNNI encoding.)
    if (k != Kernel::Scalar && done < w)
      done += avx2Tail(p, done, w, src.order,
                       k == Kernel::AVX2VNNI || (k == Kernel::AVX512VNNI && haveAVX2VNNI()));
    if (done < w) yuv::scalarPair(p, done, w, src.order);
  }
}

std::shared_ptr<I420> rgbaToI420(const ImageView& src, std::shared_ptr<I420> previous) {
  return rgbaToI420(src, std::move(previous), converterWorkers());
}

std::shared_ptr<I420> rgbaToI420(const ImageView& src, std::shared_ptr<I420> previous,
                                 int workers) {
  const int w = src.width & ~1;
  const int h = src.height & ~1;
  std::shared_ptr<I420> pic = std::move(previous);
  if (!pic || pic->width != w || pic->height != h) pic = std::make_shared<I420>(w, h);
  if (w == 0 || h == 0) return pic;

  // A fixed array keeps the steady state free of allocation.
  Band bands[kMaxBands];
  const int count = splitBands(h, workers, bands);

  Job job{&src, pic.get(), bands, Kernel::Auto};
  pool().Run(
      count,
      [](void* ctx, int i) {
        auto* j = static_cast<Job*>(ctx);
        convertRows(*j->src, *j->dst, j->bands[i].first, j->bands[i].end, j->kernel);
      },
      &job);
  return pic;
}

}  // namespace qel
