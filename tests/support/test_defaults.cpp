// Settings every test program carries in itself, so they hold however the
// program is started (ctest, by hand, under a debugger). Linked as an object
// file into each test program: the sanitizer runtimes look these hooks up by
// name, and nothing else would pull them out of an archive.

#include <cstdlib>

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

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

namespace {

// No accessibility bus and no desktop settings daemon in tests; the source
// and build folders for tests that read fixtures or start built programs.
struct TestEnvironment {
  TestEnvironment() {
    ::setenv("NO_AT_BRIDGE", "1", 0);
    ::setenv("GSETTINGS_BACKEND", "memory", 0);
    ::setenv("QEL_SOURCE_DIR", QEL_SOURCE_DIR, 0);
    ::setenv("QEL_BINARY_DIR", QEL_BINARY_DIR, 0);
  }
} const testEnvironment;

}  // namespace
