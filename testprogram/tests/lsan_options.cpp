// The leak checker of the sanitizer build: the samples load every validator
// library into one process, and the checker's walk over the dynamic TLS of
// dlopen'ed libraries then faults inside the sanitizer itself; thread-local
// storage is left out of its roots here. What the C library keeps only there
// (the text of the last dlerror) is then no leak either.
extern "C" const char* __lsan_default_options() { return "use_tls=0:suppressions=" RECHNOVA_LSAN_SUPPRESSIONS; }
