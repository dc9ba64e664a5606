// The leak checker of the REST server's tests: what the print tests tell it,
// and OpenSSL's per-thread error state of the listener threads that signed or
// encrypted a file: those threads outlive OpenSSL's own clean-up at exit, which
// frees that state only for threads that have ended by then.
#include "../../core/print/tests/lsan_print_suppressions.h"

extern "C" const char* __lsan_default_suppressions() {
    return RECHNOVA_PRINT_LSAN_SUPPRESSIONS
        "leak:CRYPTO_zalloc\n"
        "leak:ERR_add_error_vdata\n"
        "leak:CRYPTO_strndup\n";
}

// As for the print tests (core/print/tests/lsan_suppressions.cpp): the leak
// checker must not take heap blocks for dynamic-TLS headers.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
