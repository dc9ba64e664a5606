// Installation of the carried components by version, and their registration.
#include "enroll.h"

#include "reportviewversion.h"

#include <rechnova/com.h>
#include <rechnova/moduleversion.h>
#include <rechnova/registry.h>
#include <rechnova/sysutil.h>
#include <rechnova/threaderror.h>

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

// True when the caller or root owns the object: nobody else may change it.
bool OwnedByCallerOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Why a file may not be copied or loaded: empty when it is a regular file that
// only the caller or root owns and only its owner may write.
std::string UnsafeReason(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is no regular file";
    if (!OwnedByCallerOrRoot(st)) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "may be written by group or others";
    return {};
}

// Why the files of a folder cannot be trusted: empty when it is a folder that
// only the caller or root owns and only its owner may write.
std::string UnsafeFolderReason(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "is no folder";
    if (!OwnedByCallerOrRoot(st)) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "may be written by group or others";
    return {};
}

std::string FolderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// A file and its folder checked together: empty when both may be trusted.
std::string CheckSource(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (std::string why = UnsafeReason(st); !why.empty()) return why;
    if (std::string why = UnsafeFolderReason(FolderOf(path)); !why.empty()) return "lies in a folder that " + why;
    return {};
}

// Why a registered server cannot be trusted, judged by the file it resolves
// to (a link is followed, as the loader follows it): that file must pass
// UnsafeReason, its folder UnsafeFolderReason, and every folder above may be
// written by its owner only (the caller or root), or by everyone with the
// sticky bit set, where nobody may replace the entries of others. Empty when
// it may be trusted.
std::string CheckRegistered(const std::string& path) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error) return "cannot be resolved: " + error.message();
    const std::string resolved = target.string();
    const std::string named = resolved == path ? std::string() : "resolves to " + resolved + ", which ";
    struct stat st;
    if (::lstat(resolved.c_str(), &st) != 0) return named + "cannot be read: " + std::strerror(errno);
    if (std::string why = UnsafeReason(st); !why.empty()) return named + why;
    std::filesystem::path folder = target.parent_path();
    if (std::string why = UnsafeFolderReason(folder.string()); !why.empty())
        return named + "lies in a folder that " + why;
    while (folder.has_relative_path()) {
        folder = folder.parent_path();
        if (::stat(folder.c_str(), &st) != 0) return named + "lies below " + folder.string() + ", which cannot be read";
        const bool sharedSticky = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
        if (!OwnedByCallerOrRoot(st) && !sharedSticky)
            return named + "lies below " + folder.string() + ", which belongs to another user (uid " +
                   std::to_string(st.st_uid) + ")";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sharedSticky)
            return named + "lies below " + folder.string() + ", which group or others may write";
    }
    return {};
}

// The system component folder, created 0755 whatever the umask when it is
// missing; an existing one must pass UnsafeFolderReason. Empty when usable.
std::string PrepareSystemFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0755) == 0) {
        // The umask may have taken bits away; never adds any.
        if (::chmod(folder.c_str(), 0755) != 0) return std::strerror(errno);
    } else if (errno != EEXIST) {
        return std::string("cannot be created: ") + std::strerror(errno);
    }
    return UnsafeFolderReason(folder);
}

// Copies `from` to `to` through a temporary file in the target folder (which
// PrepareSystemFolder made ready): the target is either the old or the
// complete new file, with mode 0644. The source is checked again on the open
// descriptor.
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
    std::string temp = to + ".XXXXXX";
    const int out = ::mkstemp(temp.data());
    if (out < 0) {
        why = std::strerror(errno);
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
    } else {
        SetErrorInfo(0, nullptr);  // what the entry point says of its failure, nothing older
        if (const HRESULT hr = entry(); FAILED(hr)) {
            result = Registration::EntryFailed;
            why = kRegisterEntry + std::string(" failed with ") + Hex(static_cast<uint32_t>(hr)) + " (" +
                  sys::ToUtf8(HResultMessage(hr)) + ")";
            // A library's refusal names its reason (a path that is not valid UTF-8, say).
            if (const std::wstring text = ThreadErrorDescription(); !text.empty()) why += ": " + sys::ToUtf8(text);
        }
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

std::string GetRegisteredServerPath(const std::wstring& progId, bool* program) {
    if (program) *program = false;
    CLSID clsid{};
    if (CLSIDFromProgID(progId.c_str(), &clsid) != S_OK) return {};
    const std::wstring key = L"CLSID\\" + GuidToString(clsid);
    std::string refused;  // a path that is not absolute names no file of the registry's
    std::optional<std::wstring> value = registry::GetPathValue(key + L"\\InprocServer32", &refused);
    if (!value && refused.empty()) {
        value = registry::GetPathValue(key + L"\\LocalServer32", &refused);
        if (program) *program = value.has_value();
    }
    if (!value) return {};
    const std::string path = sys::ToUtf8(*value);
    return sys::FileExists(path) ? path : std::string();
}

const std::vector<Component>& CarriedComponents() {
    static const std::vector<Component> kComponents = {
        {"libReportView.so", L"Rechnova.ReportView", "Rechnova report renderer and PDF writer",
         {REPORTVIEW_VERSION_MAJOR << 16 | REPORTVIEW_VERSION_MINOR,
          REPORTVIEW_VERSION_BUILD << 16 | REPORTVIEW_VERSION_REVISION}},
    };
    return kComponents;
}

Folders InstallationFolders() {
    const std::string bin = sys::ModuleFolder(nullptr);
    if (bin.empty()) return {};
    const std::string lib = std::filesystem::path(bin).parent_path().string() + "/lib";
    return {lib, lib + "/rechnova"};
}

Command ParseArguments(int argc, const char* const* argv) {
    if (argc <= 1) return Command::Run;
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) return Command::Help;
    return Command::Refused;
}

std::string UsageText() {
    return "Usage: ctlEnroll [-h | --help]\n"
           "Installs the components carried beside the program (in <prefix>/lib) into the system\n"
           "component folder <prefix>/lib/rechnova and registers them in the class registry\n"
           "($RECHNOVA_REGISTRY, else ~/.config/rechnova/registry).\n"
           "Exit status: 0 when every carried component is installed and registered, 1 otherwise,\n"
           "2 for a wrong command line.\n";
}

int Enroll(const std::string& ownFolder, const std::string& systemFolder, const std::vector<Component>& components,
           std::vector<std::string>& report) {
    CModuleVersion reader;  // one reader for every read of the run
    int failures = 0;
    auto fail = [&](const std::string& line) {
        report.push_back(line);
        ++failures;
    };
    // The server the registry names for a ProgID, and its version.
    auto registeredServer = [&](const std::wstring& progId, FileVersion& version) {
        std::string path = GetRegisteredServerPath(progId);
        version = path.empty() ? FileVersion{} : ReadFileVersion(reader, path);
        return path;
    };
    // Why a creation in this installation refuses the registered server: the
    // creation's own check of another installation, its text as it stands.
    auto refusedByCreation = [](const std::wstring& progId) {
        bool program = false;
        const std::string path = GetRegisteredServerPath(progId, &program);
        return path.empty() ? std::string() : sys::OtherInstallation(path, program);
    };
    auto samePath = [](const std::string& a, const std::string& b) {
        std::error_code ec;
        return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
    };
    const std::string ownFolderUnsafe = UnsafeFolderReason(ownFolder);

    for (const Component& c : components) {
        const std::string own = ownFolder + "/" + c.fileName;
        const std::string progId = sys::ToUtf8(c.progId);
        struct stat st;
        if (::lstat(own.c_str(), &st) != 0) {
            // Nothing to install: enough when the registry already names a copy
            // at least as new as the one this program carries.
            FileVersion registeredVersion;
            const std::string registered = registeredServer(c.progId, registeredVersion);
            const std::string refused = registered.empty() ? std::string() : refusedByCreation(c.progId);
            if (!registered.empty() && !refused.empty())
                fail(own + " is missing, and " + progId + " is registered with " + registered +
                     ", which a creation refuses: " + refused);
            else if (!registered.empty() && registeredVersion != FileVersion{} && !IsNewer(c.carried, registeredVersion))
                report.push_back(c.fileName + ": not beside ctlEnroll (" + ownFolder + "); " + progId + " " +
                                 VersionText(registeredVersion) + " is installed: " + registered);
            else
                fail(own + " is missing, and the class registry names no " + progId + " " +
                     VersionText(c.carried) + " or newer: nothing installed");
            continue;
        }
        std::string unsafe = UnsafeReason(st);
        if (unsafe.empty() && !ownFolderUnsafe.empty()) unsafe = "lies in a folder that " + ownFolderUnsafe;
        if (!unsafe.empty()) {
            fail(own + " " + unsafe + ": refused, nothing copied or registered");
            continue;
        }
        const FileVersion ownVersion = ReadFileVersion(reader, own);
        if (ownVersion == FileVersion{}) {
            fail(own + " carries no version record: nothing copied or registered");
            continue;
        }

        // The installed copy: replaced when the own copy is newer. A system
        // folder that fails its checks is refused whatever it holds: nothing
        // is installed into it or registered from it.
        const std::string installed = systemFolder + "/" + c.fileName;
        const std::string systemUnsafe = PrepareSystemFolder(systemFolder);
        FileVersion installedVersion =
            sys::FileExists(installed) ? ReadFileVersion(reader, installed) : FileVersion{};
        if (!systemUnsafe.empty()) {
            fail("the system component folder " + systemFolder + " " + systemUnsafe + ": " + own +
                 " is not installed; only root or the caller may own it and only its owner write it (chmod go-w)");
        } else if (IsNewer(ownVersion, installedVersion)) {
            if (std::string why; CopyInstalled(own, installed, why)) {
                report.push_back(c.fileName + " " + VersionText(ownVersion) + " installed as " + installed);
                installedVersion = ownVersion;
            } else {
                fail(own + " cannot be copied to " + installed + ": " + why);
            }
        }
        // Usable: at least the own version, and nobody else may have changed it.
        const bool installedUsable =
            systemUnsafe.empty() && !IsNewer(ownVersion, installedVersion) && CheckSource(installed).empty();

        // The registry names the installed copy when there is a usable one,
        // else at least a server as new as the own copy.
        FileVersion registeredVersion;
        std::string registered = registeredServer(c.progId, registeredVersion);
        // (A newer server elsewhere is left as it is.)
        // A registered server that fails the checks (a copy in an unsafe
        // folder) is replaced, unless it is newer than what would replace it:
        // then the run fails naming it, and an administrator decides.
        const std::string registeredWhy = registered.empty() ? std::string() : CheckRegistered(registered);
        const bool registeredUnsafe = !registeredWhy.empty();
        const FileVersion replacement = installedUsable ? installedVersion : ownVersion;
        if (registeredUnsafe && IsNewer(registeredVersion, replacement)) {
            fail(progId + " is registered with " + registered + " " + VersionText(registeredVersion) + ", which " +
                 registeredWhy + "; it is newer than " + VersionText(replacement) +
                 " and is not replaced by the older copy: remove the newer one or make it safe");
            continue;
        }
        const bool needed = registeredUnsafe ||
                            (installedUsable ? IsNewer(installedVersion, registeredVersion) ||
                                                  (!samePath(registered, installed) &&
                                                   !IsNewer(registeredVersion, installedVersion))
                                            : IsNewer(ownVersion, registeredVersion));
        if (needed) {
            const std::string target = installedUsable ? installed : own;
            std::string why;
            const Registration r = RegisterServer(target, why);
            if (r == Registration::NotLoadable) {
                fail(target + " cannot be loaded: " + why);
                break;  // a file that cannot be loaded ends the run
            }
            if (r != Registration::Done) fail(target + " is not registered: " + why);
            else report.push_back(target + " registered");
            registered = registeredServer(c.progId, registeredVersion);
        }
        if (IsNewer(ownVersion, registeredVersion)) {
            fail(registered.empty() ? progId + " names no existing server in the class registry"
                                    : progId + " is registered with " + registered + " " +
                                          VersionText(registeredVersion) + ", older than " + VersionText(ownVersion));
        } else if (std::string why = CheckRegistered(registered); !why.empty()) {
            fail(progId + " is registered with " + registered + ", which " + why);
        } else if (const std::string refused = refusedByCreation(c.progId); !refused.empty()) {
            fail(progId + " is registered with " + registered + ", which a creation refuses: " + refused);
        } else {
            report.push_back(progId + " " + VersionText(registeredVersion) + " is installed: " + registered);
        }
    }
    if (failures == 0) return 0;
    AddFailureText(components, report);
    return 1;
}

}  // namespace rechnova::enroll
