// Soak and fault runs of the whole host in one process: the local signaling
// server, a Host on its real signaling connection, real WebRTC sessions on
// loopback, and the in-process test viewer. Prints figures; exits non-zero
// when a run does not behave.
//
//   soak_bench sessions [N]   N sessions in a row (default 200): connect,
//                             video for a second, a file each way, end;
//                             memory, descriptors and threads after the first
//                             session and after the last, and what grew
//                             (QEL_SOAK_NO_FILES=1: without the transfers)
//   soak_bench restarts [N]   the signaling server stopped and started again
//                             on its port N times (default 20): the Host must
//                             register again, with the same ID, each time
//   soak_bench stall          a viewer that stops answering in the middle of
//                             a 100 MiB transfer, in each direction
//
// The figures are for the whole process, viewer included.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/connected_viewer.h"
#include "app/testing/session_rig.h"
#include "platform/linux/webrtc/testing/test_viewer.h"
#include "server/signal_server.h"
#include "shell/util.h"
#include "tests/support/fake_session.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kPassword = "kiraz42";

struct Usage {
  long rssKiB = 0;
  long fds = 0;
  long threads = 0;
};

long count(const char* dir) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

Usage usage() {
  ::malloc_trim(0);  // freed memory handed back, so that RSS shows what is held
  Usage u;
  std::ifstream st("/proc/self/status");
  std::string key;
  while (st >> key) {
    if (key == "VmRSS:") st >> u.rssKiB;
    std::getline(st, key);
  }
  u.fds = count("/proc/self/fd");
  u.threads = count("/proc/self/task");
  return u;
}

// Usage once teardown threads (the connection reaper, the sessions' delayed
// closes) have finished: two equal readings of descriptors and threads
// half a second apart, within ten seconds.
Usage settledUsage() {
  Usage prev = usage();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    Usage u = usage();
    if (u.fds == prev.fds && u.threads == prev.threads) return u;
    prev = u;
  }
  return prev;
}

// The server's per-address and per-device connect limits are meant for
// strangers; a soak connects to one device hundreds of times a minute.
server::ServerConfig soakServer() {
  server::ServerConfig sc;
  sc.limits.connectsPerAddress = sc.limits.connectsPerDevice = 1 << 30;
  return sc;
}

// One viewer connected through the server, both channels open.
class Viewer {
 public:
  Viewer(test::SessionRig& rig, const std::string& id) : cv_(rig, id, kPassword) {
    ok_ = cv_.ok() && cv_.tv().WaitChannelOpen("file", 15s);
  }

  bool ok() const { return ok_; }
  test::TestViewer& tv() { return cv_.tv(); }

  // Sends `bytes` of file `id` to the host in 64 KiB chunks; with end.
  bool SendFile(uint32_t id, const std::string& name, size_t bytes, size_t announced, bool end) {
    if (!tv().SendText(
            "file",
            dumpJSON(json{{"t", "start"}, {"id", id}, {"name", name}, {"size", announced}})))
      return false;
    std::vector<uint8_t> chunk(4 + 65536, 'v');
    chunk[0] = uint8_t(id >> 24), chunk[1] = uint8_t(id >> 16);
    chunk[2] = uint8_t(id >> 8), chunk[3] = uint8_t(id);
    for (size_t sent = 0; sent < bytes; sent += 65536) {
      chunk.resize(4 + std::min<size_t>(65536, bytes - sent));
      if (!tv().SendBinary("file", chunk)) return false;
    }
    return !end || tv().SendText("file", dumpJSON(json{{"t", "end"}, {"id", id}}));
  }

  // Reads the file channel until the host's "end" (or "abort"); its bytes.
  std::optional<size_t> ReceiveFile(std::chrono::milliseconds timeout) {
    size_t got = 0;
    const auto until = Steady::now() + timeout;
    while (Steady::now() < until) {
      auto m = tv().NextMessage("file", 1s);
      if (!m) continue;
      if (!m->text) {
        got += m->data.size() - 4;
        continue;
      }
      auto t = str(json::parse(m->str(), nullptr, false), "t");
      if (t == "end") return got;
      if (t == "abort") return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  test::ConnectedViewer cv_;
  bool ok_ = false;
};

// The last report of one transfer, once pred holds for it (polled).
std::optional<Transfer> waitTransfer(test::FakeUI& ui, const std::string& dir, uint32_t id,
                                     const std::function<bool(const Transfer&)>& pred,
                                     std::chrono::milliseconds timeout) {
  const auto until = Steady::now() + timeout;
  while (Steady::now() < until) {
    auto all = ui.transfers();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->dir == dir && it->id == id) {
        if (pred(*it)) return *it;
        break;
      }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

size_t calls(test::FakeUI& ui, const std::string& prefix) {
  size_t n = 0;
  for (const auto& c : ui.calls())
    if (c.starts_with(prefix)) ++n;
  return n;
}

bool waitCalls(test::FakeUI& ui, const std::string& prefix, size_t n,
               std::chrono::milliseconds timeout) {
  const auto until = Steady::now() + timeout;
  while (calls(ui, prefix) < n) {
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Thread names and descriptor targets with their counts, to name a growth.
std::map<std::string, int> census() {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++out["thread " + name];
  }
  for (const auto& f : fs::directory_iterator("/proc/self/fd", ec)) {
    std::string target = fs::read_symlink(f.path(), ec).string();
    if (auto b = target.find('['); b != std::string::npos) target = target.substr(0, b);
    ++out["fd " + target];
  }
  return out;
}

void printGrowth(const std::map<std::string, int>& before,
                 const std::map<std::string, int>& after) {
  for (const auto& [what, n] : after) {
    auto it = before.find(what);
    const int was = it == before.end() ? 0 : it->second;
    if (n != was) std::printf("  %+d %s\n", n - was, what.c_str());
  }
}

void print(const char* when, const Usage& u) {
  std::printf("%-22s rss %7ld KiB  fds %4ld  threads %4ld\n", when, u.rssKiB, u.fds, u.threads);
}

int runSessions(int n) {
  test::TempDir incoming, outgoing;
  SessionDeps sd;
  sd.incomingDir = [&] { return incoming.path(); };
  test::SessionRig rig(320, 240, kPassword, sd, soakServer());
  if (!rig.ok()) return std::fprintf(stderr, "server: %s\n", rig.error().c_str()), 1;
  const std::string id = rig.WaitRegistered();
  if (id.empty()) return std::fprintf(stderr, "not registered\n"), 1;
  const std::string out = outgoing.file("giden.bin");
  std::ofstream(out, std::ios::binary) << std::string(256 << 10, 'h');

  Usage first{};
  std::map<std::string, int> firstCensus;
  const auto t0 = Steady::now();
  for (int i = 1; i <= n; ++i) {
    {
      Viewer v(rig, id);
      if (!v.ok()) return std::fprintf(stderr, "session %d: no connection\n", i), 1;
      if (v.tv().WaitVideo(5, 15s).size() < 5)
        return std::fprintf(stderr, "session %d: no video\n", i), 1;
      (void)v.tv().WaitVideo(100000, 1s);  // a second of video
      if (!std::getenv("QEL_SOAK_NO_FILES")) {
        if (!v.SendFile(7, "gelen.bin", 256 << 10, 256 << 10, true) ||
            !rig.ui.WaitFor("Transfer in 7 done", 10s))
          return std::fprintf(stderr, "session %d: incoming file\n", i), 1;
        auto s = rig.host().currentSession();
        if (!s) return std::fprintf(stderr, "session %d: no session\n", i), 1;
        std::thread sender([&] { s->fx().Send(out); });
        auto got = v.ReceiveFile(10s);
        sender.join();
        if (got != size_t{256 << 10})
          return std::fprintf(stderr, "session %d: outgoing file\n", i), 1;
        s.reset();
      }
      rig.host().Disconnect();
      if (!waitCalls(rig.ui, "SessionEnded", 1, 10s))
        return std::fprintf(stderr, "session %d: did not end\n", i), 1;
    }
    for (const auto& e : fs::directory_iterator(incoming.path())) fs::remove(e.path());
    rig.ui.Clear();  // the fake window's log would grow with every session
    if (i == 1) {
      first = settledUsage();
      firstCensus = census();
      print("after session 1", first);
    } else if (i % 50 == 0 && i < n) {
      const Usage u = usage();
      std::printf("after session %-8d rss %7ld KiB  fds %4ld  threads %4ld\n", i, u.rssKiB, u.fds,
                  u.threads);
    }
  }
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  const Usage last = settledUsage();
  std::printf("after session %-8d rss %7ld KiB  fds %4ld  threads %4ld\n", n, last.rssKiB, last.fds,
              last.threads);
  std::printf(
      "growth: rss %+ld KiB (%+.1f KiB per session), fds %+ld, threads %+ld; %.1f s per "
      "session\n",
      last.rssKiB - first.rssKiB, double(last.rssKiB - first.rssKiB) / (n - 1),
      last.fds - first.fds, last.threads - first.threads, secs / n);
  printGrowth(firstCensus, census());
  // The thread of the session before last may still be there: the factory
  // joins a session's thread at the next session once its delayed close has
  // run, so one ended session's thread can wait for the one after.
  return last.fds == first.fds && last.threads - first.threads <= 1 ? 0 : 1;
}

int runRestarts(int n) {
  auto server = SignalServer::Start(0);
  if (!server) return std::fprintf(stderr, "server: %s\n", server.error().message().c_str()), 1;
  const uint16_t port = (*server)->port();
  const std::string url = (*server)->url();
  test::ScopedEnv env("QEL_SERVER", url.c_str());
  test::FakeUI ui;
  HostDeps deps;
  deps.sessions = std::make_shared<test::FakeSessionFactory>();
  deps.input = std::make_shared<test::FakeInput>();
  deps.updater = std::make_shared<test::FakeUpdater>();
  deps.firstPassword = [] { return std::string(kPassword); };
  auto host = std::make_unique<Host>(
      Settings{"", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}, ui,
      std::move(deps));
  host->Start();
  if (!waitCalls(ui, "SetStatus ok Hazır", 1, 10s)) return std::fprintf(stderr, "no ID\n"), 1;
  const std::string id = host->id();
  int bad = 0;
  double worst = 0, total = 0;
  for (int i = 1; i <= n; ++i) {
    server->reset();  // every connection closes, the port is free
    const auto stopped = Steady::now();
    for (int tries = 0; tries < 50; ++tries) {
      server = SignalServer::Start(port);
      if (server) break;
      std::this_thread::sleep_for(100ms);  // the port is still being released
    }
    if (!server) return std::fprintf(stderr, "restart %d: port %u taken\n", i, port), 1;
    // Registered again: a new ready status after the loss.
    const bool back = waitCalls(ui, "SetStatus ok Hazır", static_cast<size_t>(i + 1), 60s);
    const double secs = std::chrono::duration<double>(Steady::now() - stopped).count();
    worst = std::max(worst, secs);
    total += secs;
    const bool same = host->id() == id;
    if (!back || !same) ++bad;
    std::printf("restart %2d: registered again after %.2f s%s%s\n", i, secs, back ? "" : " (never)",
                same ? "" : " with another ID");
  }
  std::printf("restarts: %d, mean %.2f s, worst %.2f s, failures %d (ID %s)\n", n, total / n, worst,
              bad, id.c_str());
  host.reset();
  return bad == 0 ? 0 : 1;
}

bool noPartIn(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".part")) return false;
  return true;
}

int runStall() {
  test::TempDir incoming, outgoing;
  SessionDeps sd;
  sd.incomingDir = [&] { return incoming.path(); };
  sd.grace = 3s;  // the product waits 15 s; the rule is the same
  test::SessionRig rig(320, 240, kPassword, sd, soakServer());
  if (!rig.ok()) return std::fprintf(stderr, "server: %s\n", rig.error().c_str()), 1;
  const std::string id = rig.WaitRegistered();
  if (id.empty()) return std::fprintf(stderr, "not registered\n"), 1;
  int failures = 0;

  // Incoming: the viewer announces 100 MiB, sends 8, then falls silent.
  {
    Viewer v(rig, id);
    if (!v.ok()) return std::fprintf(stderr, "no connection\n"), 1;
    const auto t0 = Steady::now();
    v.SendFile(3, "yuz.bin", 8 << 20, 100 << 20, false);
    auto part = waitTransfer(
        rig.ui, "in", 3, [](const Transfer& t) { return t.done >= 1 << 20; }, 30s);
    v.tv().SetSilent(true);
    const bool ended = waitCalls(rig.ui, "SessionEnded", 1, 60s);
    auto last = waitTransfer(
        rig.ui, "in", 3, [](const Transfer& t) { return t.state != "active"; }, 5s);
    const bool clean = noPartIn(incoming.path());
    const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf(
        "incoming stall: %s MiB received, session ended %s, transfer %s (%s), .part %s, "
        "%.1f s\n",
        part ? std::to_string(part->done >> 20).c_str() : "?", ended ? "yes" : "NO",
        last ? last->state.c_str() : "?", last ? last->error.c_str() : "", clean ? "gone" : "LEFT",
        secs);
    if (!ended || !last || last->state != "error" || !clean) ++failures;
  }
  if (!waitCalls(rig.ui, "SetStatus ok Hazır", 2, 30s)) ++failures;

  // Outgoing: a 100 MiB file; the viewer reads a little, then falls silent.
  {
    const std::string path = outgoing.file("yuz-giden.bin");
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::ftruncate(fd, 100 << 20) != 0) return 1;
      ::close(fd);
    }
    struct stat before {};
    ::stat(path.c_str(), &before);
    Viewer v(rig, id);
    if (!v.ok()) return std::fprintf(stderr, "no connection\n"), 1;
    auto s = rig.host().currentSession();
    const auto t0 = Steady::now();
    std::thread sender([&] { s->fx().Send(path); });
    for (int i = 0; i < 32; ++i) (void)v.tv().NextMessage("file", 2s);
    v.tv().SetSilent(true);
    const bool ended = waitCalls(rig.ui, "SessionEnded", 2, 90s);
    sender.join();  // Send returns once the transfer failed
    s.reset();
    auto last = waitTransfer(
        rig.ui, "out", 1, [](const Transfer& t) { return t.state != "active"; }, 5s);
    struct stat after {};
    ::stat(path.c_str(), &after);
    const bool untouched = after.st_size == before.st_size &&
                           after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                           after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf(
        "outgoing stall: %s MiB sent, session ended %s, transfer %s (%s), source %s, "
        "%.1f s\n",
        last ? std::to_string(last->done >> 20).c_str() : "?", ended ? "yes" : "NO",
        last ? last->state.c_str() : "?", last ? last->error.c_str() : "",
        untouched ? "untouched" : "CHANGED", secs);
    if (!ended || !last || last->state != "error" || !untouched) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "sessions";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "sessions") return qel::runSessions(n > 1 ? n : 200);
  if (mode == "restarts") return qel::runRestarts(n > 0 ? n : 20);
  if (mode == "stall") return qel::runStall();
  std::fprintf(stderr, "usage: %s sessions [N] | restarts [N] | stall\n", argv[0]);
  return 2;
}
