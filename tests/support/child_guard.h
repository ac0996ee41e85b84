#pragma once

// Helper processes a test or benchmark starts (Xvfb, headless Chromium, a
// TURN server, a session bus) must not outlive it, also when it fails, is
// interrupted or is killed by a time-out. Each such child runs in a process
// group of its own; the group is killed when the program ends by a signal,
// a sanitizer's report, std::exit or a return from main while the group is
// still guarded, and the child's direct process is killed by the kernel when
// the thread that started it dies (ctest's SIGKILL on a time-out included).
//
//   const bool fromMain = test::OnMainThread();
//   pid_t pid = ::fork();
//   if (pid == 0) {
//     test::BecomeGuardedChild(fromMain);
//     ::execvp(...);
//   }
//   ::setpgid(pid, pid);  // closes the race with the child's own setpgid
//   test::GuardGroup(pid);
//   ...
//   ::kill(-pid, SIGKILL); ::waitpid(pid, ...); test::ReleaseGroup(pid);

#include <sys/types.h>

namespace qel::test {

// Whether the calling thread is the process's first thread. Asked before
// fork: the kernel's parent-death signal follows the forking thread, so it
// is only armed for children of the main thread, which lives as long as the
// program.
bool OnMainThread();

// In the child, between fork and exec: a process group of its own (so
// Chromium's helpers can be ended with it) and, when forked from the main
// thread, SIGKILL as soon as the parent dies. Async-signal-safe.
void BecomeGuardedChild(bool fromMainThread);

// Remembers the process group led by pgid until ReleaseGroup; guarded groups
// are killed with SIGKILL when the program ends. Safe from any thread. A
// fixed number of groups can be guarded at once; more are not remembered.
void GuardGroup(pid_t pgid);
void ReleaseGroup(pid_t pgid);

// Kills every guarded group now. Async-signal-safe; what the exit paths call.
void KillGuardedGroups();

}  // namespace qel::test
