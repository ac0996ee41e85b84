/*
 * Spreads one job's numbered bands over the calling thread and the workers. Run publishes the job
 * under mu_ and wakes the workers; both sides then claim bands through runOne until next_ reaches
 * bands_, and Run waits for the outstanding count to hit zero.
 */
#include "video/band_pool.h"

#include <string>
#include <system_error>

#include "shell/task.h"

namespace qel {

BandPool::BandPool(int workers) {
  // Without threads (the system refused more) the caller converts alone.
  try {
    for (int i = 0; i < workers; ++i)
      threads_.emplace_back([this, i](const std::stop_token& st) {
        NameThisThread("qel-band-" + std::to_string(i));
        work(st);
      });
  } catch (const std::system_error&) {
  }
}

BandPool::~BandPool() {
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

bool BandPool::runOne() {
  Fn fn;
  void* ctx;
  int band;
  {
    std::lock_guard lock(mu_);
    if (next_ >= bands_) return false;
    band = next_++;
    fn = fn_;
    ctx = ctx_;
  }
  // Called without mu_ held, otherwise the bands would run one after another.
  fn(ctx, band);
  std::lock_guard lock(mu_);
  if (--outstanding_ == 0) done_.notify_all();
  return true;
}

void BandPool::work(const std::stop_token& st) {
  while (!st.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, st, [this] { return next_ < bands_; })) return;
    }
    while (runOne()) {
    }
  }
}

void BandPool::Run(int bands, Fn fn, void* ctx) {
  if (bands <= 0) return;
  std::unique_lock busy(submit_, std::try_to_lock);
  if (!busy.owns_lock() || threads_.empty() || bands == 1) {
    for (int i = 0; i < bands; ++i) fn(ctx, i);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fn_ = fn;
    ctx_ = ctx;
    bands_ = bands;
    next_ = 0;
    outstanding_ = bands;
  }
  wake_.notify_all();
  while (runOne()) {
  }
  std::unique_lock lock(mu_);
  // Claimed is not finished: with 4 bands next_ may be 4 while outstanding_ is still 2, and ctx
  // must live until both end.
  done_.wait(lock, [this] { return outstanding_ == 0; });
  bands_ = 0;
  next_ = 0;
}

}  // namespace qel
