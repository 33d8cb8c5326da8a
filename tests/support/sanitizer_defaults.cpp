// ThreadSanitizer settings every test program starts with, so that a test run by
// hand or through ctest sees the same reports as the CI run (TSAN_OPTIONS still
// overrides each of them).
//
// The Debian libraries the tests load (the engine, the web server, SQLite, FFmpeg,
// the C++ runtime) are not instrumented. Their own loads and stores are invisible
// to TSan, and so are their atomics, but their locks, condition variables, thread
// starts and joins pass through TSan's interceptors and still order our code.
// ignore_noninstrumented_modules makes the memory those libraries touch through an
// intercepted call (free, memcpy, close) as invisible as the rest of their accesses:
// otherwise each hand-over they order with their own atomics (a reference count
// reaching zero on another thread, a buffer passed to a disk thread) reads as a race.
// Every access made by our code, including the extension callbacks the engine runs
// on its own threads, is still checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1:suppressions=" PELMO_TSAN_SUPPRESSIONS;
}
#endif
