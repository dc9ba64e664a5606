// The installation check: for each core version offered in process, every
// file its installation places (listed in the manifest that the build writes
// beside the program) is tested for presence, approximate size (within 20 %)
// and, for the core library and the out-of-process server, registration and
// creation. One line per file goes to the report "dumpConfig.ini", section
// "CHECKS"; the failing lines make the message box text.
//
// Manifest lines: "<version>;<path relative to the program folder>;<reg|->;<bytes>",
// bytes "-" for a file whose size is not checked (a printer profile grows with
// the settings of each workstation).
//
// The check passes only when every row passes, at least one row was checked
// and the report was written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rechnova::testprog {

struct ManifestRow {
    int32_t version = 0;
    std::string path;      // relative to the program folder
    bool registration = false;
    int64_t size = 0;
};

// The rows of a manifest file; empty when it cannot be read.
std::vector<ManifestRow> ReadManifest(const std::string& file);

// Result codes of the row tests.
inline constexpr int32_t kCheckMissing = 100;
inline constexpr int32_t kCheckNoStatus = 200;
inline constexpr int32_t kCheckSize = 201;
inline constexpr int32_t kCheckLibraryNotRegistered = 2000;
inline constexpr int32_t kCheckLibraryNotCreatable = 1001;
inline constexpr int32_t kCheckServerNotRegistered = 2001;
// The size of a manifest row whose size is not checked.
inline constexpr int64_t kSizeNotChecked = -1;

int32_t CheckFileExists(const std::string& path);
int32_t CheckFileSize(const std::string& path, int64_t expected);
// The manager of the library ("libRechnova450.so": ProgID Rechnova450.Rechnova)
// or server program ("oopProxyRechnova450": oopProxyRechnova450.Rechnova) is
// registered and can be created.
int32_t CheckServerRegistration(const std::string& fileName);

struct InstallCheckResult {
    bool ok = true;
    std::wstring status;   // "Status OK - [dumpConfig.ini]" or "Status NOK - [dumpConfig.ini]"
    std::wstring boxText;  // the head and the failing lines
    bool reportWritten = true;
    std::string reportFile;
};

// Checks the rows of every version in `versions` (the in-process cores of the
// backend list, in the order 430, 440, 450) and writes the report.
InstallCheckResult RunInstallCheck(const std::vector<int32_t>& versions, const std::string& programFolder,
                                   const std::vector<ManifestRow>& manifest, const std::string& reportFile);

}  // namespace rechnova::testprog
