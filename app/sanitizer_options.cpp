// The sanitizer runtimes' settings for the host program of a sanitizer build
// (QEL_SANITIZE), so that it can be run by hand on a desktop as the tests run
// theirs: the runtimes look these hooks up by name. Not in other builds.
//
// fast_unwind_on_malloc=0: GLib, GTK and WebKitGTK are built without frame
// pointers, so the fast unwinder stops at their first frame and their
// one-time allocations could not be matched by the leak suppressions, which
// cover libraries' process-wide data only (tests/sanitizer/lsan.supp).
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

extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}
