// The signaling server's device table as it grows: what registering a new
// device costs the server's event thread at 1 000 devices and at 1 000 000,
// and what the writer then needs to get the batch on disk.
//
//   device_table_bench [--max=1000000] [--dir=/var/tmp]
//
// At each size a table bounded to that size is filled, then 5 batches of
// 1 000 more new devices are timed (the median batch is printed), each
// followed by a flush that waits for the writer; every one of them makes the
// table forget its least recently seen device, so the size stays put.
// Reference in the same run: what a whole rewrite of the table, as a JSON
// file with fsync, costs at the smaller sizes (what every new device used to
// cost the event loop).

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/id_store.h"
#include "shell/util.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU time of the calling thread: what the event loop itself spends, apart
// from what other processes on a busy machine take from it.
double threadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t max = 1000000;
  std::string base = "/var/tmp";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--max=", 6) == 0) max = std::strtoul(argv[i] + 6, nullptr, 10);
    if (std::strncmp(argv[i], "--dir=", 6) == 0) base = argv[i] + 6;
  }
  std::string tmpl = base + "/qel-devices-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;

  std::vector<size_t> sizes;
  for (size_t n = 1000; n <= max; n *= 10) sizes.push_back(n);
  constexpr int kBatch = 1000, kBatches = 5;

  std::printf(
      "a new device registered into a full table (the least recently seen one goes), %d per "
      "batch, median of %d; the event thread's CPU time, its wall time, and the writer's wall "
      "time to get the batch on disk:\n",
      kBatch, kBatches);
  double first = 0;
  uint64_t next = 0;
  for (size_t size : sizes) {
    const std::string sub = dir + "/" + std::to_string(size);
    auto store = qel::server::IdStore::Open(sub, size);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message().c_str());
      return 1;
    }
    int64_t now = 1;
    auto secret = [&] { return "device-" + std::to_string(next++); };
    const auto fill0 = Clock::now();
    while (store->Size() < size) (void)store->Assign(secret(), "", now++);
    store->Flush();
    const double fill = seconds(fill0);
    std::vector<double> cpu, wall, writer;
    for (int b = 0; b < kBatches; ++b) {
      const double c0 = threadCpu();
      const auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) (void)store->Assign(secret(), "", now++);
      wall.push_back(seconds(t0) / kBatch);
      cpu.push_back((threadCpu() - c0) / kBatch);
      const auto f0 = Clock::now();
      store->Flush();
      writer.push_back(seconds(f0) / kBatch);
    }
    for (auto* v : {&cpu, &wall, &writer}) std::sort(v->begin(), v->end());
    const double c = cpu[kBatches / 2];
    if (first == 0) first = c;
    std::error_code ec;
    std::printf(
        "  %8zu devices: CPU %6.2f us per registration (ratio %.2f to %zu devices), wall %6.2f "
        "us, writer %6.2f us; filling took %.1f s, log %.1f MiB, process %ld MiB\n",
        store->Size(), c * 1e6, c / first, sizes.front(), wall[kBatches / 2] * 1e6,
        writer[kBatches / 2] * 1e6, fill,
        std::filesystem::file_size(sub + "/devices.log", ec) / 1048576.0, rssKiB() / 1024);
  }

  // Reference: one whole rewrite of the table as the older server made it.
  std::printf(
      "reference, the whole table written out and rewritten with fsync (the older server, for "
      "every new device):\n");
  for (size_t size : sizes) {
    if (size > 100000) break;
    qel::json devices = qel::json::object();
    for (size_t i = 0; i < size; ++i)
      devices[qel::hmacSha256Hex("k", std::to_string(i))] = {{"id", "123456789"}, {"seen", 1}};
    const auto t0 = Clock::now();
    constexpr int kRewrites = 5;
    for (int i = 0; i < kRewrites; ++i)
      (void)qel::server::WriteFileAtomically(dir + "/devices.json",
                                             qel::dumpJSON(qel::json{{"devices", devices}}) + "\n");
    std::printf("  %8zu devices: %8.0f us per rewrite\n", size, seconds(t0) / kRewrites * 1e6);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
