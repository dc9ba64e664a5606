// The version reader of ctlEnroll with any file in place of a registered
// server: it answers without loading the file; a record it accepts carries the
// version signature, and the version ctlEnroll compares is that record's, or
// none (0, 0) when the file is refused.
#include "fuzzcheck.h"
#include "fuzzenv.h"

#include "enroll.h"

#include <rechnova/moduleversion.h>

#include <cstdio>

using rechnova::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rechnova::fuzz::FuzzFolders folders;
    // A name that no module of this build has, so only the file's own record counts.
    const std::string file = folders.root() + "/in/candidate.so";
    rechnova::fuzz::WriteFile(file, std::string_view(reinterpret_cast<const char*>(data), size));

    CModuleVersion reader;
    const bool read = reader.ReadVersion(file.c_str());
    if (read) Check(reader.dwSignature == 0xFEEF04BD, "a record without the version signature was accepted");
    for (const char* key : {"FileVersion", "FileDescription", "ProductName", "CompanyName"}) reader.GetValue(key);

    CModuleVersion again;
    const rechnova::enroll::FileVersion version = rechnova::enroll::ReadFileVersion(again, file);
    if (read)
        Check(version.high == reader.dwFileVersionMS && version.low == reader.dwFileVersionLS,
              "the compared version is not the record's");
    else
        Check(version == rechnova::enroll::FileVersion{}, "a refused file has a version");
    return 0;
}
