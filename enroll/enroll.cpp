// Installation of the carried components by version, and their registration.
#include "enroll.h"

#include <rechnova/com.h>
#include <rechnova/moduleversion.h>
#include <rechnova/registry.h>
#include <rechnova/sysutil.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace rechnova::enroll {

namespace {

constexpr char kRegisterEntry[] = "DllRegisterServer";

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string VersionText(const FileVersion& v) {
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v.high >> 16, v.high & 0xFFFF, v.low >> 16, v.low & 0xFFFF);
    return text;
}

// Why a file may not be copied or loaded: empty when it is a regular file
// that only its owner's group or owner can change.
std::string UnsafeReason(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is no regular file";
    if (st.st_mode & S_IWOTH) return "is writable by everyone";
    return {};
}

std::string CheckSource(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    return UnsafeReason(st);
}

// Copies `from` to `to` through a temporary file in the target folder, which
// is created when missing: the target is either the old or the complete new
// file, with mode 0644. The source is checked again on the open descriptor.
bool CopyInstalled(const std::string& from, const std::string& to, std::string& why) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) != 0 || !(why = UnsafeReason(st)).empty()) {
        if (why.empty()) why = std::strerror(errno);
        why = from + " " + why;
        ::close(in);
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(to).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::string temp = to + ".XXXXXX";
    const int out = ec ? -1 : ::mkstemp(temp.data());
    if (out < 0) {
        why = ec ? ec.message() : std::strerror(errno);
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
        if (!ok) break;
    }
    ok = ok && ::fchmod(out, 0644) == 0 && ::fsync(out) == 0;
    ok = (::close(out) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), to.c_str()) == 0;
    if (!ok) {
        why = std::strerror(errno);
        ::unlink(temp.c_str());
    }
    ::close(in);
    return ok;
}

enum class Registration { Done, NoEntryPoint, EntryFailed, NotLoadable };

// Loads the library by its path and calls its registration entry point, which
// registers the path it was loaded from. The library stays mapped until the
// program ends (RTLD_NODELETE): the renderer's font and text libraries keep
// process-wide caches and are not made to be unloaded.
Registration RegisterServer(const std::string& path, std::string& why) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* text = ::dlerror();
        why = text ? text : "unknown reason";
        return Registration::NotLoadable;
    }
    Registration result = Registration::Done;
    auto entry = reinterpret_cast<HRESULT (*)()>(::dlsym(handle, kRegisterEntry));
    if (!entry) {
        result = Registration::NoEntryPoint;
        why = std::string("it has no entry point ") + kRegisterEntry;
    } else if (const HRESULT hr = entry(); FAILED(hr)) {
        result = Registration::EntryFailed;
        why = kRegisterEntry + std::string(" failed with ") + Hex(static_cast<uint32_t>(hr));
    }
    ::dlclose(handle);
    return result;
}

void AddFailureText(const std::vector<Component>& components, std::vector<std::string>& report) {
    report.push_back("The automatic registration failed!");
    report.push_back(" ");
    report.push_back("The registration of");
    for (const Component& c : components) report.push_back("    a) " + c.title + " <" + c.fileName + ">");
    report.push_back("is necessary for the proper functioning of all Rechnova COM modules!");
    report.push_back(" ");
    report.push_back("Please mend the cause above and run ctlEnroll again.");
}

}  // namespace

bool IsNewer(const FileVersion& a, const FileVersion& b) {
    return a.high > b.high || (a.high == b.high && a.low > b.low);
}

FileVersion ReadFileVersion(CModuleVersion& reader, const std::string& path) {
    if (!reader.ReadVersion(path.c_str())) return {};
    return {reader.dwFileVersionMS, reader.dwFileVersionLS};
}

std::string GetRegisteredServerPath(const std::wstring& progId) {
    CLSID clsid{};
    if (CLSIDFromProgID(progId.c_str(), &clsid) != S_OK) return {};
    const std::wstring key = L"CLSID\\" + GuidToString(clsid);
    std::optional<std::wstring> value = registry::GetValue(key + L"\\InprocServer32");
    if (!value) value = registry::GetValue(key + L"\\LocalServer32");
    if (!value || value->empty()) return {};
    const std::string path = sys::ToUtf8(*value);
    return sys::FileExists(path) ? path : std::string();
}

const std::vector<Component>& CarriedComponents() {
    static const std::vector<Component> kComponents = {
        {"libReportView.so", L"Rechnova.ReportView", "Rechnova report renderer and PDF writer"},
    };
    return kComponents;
}

Folders InstallationFolders() {
    const std::string bin = sys::ModuleFolder(nullptr);
    if (bin.empty()) return {};
    const std::string lib = std::filesystem::path(bin).parent_path().string() + "/lib";
    return {lib, lib + "/rechnova"};
}

int Enroll(const std::string& ownFolder, const std::string& systemFolder, const std::vector<Component>& components,
           std::vector<std::string>& report) {
    CModuleVersion reader;  // one reader for every read of the run
    int failures = 0;
    auto fail = [&](const std::string& line) {
        report.push_back(line);
        ++failures;
    };

    for (const Component& c : components) {
        const std::string own = ownFolder + "/" + c.fileName;
        struct stat st;
        if (::lstat(own.c_str(), &st) != 0) {
            report.push_back(c.fileName + ": not beside ctlEnroll (" + ownFolder + "), skipped");
            continue;
        }
        if (const std::string why = UnsafeReason(st); !why.empty()) {
            fail(own + " " + why + ": refused, nothing copied or registered");
            continue;
        }
        const FileVersion ownVersion = ReadFileVersion(reader, own);
        if (ownVersion == FileVersion{}) {
            fail(own + " carries no version record: nothing copied or registered");
            continue;
        }

        // The installed copy.
        const std::string installed = systemFolder + "/" + c.fileName;
        FileVersion installedVersion =
            sys::FileExists(installed) ? ReadFileVersion(reader, installed) : FileVersion{};
        if (IsNewer(ownVersion, installedVersion)) {
            std::string why;
            if (CopyInstalled(own, installed, why)) {
                report.push_back(c.fileName + " " + VersionText(ownVersion) + " installed as " + installed);
                installedVersion = ownVersion;
                const Registration r = RegisterServer(installed, why);
                if (r == Registration::NotLoadable) {
                    fail(installed + " cannot be loaded: " + why);
                    break;  // a file that cannot be loaded ends the run
                }
                if (r != Registration::Done) fail(installed + " is not registered: " + why);
                else report.push_back(installed + " registered");
            } else {
                fail(own + " cannot be copied to " + installed + ": " + why);
            }
        }

        // The server the registry names for the component.
        std::string registered = GetRegisteredServerPath(c.progId);
        FileVersion registeredVersion = registered.empty() ? FileVersion{} : ReadFileVersion(reader, registered);
        if (IsNewer(ownVersion, registeredVersion)) {
            // The installed copy when it is in place, else the own copy.
            std::string target = own;
            if (!IsNewer(ownVersion, installedVersion) && CheckSource(installed).empty()) target = installed;
            std::string why;
            const Registration r = RegisterServer(target, why);
            if (r == Registration::NotLoadable) {
                fail(target + " cannot be loaded: " + why);
                break;
            }
            if (r != Registration::Done) fail(target + " is not registered: " + why);
            else report.push_back(target + " registered");
            registered = GetRegisteredServerPath(c.progId);
            registeredVersion = registered.empty() ? FileVersion{} : ReadFileVersion(reader, registered);
        }
        if (IsNewer(ownVersion, registeredVersion)) {
            fail(registered.empty()
                     ? sys::ToUtf8(c.progId) + " names no existing server in the class registry"
                     : sys::ToUtf8(c.progId) + " is registered with " + registered + " " +
                           VersionText(registeredVersion) + ", older than " + VersionText(ownVersion));
        } else {
            report.push_back(sys::ToUtf8(c.progId) + " " + VersionText(registeredVersion) + " is installed: " +
                             registered);
        }
    }
    if (failures == 0) return 0;
    AddFailureText(components, report);
    return 1;
}

}  // namespace rechnova::enroll
