#include "tests/support/child_guard.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace qel::test {
namespace {

// Plain atomics rather than a container under a mutex: the signal handlers
// read them.
std::array<std::atomic<pid_t>, 64> guarded{};

constexpr std::array kSignals = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                 SIGABRT, SIGSEGV, SIGBUS, SIGFPE};
std::array<struct sigaction, kSignals.size()> previous{};

// Runs on whichever thread the signal is delivered to.
void onSignal(int sig, siginfo_t* info, void* context) {
  KillGuardedGroups();
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] != sig) continue;
    const struct sigaction& old = previous[i];
    if (old.sa_flags & SA_SIGINFO) {
      old.sa_sigaction(sig, info, context);
      return;
    }
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
      old.sa_handler(sig);
      return;
    }
    // Back to the default action: a fault re-runs its instruction and ends
    // the program there, any other signal is raised again.
    ::sigaction(sig, &old, nullptr);
    ::raise(sig);
    return;
  }
}

void installHandlers() {
  for (size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction old {};
    if (::sigaction(kSignals[i], nullptr, &old) != 0) continue;
    // An ignored signal does not end the program; a sanitizer's own fault
    // handler already ends it through the death callback below.
    if (old.sa_handler == SIG_IGN) continue;
    const bool fault = kSignals[i] == SIGSEGV || kSignals[i] == SIGBUS || kSignals[i] == SIGFPE;
    if (fault && (old.sa_flags & SA_SIGINFO || old.sa_handler != SIG_DFL)) continue;
    previous[i] = old;
    struct sigaction sa {};
    sa.sa_sigaction = onSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(kSignals[i], &sa, nullptr);
  }
  std::atexit(KillGuardedGroups);
  std::at_quick_exit(KillGuardedGroups);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  __sanitizer_set_death_callback(KillGuardedGroups);
#endif
}

}  // namespace

bool OnMainThread() {
  return ::gettid() == ::getpid();
}

void BecomeGuardedChild(bool fromMainThread) {
  ::setpgid(0, 0);
  if (!fromMainThread) return;
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the line above armed the signal.
  if (::getppid() != parent) ::_exit(127);
}

void GuardGroup(pid_t pgid) {
  if (pgid <= 1 || pgid == ::getpgrp()) return;
  static std::once_flag once;
  std::call_once(once, installHandlers);
  for (auto& slot : guarded) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pgid)) return;
  }
}

void ReleaseGroup(pid_t pgid) {
  for (auto& slot : guarded) {
    pid_t mine = pgid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

void KillGuardedGroups() {
  for (auto& slot : guarded) {
    const pid_t pgid = slot.exchange(0);
    if (pgid > 1) ::kill(-pgid, SIGKILL);
  }
}

}  // namespace qel::test
