// The check of the fuzz targets: a broken promise ends the run with its text.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace rechnova::fuzz {

inline void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace rechnova::fuzz
