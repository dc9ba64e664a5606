// The libraries whose caches live as long as the process once fonts are used:
// the leak checker's suppressions of every test program that prints. And glibc's
// newlocale, which leaves its copy of the LOCPATH search list behind (the tests
// in a locale of their own set LOCPATH).
#pragma once

#define RECHNOVA_PRINT_LSAN_SUPPRESSIONS \
    "leak:libfontconfig.so\n"            \
    "leak:libpango-1.0.so\n"             \
    "leak:libpangoft2-1.0.so\n"          \
    "leak:libpangocairo-1.0.so\n"        \
    "leak:libcairo.so\n"                 \
    "leak:libglib-2.0.so\n"              \
    "leak:libgobject-2.0.so\n"           \
    "leak:__argz_add_sep\n"
