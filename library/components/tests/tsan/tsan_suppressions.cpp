// Thread-sanitizer builds only. OpenCV runs its parallel loops (resize, colour conversion) on TBB,
// which is not instrumented, so the sanitizer cannot see TBB's own synchronisation and reports its
// internal hand-offs. Those reports are suppressed; races in our own code are still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libtbb.so\n"; }
#endif
