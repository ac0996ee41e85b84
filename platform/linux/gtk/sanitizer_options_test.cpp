// Sanitizer settings for this test program, built in so that they hold
// however the program is started.
//
// GTK, WebKitGTK and GLib are not built with frame pointers, so the fast
// unwinder stops at their first frame and leak reports from them cannot be
// matched against the suppressions; the slow unwinder gives whole stacks.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_options() {
  return "suppressions=" QEL_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
#endif
