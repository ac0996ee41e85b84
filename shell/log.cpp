#include "shell/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "shell/util.h"
#include "shell/version.h"

namespace qel {
namespace {

constexpr off_t kRotateAbove = 1048576;

struct Logger {
  std::mutex mu;
  int fd = -1;  // guarded by mu
  std::function<void(const std::string&)> hook;  // guarded by mu
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: other threads may log at exit
  return *l;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string logDir() {
  std::string tmp = envOr("TMPDIR");
  if (!tmp.empty()) return tmp;
  std::string state = envOr("XDG_STATE_HOME");
  if (state.empty()) {
    std::string home = envOr("HOME");
    if (home.empty()) return "/tmp";
    state = home + "/.local/state";
  }
  return state + "/" + kProductName;
}

bool setupLogIn(const std::string& dir) {
  {
    std::lock_guard lock(logger().mu);
    if (logger().fd >= 0) {
      ::close(logger().fd);
      logger().fd = -1;
    }
  }
  std::string path = dir + "/Temrik-Lite.log";
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kRotateAbove) {
    std::string old = path + ".1";
    (void)::rename(path.c_str(), old.c_str());
  }
  // O_NOFOLLOW: a symbolic link planted at the log's path is never followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  {
    std::lock_guard lock(logger().mu);
    logger().fd = fd;
  }
  logf("---- Temrik Lite %s %s/%s", kVersion, kOSName, kArchName);
  return true;
}

void setupLog() {
  std::string dir = logDir();
  // $TMPDIR is used as it is (a missing one means standard error only); the
  // per-user default is ours to create, privately.
  if (envOr("TMPDIR").empty()) (void)makeDirs(dir, 0700);
  (void)setupLogIn(dir);
}

void logLine(const std::string& message) {
  std::string line = stamp() + message + "\n";
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  writeAll(STDERR_FILENO, line);
  if (l.fd >= 0) writeAll(l.fd, line);
  if (l.hook) l.hook(message);
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
    s.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  logLine(s);
}

void setLogHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(logger().mu);
  logger().hook = std::move(hook);
}

}  // namespace qel
