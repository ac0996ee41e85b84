/*
 * Moves the calling thread into a new network namespace and configures it by running ip and tc as
 * children, which inherit that namespace. Enter builds the interfaces and default route; SetRate
 * then adds, changes or removes one token bucket on loopback. A command that fails ends the
 * sequence and returns an error holding its command line.
 */
#include "tests/support/shaped_link.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace qel::test {
namespace {

// Runs a tool of iproute2 and waits for it; its output goes to ours.
Result<void> run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A tool that cannot be executed exits with 127, so it is reported here like one that ran and
  // failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    return fail("failed: " + cmd);
  }
  return ok();
}

}  // namespace

Result<std::unique_ptr<ShapedLink>> ShapedLink::Enter() {
  if (::geteuid() != 0) return fail("a private network needs root");
  if (::unshare(CLONE_NEWNET) != 0) return fail("unshare(CLONE_NEWNET) failed");
  // The names are private to the namespace: no other test sees them.
  for (auto cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "mtu", "1500"},
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1"},
           {"ip", "addr", "add", "10.200.0.1/24", "dev", "qv0"},
           {"ip", "link", "set", "qv0", "up"},
           {"ip", "link", "set", "qv1", "up"},
           {"ip", "route", "add", "default", "via", "10.200.0.2", "dev", "qv0"},
       })
    if (auto r = run(cmd); !r) return std::unexpected(r.error());
  return std::unique_ptr<ShapedLink>(new ShapedLink());
}

Result<void> ShapedLink::SetRate(int kbit) {
  if (kbit <= 0) {
    if (kbit_ > 0)
      if (auto r = run({"tc", "qdisc", "del", "dev", "lo", "root"}); !r) return r;
    kbit_ = 0;
    return ok();
  }
  // The stored rate tells whether the bucket exists: 2000 and then 500 runs add, then change. The
  // burst, about 4 kB, has room for a 1500-byte packet.
  auto r = run({"tc", "qdisc", kbit_ > 0 ? "change" : "add", "dev", "lo", "root", "tbf", "rate",
                std::to_string(kbit) + "kbit", "burst", "32kbit", "latency", "400ms"});
  if (!r) return r;
  // Stored only once tc succeeded, so the next call picks the right verb.
  kbit_ = kbit;
  return ok();
}

}  // namespace qel::test
