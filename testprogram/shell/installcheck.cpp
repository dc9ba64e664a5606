// The installation check.
#include "shell/installcheck.h"

#include "shell/outputs.h"

#include <rechnova/asciicase.h>
#include <rechnova/com.h>
#include <rechnova/comptr.h>
#include <rechnova/ini.h>
#include <rechnova/registry.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace rechnova::testprog {

namespace {

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A failing server's name as the report has always shown it: "oopProxy"
// becomes "oop" and "Manager" goes, without regard to case.
std::string ShortName(std::string name) {
    // Searches lower-cased copies but replaces in the original, which works because ASCII
    // lower-casing keeps the positions. "oopProxyRechnova450" becomes "oopRechnova450".
    auto replaceAll = [&](const std::string& what, const std::string& with) {
        for (size_t at = 0;;) {
            at = rechnova::AsciiLower(name).find(rechnova::AsciiLower(what), at);
            if (at == std::string::npos) return;
            name.replace(at, what.size(), with);
            // Continues behind the inserted text, so a replacement that held the searched word
            // could not loop forever.
            at += with.size();
        }
    };
    replaceAll("oopProxy", "oop");
    replaceAll("Manager", "");
    return name;
}

}  // namespace

// Reads one row per line as version;path;reg;size, for example "450;libRechnova450.so;reg;-".
// Empty lines, lines starting with '#' and lines with fewer than four fields are skipped. A file
// that cannot be opened gives an empty list, which RunInstallCheck reports as nothing checked.
std::vector<ManifestRow> ReadManifest(const std::string& file) {
    std::vector<ManifestRow> rows;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string version, path, reg, size;
        if (!std::getline(fields, version, ';') || !std::getline(fields, path, ';') || !std::getline(fields, reg, ';') ||
            !std::getline(fields, size))
            continue;
        ManifestRow row;
        // A version that is no number becomes 0, which matches none of the versions
        // RunInstallCheck goes through.
        row.version = std::atoi(version.c_str());
        row.path = path;
        row.registration = reg == "reg";
        row.size = size == "-" ? kSizeNotChecked : std::atoll(size.c_str());
        rows.push_back(row);
    }
    return rows;
}

int32_t CheckFileExists(const std::string& path) { return PathExists(path) ? 0 : kCheckMissing; }

int32_t CheckFileSize(const std::string& path, int64_t expected) {
    struct stat st {};
    // Comes before the test for an unchecked size, so a missing file fails here even when the
    // manifest gives "-".
    if (::stat(path.c_str(), &st) != 0) return kCheckNoStatus;
    if (expected == kSizeNotChecked) return 0;
    double difference = std::fabs(static_cast<double>(st.st_size) - static_cast<double>(expected));
    // The size may differ by a fifth of the expected one in either direction: for 1000 bytes, 800
    // to 1200 pass and 1201 fails.
    return difference > static_cast<double>(expected) * 0.2 ? kCheckSize : 0;
}

// Derives the ProgID from the file name: "bin/libRechnova450.so" leads to "Rechnova450.Rechnova",
// while a server without ".so" keeps its full name. Then it creates the object for real, since a
// registry entry alone does not prove that the server starts.
int32_t CheckServerRegistration(const std::string& fileName) {
    std::string name = BaseName(fileName);
    bool library = name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0;
    if (library) {
        name.erase(name.size() - 3);
        if (name.compare(0, 3, "lib") == 0) name.erase(0, 3);
    }
    const int32_t notRegistered = library ? kCheckLibraryNotRegistered : kCheckServerNotRegistered;
    const int32_t notCreatable = library ? kCheckLibraryNotCreatable : kCheckServerNotRegistered;
    std::optional<std::wstring> value = registry::GetValue(WideFromUtf8(name) + L".Rechnova\\CLSID");
    if (!value) return notRegistered;
    // Must come before the first character is read below. An entry without a value counts as
    // registered but not creatable.
    if (value->empty()) return notCreatable;
    CLSID clsid{};
    // The value may be a class identifier in braces or another ProgID; the first character tells
    // which conversion applies.
    HRESULT hr = (*value)[0] == L'{' ? CLSIDFromString(value->c_str(), &clsid) : CLSIDFromProgID(value->c_str(), &clsid);
    if (FAILED(hr)) return notCreatable;
    ComPtr<IUnknown> object;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                          IID_IUnknown, object.put_void());
    // Each step runs only when the one before succeeded, so object is not used while it is null.
    if (SUCCEEDED(hr)) hr = OleRun(object.get());
    ComPtr<IUnknown> queried;
    if (SUCCEEDED(hr)) hr = object->QueryInterface(IID_IUnknown, queried.put_void());
    return SUCCEEDED(hr) ? 0 : notCreatable;
}

// Checks each manifest row of the given versions, writes one report line per row and gathers the
// failed ones for the message box. Status, head and box text are derived at the end from the same
// ok flag.
InstallCheckResult RunInstallCheck(const std::vector<int32_t>& versions, const std::string& programFolder,
                                   const std::vector<ManifestRow>& manifest, const std::string& reportFile) {
    InstallCheckResult result;
    result.reportFile = reportFile;
    std::wstring lines;
    int32_t entry = 0;
    int64_t failureSum = 0;
    auto write = [&](const std::wstring& key, const std::wstring& value) {
        // One failed write is enough to clear the flag, and later successful writes do not set it
        // again.
        if (!ini::WriteString(reportFile, L"CHECKS", key, value)) result.reportWritten = false;
    };
    // This list fixes the order of the report, whatever the order in versions. Codes outside it,
    // such as negative ones, are not matched by any row check.
    for (int32_t version : {430, 440, 450}) {
        if (std::find(versions.begin(), versions.end(), version) == versions.end()) continue;
        for (const ManifestRow& row : manifest) {
            if (row.version != version) continue;
            // The old section is deleted only when the first row is about to be checked, so a run
            // that checks nothing leaves an existing report as it was.
            if (entry == 0) {
                (void)ini::DeleteSection(reportFile, L"CHECKS");
                write(L"timestamp", std::to_wstring(static_cast<long long>(time(nullptr))));
                write(L"path", WideFromUtf8(programFolder));
            }
            std::string path = programFolder + row.path;
            int32_t exists = CheckFileExists(path);
            int32_t size = CheckFileSize(path, row.size);
            int32_t reg = row.registration ? CheckServerRegistration(row.path) : 0;
            failureSum += exists + size + reg;
            ++entry;
            // The sum stands for "something failed", so the check codes must not be able to cancel
            // each other out.
            bool failed = exists + size + reg != 0;
            std::string name = failed ? ShortName(BaseName(row.path)) : BaseName(row.path);
            auto verdict = [](int32_t code) { return code == 0 ? " OK" : "NOK"; };
            // " OK" and "NOK" have the same width, which keeps the columns even: "> a.so[exist  OK
            // | size NOK]".
            std::string line = "> " + name + "[exist " + verdict(exists) + " | size " + verdict(size);
            line += row.registration ? std::string(" | reg ") + verdict(reg) + "]" : std::string("]");
            std::wstring wide = WideFromUtf8(line);
            // The running number makes the key unique, for example "3_450", so rows of the same
            // version do not overwrite each other.
            write(std::to_wstring(entry) + L"_" + std::to_wstring(version), wide);
            if (failed) lines += wide + L"\r\n";
        }
    }
    // Nothing checked (no core registered, or no row of its version) and a
    // report that could not be written are no passed check either; the
    // status and the box's head say the same.
    result.ok = failureSum == 0 && entry > 0 && result.reportWritten;
    result.status = result.ok ? L"Status OK - [dumpConfig.ini]" : L"Status NOK - [dumpConfig.ini]";
    std::wstring head = result.ok ? L"Test availability, approx. size and install status:  OK"
                                  : L"Test availability, approx. size and install status: NOT OK";
    result.boxText = head + L"\r\n" + std::wstring(44, L'=') + L"\r\n" + lines;
    // Tells two causes apart: no version was passed in, or none of those passed in has a manifest
    // row.
    if (entry == 0)
        result.boxText += versions.empty() ? L"No core is registered: nothing could be checked.\r\n"
                                           : L"The manifest lists no file of the registered cores.\r\n";
    if (!result.reportWritten)
        result.boxText += L"The report could not be written: " + WideFromUtf8(reportFile) + L"\r\n";
    return result;
}

}  // namespace rechnova::testprog
