/*
 * Runs the GTK test application as a child process and talks to it over two pipes: command lines
 * go to its stdin, JSON reports come back from its stdout. Reports collect in one buffer and are
 * taken in the order they came. Waiting for one kind throws away the others before it, and the
 * copy and paste calls wait in the same way, so a test must read an event it needs before it uses
 * the clipboard.
 */
#include "platform/linux/wayland/testing/gtk_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/child_guard.h"

namespace qel::wayland::testing {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

}  // namespace

GtkClient::GtkClient(int monitor, milliseconds timeout) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of programs started later. dup2 clears the flag on the
  // child's descriptors 0 and 1, so of these pipes only those two survive its exec.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    error_ = "pipe failed";
    return;
  }
  const std::string mon = std::to_string(monitor);
  // Asked before the fork: in the child the calling thread is the only one left, whichever it was
  // in the parent.
  const bool fromMain = test::OnMainThread();
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return;
  }
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    test::BecomeGuardedChild(fromMain);
    ::setenv("GDK_BACKEND", "wayland", 1);
    // No accessibility bus or settings daemon in a test's session.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::execl(QEL_WAYLAND_GTK_CLIENT, QEL_WAYLAND_GTK_CLIENT, mon.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  test::GuardGroup(pid_);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  // Reports that come before "ready", such as focus, are dropped here. After a timeout the child
  // runs on until the destructor, but error_ makes ok() false.
  if (auto r = NextOf({"ready"}, timeout)) {
    ready_ = std::move(*r);
  } else {
    error_ = "the GTK client did not become full-screen on monitor " + mon;
  }
}

GtkClient::~GtkClient() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // Without a child pid_ is -1, and -pid_ would then name process 1.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    test::ReleaseGroup(pid_);
  }
}

bool GtkClient::readLine(std::string& line, steady_clock::time_point deadline) {
  for (;;) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    // The cast truncates toward zero: a deadline passed by less than a millisecond gives 0, not a
    // negative number, so a call with timeout 0 still gets a non-blocking look at the pipe.
    // Drain() depends on this.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() < 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      // poll can also end early, on a signal or because the wait was rounded down to whole
      // milliseconds, so the clock decides.
      if (steady_clock::now() >= deadline) return false;
      continue;
    }
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n == 0) return false;  // the client ended
    if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<json> GtkClient::Next(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  std::string line;
  while (readLine(line, deadline)) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) return j;
  }
  return std::nullopt;
}

std::optional<json> GtkClient::NextOf(std::initializer_list<std::string_view> kinds,
                                      milliseconds timeout) {
  // One deadline covers all rounds, so a stream of unwanted reports does not restart the wait.
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    auto j = Next(std::max(left, milliseconds(0)));
    if (!j) return std::nullopt;
    const std::string ev = str(*j, "ev");
    if (std::find(kinds.begin(), kinds.end(), ev) != kinds.end()) return j;
  }
}

bool GtkClient::WaitForKeyboard(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    auto e = NextOf({"focus"}, std::max(left, milliseconds(0)));
    if (!e) return false;
    if ((*e)["in"] == true) return true;
  }
}

void GtkClient::Drain() {
  while (Next(milliseconds(0))) {
  }
}

bool GtkClient::send(const std::string& line) {
  if (in_ < 0) return false;
  std::string all = line + "\n";
  size_t off = 0;
  while (off < all.size()) {
    ssize_t n = ::write(in_, all.data() + off, all.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool GtkClient::CopyText(const std::string& text) {
  if (!send("copy-text " + base64Encode(text))) return false;
  auto r = NextOf({"copied"});
  return r && (*r)["ok"] == true;
}

bool GtkClient::CopyPNG(const std::string& png) {
  if (!send("copy-png " + base64Encode(png))) return false;
  auto r = NextOf({"copied"});
  return r && (*r)["ok"] == true;
}

bool GtkClient::CopyStalled() {
  if (!send("copy-stall")) return false;
  auto r = NextOf({"copied"});
  return r && (*r)["ok"] == true;
}

std::optional<std::string> GtkClient::paste(const char* verb, milliseconds timeout) {
  if (!send(verb)) return std::nullopt;
  auto r = NextOf({"paste"}, timeout);
  // The client sends null when it got nothing and an empty string for empty content; only null
  // becomes nullopt here.
  if (!r || !(*r)["data"].is_string()) return std::nullopt;
  auto bytes = base64Decode((*r)["data"].get<std::string>());
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> GtkClient::PasteText(milliseconds timeout) {
  return paste("paste-text", timeout);
}

std::optional<std::string> GtkClient::PastePNG(milliseconds timeout) {
  return paste("paste-png", timeout);
}

}  // namespace qel::wayland::testing
