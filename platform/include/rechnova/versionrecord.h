// The fixed file-version record and how a library carries its own.
//
// A library marks its version with RECHNOVA_VERSION_RECORD(major, minor,
// build, revision) in one of its sources: the record lands in the ELF section
// "rechnova_version" of the file, where CModuleVersion reads it without
// loading the library (no code of the file runs).
#pragma once

#include <rechnova/com.h>

// The platform's fixed file-information record: 13 unsigned 32-bit words.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;         // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;     // major << 16 | minor
    DWORD dwFileVersionLS;     // build << 16 | revision
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

inline constexpr DWORD kFixedFileInfoSignature = 0xFEEF04BD;

// The section that holds a file's own record.
#define RECHNOVA_VERSION_SECTION "rechnova_version"

#define RECHNOVA_VERSION_RECORD(major, minor, build, revision)                                        \
    extern "C" __attribute__((used, section(RECHNOVA_VERSION_SECTION), visibility("hidden")))        \
    const VS_FIXEDFILEINFO rechnova_version_record = {                                              \
        kFixedFileInfoSignature, 0x00010000,                                                        \
        DWORD(major) << 16 | DWORD(minor), DWORD(build) << 16 | DWORD(revision),                    \
        DWORD(major) << 16 | DWORD(minor), DWORD(build) << 16 | DWORD(revision),                    \
        0x3F, 0, 0, 2 /* a library */, 0, 0, 0}
