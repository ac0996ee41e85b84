/*
 * Runs an X server as a child process and points DISPLAY at it while the object lives. The
 * constructor forks, reads the display number from a pipe and changes the environment only once
 * that number is known. A failed start leaves display_ at -1, which tells ok() and the destructor
 * that DISPLAY was never touched.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/child_guard.h"

namespace qel::test {

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "false" && std::string(ci) != "0";
}

Xvfb::Xvfb(int width, int height, int depth) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // Built before the fork, so the child need not allocate memory between fork and exec, when
  // another thread's lock could be stuck.
  std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // Asked before the fork, because the child has only the forking thread and could get another
  // answer.
  const bool fromMain = OnMainThread();
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    // The write end must survive exec: move it to a fixed descriptor number.
    ::dup2(fds[1], 3);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    BecomeGuardedChild(fromMain);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-noreset",
             "-nolisten", "tcp", "-ac", "+extension", "RANDR", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  GuardGroup(pid_);
  ::close(fds[1]);
  // The parent's write end is closed by now, so a child that dies ends the read at once instead of
  // using up the poll timeout.
  std::string got;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, 10000);
    if (r <= 0) break;
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // The number may come in pieces: "9" and then "9\n" make display 99, so only the newline ends
    // it.
    if (got.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  if (got.empty() || got[0] < '0' || got[0] > '9') {
    error_ = "Xvfb gave no display number (is the xvfb package installed?)";
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ReleaseGroup(pid_);
    // Keeps the destructor from signalling a process that has already been reaped.
    pid_ = -1;
    return;
  }
  display_ = std::atoi(got.c_str());
  const char* old = std::getenv("DISPLAY");
  // Tells an unset DISPLAY from an empty one, so that the destructor restores the right state.
  hadDisplay_ = old != nullptr;
  if (old) oldDisplay_ = old;
  ::setenv("DISPLAY", display().c_str(), 1);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ReleaseGroup(pid_);
  }
  if (display_ >= 0) {
    if (hadDisplay_)
      ::setenv("DISPLAY", oldDisplay_.c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
}

std::string Xvfb::display() const {
  std::string d = std::to_string(display_);
  d.insert(d.begin(), ':');  // not ":" + s: GCC 12 warns falsely (-Wrestrict) at -O3
  return d;
}

int Xvfb::run(const std::string& command) const {
  std::string full = "DISPLAY=";
  full += display();
  full += " ";
  full += command;
  int st = std::system(full.c_str());
  // Gives -1 when the shell was killed by a signal or could not be started.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace qel::test
