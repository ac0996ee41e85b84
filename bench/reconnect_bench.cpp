// Hosts reconnecting to a restarted signaling server.
//
//   reconnect_bench [--hosts=10000] [--sources=400]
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

#include <algorithm>
#include <chrono>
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
  long idsChanged = 0;
  std::map<std::string, long> errors;  // "error" messages by code
  bool stopping = false;
};

void connectHost(Host* h);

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
  if (m && qel::str(*m, "t") == "error") ++h->fleet->errors[qel::str(*m, "code")];
  if (!m || qel::str(*m, "t") != "registered") return;
  const std::string id = qel::str(*m, "id");
  if (!h->id.empty() && id != h->id) ++h->fleet->idsChanged;
  h->id = id;
  if (!h->registered) {
    h->registered = true;
    h->registeredAt = g_get_monotonic_time();
    ++h->fleet->registered;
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
  if (h->registered) --h->fleet->registered;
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
    return;
  }
  const qel::json hello = {
      {"t", "hello-host"}, {"deviceId", h->id},    {"deviceSecret", h->secret}, {"name", "bench"},
      {"os", "macOS"},     {"platform", "darwin"}, {"version", "1.5.9-lite"}};
  soup_websocket_connection_send_text(h->ws, qel::dumpJSON(hello).c_str());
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

bool iterateUntil(const std::function<bool()>& done, int timeoutMs = kDeadlineMs) {
  const gint64 end = g_get_monotonic_time() + gint64(timeoutMs) * 1000;
  // Wakes the loop now and then, so that a quiet one still sees its deadline.
  const guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = true;
  while (!done()) {
    if (g_get_monotonic_time() >= end) {
      met = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return met;
}

// With QEL_BENCH_DEBUG, the fleet's state every 10 s.
guint progress(Fleet& f) {
  if (!g_getenv("QEL_BENCH_DEBUG")) return 0;
  return g_timeout_add_seconds(
      10,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<Fleet*>(p);
        long errors = 0;
        for (const auto& [code, n] : f->errors) errors += n;
        std::fprintf(stderr, "registered %d, connecting %d, failed %ld, errors %ld\n",
                     f->registered, f->connecting, f->failedAttempts, errors);
        return G_SOURCE_CONTINUE;
      },
      &f);
}

// Hosts spread over `sources` loopback addresses and over the servers' URLs.
std::unique_ptr<Fleet> makeFleet(const std::vector<std::string>& urls, int hosts, int sources,
                                 bool bare) {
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
  for (int i = 0; i < hosts; ++i) {
    auto h = std::make_unique<Host>();
    h->fleet = f.get();
    h->session = f->sessions[static_cast<size_t>(i % sources)];
    h->url = urls[static_cast<size_t>(i) % urls.size()];
    h->secret = qel::randomHex(32).value();
    f->hosts.push_back(std::move(h));
  }
  return f;
}

void stopFleet(Fleet& f) {
  f.stopping = true;
  g_cancellable_cancel(f.cancel);
  iterateUntil([&] { return f.connecting == 0; });
  for (auto& h : f.hosts) {
    if (h->wait) g_source_remove(h->wait);
    h->wait = 0;
    dropConnection(h.get());
  }
  for (auto* s : f.sessions) g_object_unref(s);
  g_object_unref(f.cancel);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

double ms(gint64 us) {
  return us / 1000.0;
}

// Each host's time from t0 to its registration: "p50 .. max".
std::string percentiles(const Fleet& f, gint64 t0) {
  std::vector<gint64> d;
  for (const auto& h : f.hosts)
    if (h->registered) d.push_back(h->registeredAt - t0);
  if (d.empty()) return "none registered";
  std::sort(d.begin(), d.end());
  auto at = [&](double q) { return ms(d[std::min(d.size() - 1, size_t(q * d.size()))]) / 1000; };
  char buf[160];
  std::snprintf(buf, sizeof buf, "p50 %.1f s, p90 %.1f s, p99 %.1f s, max %.1f s", at(0.5), at(0.9),
                at(0.99), ms(d.back()) / 1000);
  return buf;
}

std::string errorsText(Fleet& f) {
  std::string out;
  for (const auto& [code, n] : f.errors) out += "; " + std::to_string(n) + " \"" + code + "\"";
  f.errors.clear();
  return out;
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

// Starts the servers, registers every host, restarts the servers; prints
// the figures. Returns the memory per idle registered host in KiB.
double run(const char* title, std::vector<std::unique_ptr<Server>>& servers, int hosts,
           int sources) {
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
  auto fleet = makeFleet(urls, hosts, sources, false);
  std::printf("%s, %d hosts from %d loopback addresses:\n", title, hosts, sources);
  const guint watch = progress(*fleet);
  const gint64 start = g_get_monotonic_time();
  for (auto& h : fleet->hosts) connectHost(h.get());
  const bool all = iterateUntil([&] { return fleet->registered == hosts; });
  std::printf("  first start, every host at once: %s%d registered; %s; %ld failed attempts\n",
              all ? "all " : "NOT all: ", fleet->registered, percentiles(*fleet, start).c_str(),
              fleet->failedAttempts);
  // Idle for a ping round, so that what a registered host costs has settled.
  iterateUntil([] { return false; }, (kPingSeconds + 2) * 1000);
  const double perHost = double(rss(servers) - before) / std::max(1, fleet->registered);

  fleet->failedAttempts = 0;
  for (auto& s : servers) s->child.End(SIGKILL);
  const gint64 restart = g_get_monotonic_time();
  for (auto& s : servers) {
    const std::string port = s->child.port;
    if (!startServer(*s, port)) {
      std::fprintf(stderr, "could not start the server again\n");
      std::exit(1);
    }
  }
  const double upMs = ms(g_get_monotonic_time() - restart);
  // Every host sees its connection end, then comes back.
  iterateUntil([&] {
    for (const auto& h : fleet->hosts)
      if (h->registered && h->registeredAt < restart) return false;
    return true;
  });
  const bool again = iterateUntil([&] { return fleet->registered == hosts; });
  std::printf(
      "  killed and started again (listening after %.0f ms): %s%d registered; from the "
      "restart: %s; %ld failed attempts; %ld hosts given another ID%s\n",
      upMs, again ? "all " : "NOT all: ", fleet->registered, percentiles(*fleet, restart).c_str(),
      fleet->failedAttempts, fleet->idsChanged, errorsText(*fleet).c_str());
  if (watch) g_source_remove(watch);
  stopFleet(*fleet);
  for (auto& s : servers) s->child.End(SIGTERM);
  return perHost;
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = 10000, sources = 400;
  std::string echoPortFile;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--hosts=", 8) == 0) hosts = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--sources=", 10) == 0) sources = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--echo-server=", 14) == 0) echoPortFile = argv[i] + 14;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Every host is a descriptor here, and one in the server.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  if (!echoPortFile.empty()) return qel::bench::echoServer(echoPortFile);
  if (rlim_t(hosts) + 200 > nofile.rlim_cur) {
    std::fprintf(stderr, "%d hosts need more descriptors than %lu\n", hosts,
                 static_cast<unsigned long>(nofile.rlim_cur));
    return 1;
  }

  char tmpl[] = "/tmp/qel-reconnect-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  const bool echoOnly = g_getenv("QEL_BENCH_ECHO_ONLY") != nullptr;
  // 1. One server with its device table on disk.
  std::vector<std::unique_ptr<Server>> one;
  one.push_back(std::make_unique<Server>());
  one[0]->args = {QEL_SIGNAL_SERVER_BIN, "--data-dir=" + dir + "/data"};
  one[0]->portFile = dir + "/port";
  const double perHost = echoOnly ? 0 : run("one server", one, hosts, sources);

  // The reference: the same connections held by a bare echo server.
  {
    Child echo;
    if (!spawn(echo, {"/proc/self/exe", "--echo-server=" + dir + "/echo"}, dir + "/echo")) {
      std::fprintf(stderr, "could not start the echo server\n");
      return 1;
    }
    g_usleep(500000);
    const long before = echo.rssKiB();
    auto fleet = makeFleet({echo.url}, hosts, sources, true);
    for (auto& h : fleet->hosts) connectHost(h.get());
    iterateUntil([&] { return fleet->registered == hosts; });
    iterateUntil([] { return false; }, 2000);
    const double perEcho = double(echo.rssKiB() - before) / std::max(1, fleet->registered);
    std::printf(
        "  memory: %.1f KiB per idle registered host; reference, bare echo server: %.1f KiB per "
        "connection (%d); ratio %.2f\n",
        perHost, perEcho, fleet->registered, perEcho > 0 ? perHost / perEcho : 0.0);
    stopFleet(*fleet);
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
    iterateUntil([&] { return g_file_test(sock.c_str(), G_FILE_TEST_EXISTS); }, 10000);
  }
  std::vector<std::unique_ptr<Server>> two;
  for (int i = 0; i < 2; ++i) {
    two.push_back(std::make_unique<Server>());
    two[i]->args = {QEL_SIGNAL_SERVER_BIN, "--redis=" + sock};
    two[i]->portFile = dir + "/port" + std::to_string(i);
  }
  const double perHostTwo = run("two servers on one Redis", two, hosts, sources);
  std::printf("  memory: %.1f KiB per idle registered host (both servers together)\n", perHostTwo);
  redis.End(SIGTERM);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
