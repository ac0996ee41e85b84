// Hosts reconnecting to a restarted signaling server.
//
//   reconnect_bench [--hosts=10000] [--sources=400] [--processes=8] [--echo-only]
//
// Each host is a WebSocket client in this process that behaves as the host
// program's connection loop does: "hello-host" with its stored ID and secret
// on every opening, {"t":"ping"} every 25 s, after a lost connection a 1 s
// wait and a new attempt, after a failed attempt the host's own reconnect
// delays (signaling's reconnectDelay). The hosts connect from `sources`
// loopback addresses (127.0.1.1, 127.0.1.2, ...), so the server runs with
// its deployed per-address limits.
//
// 1. One server process with a data folder. Every host starts at once and
//    registers; memory per idle registered host, against the same
//    connections held by a bare WebSocket echo server. The server is then
//    killed (SIGKILL) and started again at once on the same port: the time
//    from the restart until every host is registered again (percentiles of
//    each host's own time), and how many hosts got another ID.
// 2. The same with two server processes on one Redis, half the hosts on
//    each, both killed and started again.

#include <glib.h>
#include <libsoup/soup.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/ws_bench_support.h"
#include "shell/util.h"
#include "signaling/signal.h"

namespace {

using qel::bench::Child;
using qel::bench::spawn;

constexpr guint kPingSeconds = 25;
constexpr int kDeadlineMs = 600000;

struct Fleet;

struct Host {
  Fleet* fleet = nullptr;
  int index = 0;
  SoupSession* session = nullptr;
  std::string url;
  std::string secret;
  std::string id;
  SoupWebsocketConnection* ws = nullptr;
  int failures = 0;  // within the current series, as the host counts them
  bool registered = false;
  gint64 registeredAt = 0;
  guint ping = 0;
  guint wait = 0;
};

struct Fleet {
  bool bare = false;  // against the echo server: an open connection counts
  std::vector<SoupSession*> sessions;
  std::vector<std::unique_ptr<Host>> hosts;
  GCancellable* cancel = g_cancellable_new();
  int registered = 0;
  int connecting = 0;
  long failedAttempts = 0;
  bool stopping = false;
};

void connectHost(Host* h);

// A worker's report to the bench, one line on its standard output.
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::putchar('\n');
}

void later(Host* h, guint ms) {
  h->wait = g_timeout_add(
      ms,
      [](gpointer p) -> gboolean {
        auto* h = static_cast<Host*>(p);
        h->wait = 0;
        connectHost(h);
        return G_SOURCE_REMOVE;
      },
      h);
}

void onMessage(SoupWebsocketConnection*, gint, GBytes* b, gpointer p) {
  auto* h = static_cast<Host*>(p);
  gsize n = 0;
  const auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
  auto m = qel::parseJSON(std::string(d, n));
  if (m && qel::str(*m, "t") == "error") report("E %s", qel::str(*m, "code").c_str());
  if (!m || qel::str(*m, "t") != "registered") return;
  const std::string id = qel::str(*m, "id");
  if (!h->id.empty() && id != h->id) report("I");
  h->id = id;
  if (!h->registered) {
    h->registered = true;
    h->registeredAt = g_get_monotonic_time();
    ++h->fleet->registered;
    report("R %d %" G_GINT64_FORMAT, h->index, h->registeredAt);
  }
}

void dropConnection(Host* h) {
  if (h->ping) g_source_remove(h->ping);
  h->ping = 0;
  if (h->ws) {
    g_signal_handlers_disconnect_by_data(h->ws, h);
    g_object_unref(h->ws);
    h->ws = nullptr;
  }
  if (h->registered) {
    --h->fleet->registered;
    if (!h->fleet->stopping) report("U %d", h->index);
  }
  h->registered = false;
}

void onClosed(SoupWebsocketConnection*, gpointer p) {
  auto* h = static_cast<Host*>(p);
  dropConnection(h);
  if (!h->fleet->stopping) later(h, 1000);  // a lost connection: 1 s, then at once
}

void onConnected(GObject* src, GAsyncResult* res, gpointer p) {
  auto* h = static_cast<Host*>(p);
  --h->fleet->connecting;
  GError* error = nullptr;
  h->ws = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, &error);
  if (error && g_getenv("QEL_BENCH_DEBUG")) std::fprintf(stderr, "connect: %s\n", error->message);
  g_clear_error(&error);
  if (h->fleet->stopping) {
    if (h->ws) g_object_unref(h->ws);
    h->ws = nullptr;
    return;
  }
  if (!h->ws) {
    ++h->fleet->failedAttempts;
    report("F");
    later(h, static_cast<guint>(qel::reconnectDelay(h->failures++).count()));
    return;
  }
  h->failures = 0;
  soup_websocket_connection_set_max_incoming_payload_size(h->ws, 0);
  soup_websocket_connection_set_keepalive_interval(h->ws, 0);
  g_signal_connect(h->ws, "message", G_CALLBACK(onMessage), h);
  g_signal_connect(h->ws, "closed", G_CALLBACK(onClosed), h);
  if (h->fleet->bare) {
    h->registered = true;
    h->registeredAt = g_get_monotonic_time();
    ++h->fleet->registered;
    report("R %d %" G_GINT64_FORMAT, h->index, h->registeredAt);
  } else {
    const qel::json hello = {
        {"t", "hello-host"}, {"deviceId", h->id},    {"deviceSecret", h->secret}, {"name", "bench"},
        {"os", "macOS"},     {"platform", "darwin"}, {"version", "1.5.9-lite"}};
    soup_websocket_connection_send_text(h->ws, qel::dumpJSON(hello).c_str());
  }
  // The pings also keep the client's own I/O time-out from closing an idle
  // connection (the echo server echoes them).
  h->ping = g_timeout_add_seconds(
      kPingSeconds,
      [](gpointer p) -> gboolean {
        auto* h = static_cast<Host*>(p);
        soup_websocket_connection_send_text(h->ws, R"({"t":"ping"})");
        return G_SOURCE_CONTINUE;
      },
      h);
}

void connectHost(Host* h) {
  SoupMessage* msg = soup_message_new(SOUP_METHOD_GET, h->url.c_str());
  ++h->fleet->connecting;
  soup_session_websocket_connect_async(h->session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT,
                                       h->fleet->cancel, onConnected, h);
  g_object_unref(msg);
}

// Hosts spread over `sources` loopback addresses and over the servers' URLs.
std::unique_ptr<Fleet> makeFleet(const std::vector<std::string>& urls, int first, int count,
                                 int sources, bool bare) {
  auto f = std::make_unique<Fleet>();
  f->bare = bare;
  for (int s = 0; s < sources; ++s) {
    const std::string a =
        "127.0." + std::to_string(1 + s / 250) + "." + std::to_string(1 + s % 250);
    GInetAddress* ia = g_inet_address_new_from_string(a.c_str());
    GSocketAddress* local = g_inet_socket_address_new(ia, 0);
    f->sessions.push_back(soup_session_new_with_options("max-conns", 100000, "max-conns-per-host",
                                                        100000, "timeout", 45, "local-address",
                                                        local, nullptr));
    g_object_unref(local);
    g_object_unref(ia);
  }
  for (int i = first; i < first + count; ++i) {
    auto h = std::make_unique<Host>();
    h->fleet = f.get();
    h->index = i;
    h->session = f->sessions[static_cast<size_t>(i % sources)];
    h->url = urls[static_cast<size_t>(i) % urls.size()];
    h->secret = qel::hmacSha256Hex("reconnect-bench", std::to_string(i));
    f->hosts.push_back(std::move(h));
  }
  return f;
}

struct Server {
  Child child;
  std::vector<std::string> args;  // without the port
  std::string portFile;
};

bool startServer(Server& s, const std::string& port) {
  ::unlink(s.portFile.c_str());
  auto args = s.args;
  args.push_back("--port=" + port);
  args.push_back("--port-file=" + s.portFile);
  return spawn(s.child, args, s.portFile);
}

long rss(std::vector<std::unique_ptr<Server>>& servers) {
  long sum = 0;
  for (auto& s : servers) sum += s->child.rssKiB();
  return sum;
}

// Worker: one slice of the hosts, on this process's main loop, until the
// bench ends it (SIGTERM). Many processes keep each event loop's share of
// connections small, so that the figures are the server's, not the clients'.
int worker(const std::vector<std::string>& urls, int first, int count, int sources, bool bare) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto fleet = makeFleet(urls, first, count, sources, bare);
  for (auto& h : fleet->hosts) connectHost(h.get());
  for (;;) g_main_context_iteration(nullptr, TRUE);
}

// The bench's view of every host, from the workers' reports.
struct Crowd {
  struct Worker {
    pid_t pid = 0;
    int fd = -1;
    std::string buf;
  };
  std::vector<Worker> workers;
  std::vector<gint64> at;
  std::vector<char> registered;
  int count = 0;
  long failed = 0;
  long idsChanged = 0;
  std::map<std::string, long> errors;

  Crowd(const std::vector<std::string>& urls, int hosts, int sources, int processes, bool bare)
      : at(static_cast<size_t>(hosts)), registered(static_cast<size_t>(hosts)) {
    const int per = (hosts + processes - 1) / processes;
    for (int first = 0; first < hosts; first += per) {
      std::vector<std::string> args = {"/proc/self/exe", "--worker",
                                       "--first=" + std::to_string(first),
                                       "--count=" + std::to_string(std::min(per, hosts - first)),
                                       "--sources=" + std::to_string(sources)};
      if (bare) args.push_back("--bare");
      for (const auto& u : urls) args.push_back("--url=" + u);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) std::exit(1);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, p[1], 1);
      Worker w;
      if (::posix_spawn(&w.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::exit(1);
      posix_spawn_file_actions_destroy(&fa);
      ::close(p[1]);
      w.fd = p[0];
      workers.push_back(std::move(w));
    }
  }
  ~Crowd() {
    for (auto& w : workers) {
      ::kill(w.pid, SIGTERM);
      ::waitpid(w.pid, nullptr, 0);
      ::close(w.fd);
    }
  }

  void line(const std::string& l) {
    int i = 0;
    long long t = 0;
    char code[64];
    if (std::sscanf(l.c_str(), "R %d %lld", &i, &t) == 2 && i >= 0 && size_t(i) < at.size()) {
      if (!registered[size_t(i)]) ++count;
      registered[size_t(i)] = 1;
      at[size_t(i)] = t;
    } else if (std::sscanf(l.c_str(), "U %d", &i) == 1 && i >= 0 && size_t(i) < at.size()) {
      if (registered[size_t(i)]) --count;
      registered[size_t(i)] = 0;
    } else if (l == "F") {
      ++failed;
    } else if (l == "I") {
      ++idsChanged;
    } else if (std::sscanf(l.c_str(), "E %63s", code) == 1) {
      ++errors[code];
    }
  }

  // Reads what the workers reported within timeoutMs.
  void pump(int timeoutMs) {
    std::vector<pollfd> fds;
    for (auto& w : workers) fds.push_back({w.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
      char chunk[65536];
      const ssize_t n = ::read(workers[k].fd, chunk, sizeof chunk);
      if (n <= 0) continue;
      std::string& b = workers[k].buf;
      b.append(chunk, size_t(n));
      size_t nl;
      while ((nl = b.find('\n')) != std::string::npos) {
        line(b.substr(0, nl));
        b.erase(0, nl + 1);
      }
    }
  }

  bool waitUntil(const std::function<bool()>& done, int timeoutMs = kDeadlineMs) {
    const gint64 end = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
    gint64 nextNote = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done()) {
      const gint64 now = g_get_monotonic_time();
      if (now >= end) return false;
      if (g_getenv("QEL_BENCH_DEBUG") && now >= nextNote) {
        std::fprintf(stderr, "registered %d, failed attempts %ld\n", count, failed);
        nextNote = now + 10 * G_USEC_PER_SEC;
      }
      pump(100);
    }
    return true;
  }

  // Each host's time from t0 to its registration: "p50 .. max".
  std::string percentiles(gint64 t0) const {
    std::vector<gint64> d;
    for (size_t i = 0; i < at.size(); ++i)
      if (registered[i]) d.push_back(at[i] - t0);
    if (d.empty()) return "none registered";
    std::sort(d.begin(), d.end());
    auto s = [&](double q) { return d[std::min(d.size() - 1, size_t(q * d.size()))] / 1e6; };
    char buf[160];
    std::snprintf(buf, sizeof buf, "p50 %.1f s, p90 %.1f s, p99 %.1f s, max %.1f s", s(0.5), s(0.9),
                  s(0.99), d.back() / 1e6);
    return buf;
  }

  std::string takeErrors() {
    std::string out;
    for (const auto& [code, n] : errors) out += "; " + std::to_string(n) + " \"" + code + "\"";
    errors.clear();
    return out;
  }
};

// Starts the servers, registers every host, restarts the servers; prints
// the figures. Returns the memory per idle registered host in KiB.
double run(const char* title, std::vector<std::unique_ptr<Server>>& servers, int hosts, int sources,
           int processes) {
  std::vector<std::string> urls;
  for (auto& s : servers) {
    if (!startServer(*s, "0")) {
      std::fprintf(stderr, "could not start the server\n");
      std::exit(1);
    }
    urls.push_back(s->child.url);
  }
  g_usleep(500000);  // let it settle before its memory is read
  const long before = rss(servers);
  std::printf("%s, %d hosts from %d loopback addresses (%d client processes):\n", title, hosts,
              sources, processes);
  const gint64 start = g_get_monotonic_time();
  Crowd crowd(urls, hosts, sources, processes, false);
  const bool all = crowd.waitUntil([&] { return crowd.count == hosts; });
  std::printf("  first start, every host at once: %s%d registered; %s; %ld failed attempts%s\n",
              all ? "all " : "NOT all: ", crowd.count, crowd.percentiles(start).c_str(),
              crowd.failed, crowd.takeErrors().c_str());
  // Idle for a ping round, so that what a registered host costs has settled.
  crowd.waitUntil([] { return false; }, (kPingSeconds + 2) * 1000);
  const double perHost = double(rss(servers) - before) / std::max(1, crowd.count);

  crowd.failed = 0;
  for (auto& s : servers) s->child.End(SIGKILL);
  const gint64 restart = g_get_monotonic_time();
  for (auto& s : servers) {
    const std::string port = s->child.port;
    if (!startServer(*s, port)) {
      std::fprintf(stderr, "could not start the server again\n");
      std::exit(1);
    }
  }
  const double upMs = double(g_get_monotonic_time() - restart) / 1000;
  // Every host sees its connection end, then comes back.
  crowd.waitUntil([&] {
    for (size_t i = 0; i < crowd.at.size(); ++i)
      if (crowd.registered[i] && crowd.at[i] < restart) return false;
    return true;
  });
  const bool again = crowd.waitUntil([&] { return crowd.count == hosts; });
  std::printf(
      "  killed and started again (listening after %.0f ms): %s%d registered; from the "
      "restart: %s; %ld failed attempts; %ld hosts given another ID%s\n",
      upMs, again ? "all " : "NOT all: ", crowd.count, crowd.percentiles(restart).c_str(),
      crowd.failed, crowd.idsChanged, crowd.takeErrors().c_str());
  for (auto& s : servers) s->child.End(SIGTERM);
  return perHost;
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = 10000, sources = 400, processes = 8, first = 0, count = 0;
  bool isWorker = false, bare = false, echoOnly = false;
  std::vector<std::string> urls;
  std::string echoPortFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) { return a.substr(std::strlen(name)); };
    if (a.rfind("--hosts=", 0) == 0) hosts = std::stoi(value("--hosts="));
    if (a.rfind("--sources=", 0) == 0) sources = std::stoi(value("--sources="));
    if (a.rfind("--processes=", 0) == 0) processes = std::stoi(value("--processes="));
    if (a.rfind("--first=", 0) == 0) first = std::stoi(value("--first="));
    if (a.rfind("--count=", 0) == 0) count = std::stoi(value("--count="));
    if (a.rfind("--url=", 0) == 0) urls.push_back(value("--url="));
    if (a.rfind("--echo-server=", 0) == 0) echoPortFile = value("--echo-server=");
    if (a == "--worker") isWorker = true;
    if (a == "--bare") bare = true;
    if (a == "--echo-only") echoOnly = true;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Every host is a descriptor in a worker, and one in a server.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  if (!echoPortFile.empty()) return qel::bench::echoServer(echoPortFile);
  if (isWorker) return worker(urls, first, count, sources, bare);
  if (rlim_t(hosts) + 200 > nofile.rlim_cur) {
    std::fprintf(stderr, "%d hosts need more descriptors than %lu\n", hosts,
                 static_cast<unsigned long>(nofile.rlim_cur));
    return 1;
  }

  char tmpl[] = "/tmp/qel-reconnect-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  // 1. One server with its device table on disk.
  std::vector<std::unique_ptr<Server>> one;
  one.push_back(std::make_unique<Server>());
  one[0]->args = {QEL_SIGNAL_SERVER_BIN, "--data-dir=" + dir + "/data"};
  one[0]->portFile = dir + "/port";
  const double perHost = echoOnly ? 0 : run("one server", one, hosts, sources, processes);

  // The reference: the same connections held by a bare echo server.
  {
    Child echo;
    if (!spawn(echo, {"/proc/self/exe", "--echo-server=" + dir + "/echo"}, dir + "/echo")) {
      std::fprintf(stderr, "could not start the echo server\n");
      return 1;
    }
    g_usleep(500000);
    const long before = echo.rssKiB();
    Crowd crowd({echo.url}, hosts, sources, processes, true);
    crowd.waitUntil([&] { return crowd.count == hosts; });
    crowd.waitUntil([] { return false; }, 2000);
    const double perEcho = double(echo.rssKiB() - before) / std::max(1, crowd.count);
    if (echoOnly) {
      std::printf("bare echo server: %.1f KiB per idle connection (%d)\n", perEcho, crowd.count);
      return 0;
    }
    std::printf(
        "  memory: %.1f KiB per idle registered host; reference, bare echo server: %.1f KiB per "
        "connection (%d); ratio %.2f\n",
        perHost, perEcho, crowd.count, perEcho > 0 ? perHost / perEcho : 0.0);
  }

  // 2. Two servers on one Redis.
  Child redis;
  const std::string sock = dir + "/redis.sock";
  {
    std::vector<std::string> args = {"/usr/bin/redis-server",
                                     "--port",
                                     "0",
                                     "--unixsocket",
                                     sock,
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir,
                                     "--loglevel",
                                     "warning"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&redis.pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "could not start redis-server\n");
      return 1;
    }
    for (int i = 0; i < 1000 && !g_file_test(sock.c_str(), G_FILE_TEST_EXISTS); ++i)
      g_usleep(10000);
  }
  std::vector<std::unique_ptr<Server>> two;
  for (int i = 0; i < 2; ++i) {
    two.push_back(std::make_unique<Server>());
    two[size_t(i)]->args = {QEL_SIGNAL_SERVER_BIN, "--redis=" + sock};
    two[size_t(i)]->portFile = dir + "/port" + std::to_string(i);
  }
  const double perHostTwo = run("two servers on one Redis", two, hosts, sources, processes);
  std::printf("  memory: %.1f KiB per idle registered host (both servers together)\n", perHostTwo);
  redis.End(SIGTERM);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
