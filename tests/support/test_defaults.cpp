// Settings every test program carries in itself, so they hold however the
// program is started (ctest, by hand, under a debugger). Linked as an object
// file into each test program: the sanitizer runtimes look these hooks up by
// name, and nothing else would pull them out of an archive.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// fast_unwind_on_malloc=0: GLib, GStreamer, GTK and WebKitGTK are built
// without frame pointers, so the fast unwinder stops at their first frame and
// their one-time allocations could not be matched by the suppressions.
// intercept_tls_get_addr=0: GCC 12's leak checker misreads the thread-local
// blocks of modules loaded with dlopen (GnuTLS through glib-networking) and
// crashes at exit.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=1:fast_unwind_on_malloc=0:intercept_tls_get_addr=0:"
         "detect_stack_use_after_return=0";
}
extern "C" const char* __lsan_default_options() {
  return "suppressions=" QEL_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
#endif

#if defined(__SANITIZE_THREAD__)
// Every race in one run rather than only the first; the program still exits
// non-zero when any was reported. second_deadlock_stack: both sides of a
// lock-order inversion. The suppressions cover uninstrumented libraries only.
extern "C" const char* __tsan_default_options() {
  return "suppressions=" QEL_TSAN_SUPPRESSIONS
         ":print_suppressions=0:halt_on_error=0:"
         "second_deadlock_stack=1:history_size=4";
}
#endif

extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

namespace {

// A process's command line, empty when it cannot be read. Plain reads: a
// process that ends while it is read fails the read with ESRCH, which a
// stream buffer reports by throwing.
std::string readCmdline(const std::filesystem::path& file) {
  std::string out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Ends every process of ours whose command line names path, and waits a
// moment for each to go. Chromium's crash handlers leave the browser's
// process group and session on purpose and outlive it, writing their
// database under the home folder; their command line gives the folder.
void endProcessesNaming(const std::string& path) {
  std::vector<int> ended;  // process descriptors
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    if (readCmdline(entry.path() / "cmdline").find(path) == std::string::npos) continue;
    // Opened before the signal: the descriptor names this process even once
    // its number is taken again.
    // (System calls rather than glibc 2.36's wrappers, whose header lacks C
    // linkage.)
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0)
      ended.push_back(fd);
    else
      ::close(fd);
  }
  // A process descriptor turns readable when the process ends; bounded, so
  // that the exit never hangs on it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const int fd : ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() > 0) ::poll(&p, 1, static_cast<int>(left.count()));
    ::close(fd);
  }
}

// A home folder of the program's own, so that nothing a test runs (the
// host's settings, logs and downloads, GLib, WebKitGTK's caches, Chromium's
// profile) writes into the real one; removed at exit.
class PrivateHome {
 public:
  PrivateHome() {
    // A copy of the program started by a test (a death test's child) keeps
    // the folder of the test that started it and leaves its removal to it.
    if (const char* inherited = std::getenv("QEL_TEST_HOME");
        inherited && std::filesystem::is_directory(inherited))
      return;
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "qel-home-XXXXXX").string();
    if (ec || !::mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    ::setenv("QEL_TEST_HOME", root_.c_str(), 1);
    const std::string home = root_ + "/home";
    const std::string config = home + "/.config";
    const std::string runtime = root_ + "/run";
    std::filesystem::create_directories(config, ec);
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", (home + "/Downloads").c_str(), 1);
    // GLib reads the download folder from here, not from the environment.
    std::ofstream(config + "/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  }
  ~PrivateHome() {
    // A forked child that returns through exit() must not take the folder
    // from the parent that still runs.
    if (root_.empty() || ::getpid() != owner_) return;
    endProcessesNaming(root_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::string root_;
  pid_t owner_ = ::getpid();
};

// No accessibility bus and no desktop settings daemon in tests; the source
// and build folders for tests that read fixtures or start built programs.
struct TestEnvironment {
  TestEnvironment() {
    ::setenv("NO_AT_BRIDGE", "1", 0);
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    ::setenv("QEL_SOURCE_DIR", QEL_SOURCE_DIR, 0);
    ::setenv("QEL_BINARY_DIR", QEL_BINARY_DIR, 0);
    // One plugin registry for every test program of the build, rather than
    // a scan of all GStreamer plugins in each program's fresh home.
    ::setenv("GST_REGISTRY", QEL_BINARY_DIR "/gstreamer-registry.bin", 0);
#if defined(__SANITIZE_THREAD__)
    // Programs of ours that a test starts (the signaling server) are built
    // with the sanitizer too but carry none of the settings above.
    ::setenv("TSAN_OPTIONS", "suppressions=" QEL_TSAN_SUPPRESSIONS, 0);
#endif
  }
  PrivateHome home;
} const testEnvironment;

}  // namespace
