#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace qel {

// Persistent workers for the converter's bands. Starting a thread per band
// and frame costs tens of microseconds each, as much as converting a small
// picture; at 1080p, paced like the pipeline, both forms measure the same.
// One job at a time; a caller that finds the pool busy runs its bands itself.
class BandPool {
 public:
  using Fn = void (*)(void* ctx, int band);

  // The process's pool with `workers` threads beside the caller's.
  explicit BandPool(int workers);
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  // Runs fn(ctx, i) for every i in [0, bands) on the workers and the calling
  // thread; returns when all have ended (a counter of outstanding bands).
  void Run(int bands, Fn fn, void* ctx);

 private:
  void work(const std::stop_token& st);  // worker threads
  bool runOne();                         // claims and runs one band; false when none left

  std::mutex submit_;  // one job at a time

  std::mutex mu_;  // guards the job fields below
  std::condition_variable_any wake_;
  std::condition_variable done_;
  Fn fn_ = nullptr;
  void* ctx_ = nullptr;
  int bands_ = 0;
  int next_ = 0;
  int outstanding_ = 0;

  std::vector<std::jthread> threads_;  // last: started after the fields exist
};

}  // namespace qel
