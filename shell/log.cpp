#include "shell/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include <glib.h>

#include "shell/fd_io.h"
#include "shell/util.h"
#include "shell/version.h"

namespace qel {
namespace {

constexpr std::uintmax_t kRotateAbove = 1048576;

struct Logger {
  std::mutex mu;
  int fd = -1;                                   // guarded by mu
  std::function<void(const std::string&)> hook;  // guarded by mu
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: other threads may log at exit
  return *l;
}

std::string stamp() {
  GDateTime* now = g_date_time_new_now_local();
  gchar* text = g_date_time_format(now, "%Y/%m/%d %H:%M:%S ");
  std::string out = text ? text : "";
  g_free(text);
  g_date_time_unref(now);
  return out;
}

}  // namespace

std::string logDir() {
  std::string tmp = env("TMPDIR");
  if (!tmp.empty()) return tmp;
  std::string state = env("XDG_STATE_HOME");
  if (state.empty()) {
    std::string home = env("HOME");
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
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) &&
      std::filesystem::file_size(path, ec) > kRotateAbove && !ec) {
    std::filesystem::rename(path, path + ".1", ec);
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
  if (env("TMPDIR").empty()) (void)makeDirs(dir, 0700);
  (void)setupLogIn(dir);
}

void logLine(const std::string& message) {
  std::string line = stamp() + message + "\n";
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  // A log line that cannot be written has nowhere to be reported.
  (void)WriteAll(STDERR_FILENO, line);
  if (l.fd >= 0) (void)WriteAll(l.fd, line);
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
