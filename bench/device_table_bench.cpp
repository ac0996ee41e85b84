// The signaling server's device table as it grows: what registering a new
// device costs the server's event thread at 1 000 devices and at 1 000 000,
// and what the writer then needs to get the batch on disk.
//
//   device_table_bench [--max=1000000] [--dir=/var/tmp]
//
// At each size the table is filled with new devices, then 5 batches of 1 000
// more are timed (the median batch is printed), each followed by a flush
// that waits for the writer. The largest size is the table's bound, so its
// registrations also forget the least recently seen device. Reference in the
// same run: what a whole rewrite of the table, as a JSON file with fsync,
// costs at the smaller sizes (what every new device used to cost).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "server/id_store.h"
#include "shell/util.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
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

  {
    auto store = qel::server::IdStore::Open(dir, max);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message().c_str());
      return 1;
    }
    int64_t now = 1;
    uint64_t next = 0;
    auto secret = [&] { return "device-" + std::to_string(next++); };
    std::printf("new-device registration on the event thread, %d per batch, median of %d:\n",
                kBatch, kBatches);
    double first = 0;
    for (size_t size : sizes) {
      const auto fill0 = Clock::now();
      while (store->Size() < size) (void)store->Assign(secret(), "", now++);
      store->Flush();
      const double fill = seconds(fill0);
      std::vector<double> perReg, perFlush;
      for (int b = 0; b < kBatches; ++b) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) (void)store->Assign(secret(), "", now++);
        perReg.push_back(seconds(t0) / kBatch);
        const auto f0 = Clock::now();
        store->Flush();
        perFlush.push_back(seconds(f0) / kBatch);
      }
      std::sort(perReg.begin(), perReg.end());
      std::sort(perFlush.begin(), perFlush.end());
      const double reg = perReg[kBatches / 2], flush = perFlush[kBatches / 2];
      if (first == 0) first = reg;
      std::printf(
          "  %8zu devices: %6.2f us per registration (ratio %.2f to %zu), writer %6.2f us per "
          "device after it; filling took %.1f s\n",
          store->Size(), reg * 1e6, reg / first, sizes.front(), flush * 1e6, fill);
    }
  }
  std::error_code ec;
  std::printf("  log on disk at the end: %.1f MiB\n",
              std::filesystem::file_size(dir + "/devices.log", ec) / 1048576.0);

  // Reference: one whole rewrite of the table as the older server made it.
  std::printf("reference, the whole table rewritten with fsync (the older server, per device):\n");
  for (size_t size : sizes) {
    if (size > 100000) break;
    qel::json devices = qel::json::object();
    for (size_t i = 0; i < size; ++i)
      devices[qel::hmacSha256Hex("k", std::to_string(i))] = {{"id", "123456789"}, {"seen", 1}};
    const std::string text = qel::dumpJSON(qel::json{{"devices", devices}}) + "\n";
    const auto t0 = Clock::now();
    constexpr int kRewrites = 5;
    for (int i = 0; i < kRewrites; ++i)
      (void)qel::server::WriteFileAtomically(dir + "/devices.json", text);
    std::printf("  %8zu devices: %8.0f us per rewrite\n", size, seconds(t0) / kRewrites * 1e6);
  }
  std::filesystem::remove_all(dir, ec);
  return 0;
}
