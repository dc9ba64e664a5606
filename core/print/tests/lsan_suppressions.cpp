// Font configuration and pango keep their caches for the life of the process;
// the leak checker of the sanitizer build is told so, for the print tests.
#include "lsan_print_suppressions.h"

extern "C" const char* __lsan_default_suppressions() { return RECHNOVA_PRINT_LSAN_SUPPRESSIONS; }

// The leak checker of GCC 12's sanitizer runtime can take an ordinary heap
// block for an old glibc's dynamic-TLS header and fault while it stops the
// world at exit ("Tracer caught signal 11") after a passing test; processes
// that load the font and printing libraries hit it now and then. Options
// given in ASAN_OPTIONS still apply on top of this.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
