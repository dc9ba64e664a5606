// Settings file, working folder, temporary names and the cleanup pass.
#include "objects/coresettings.h"

#include "objects/methodframe.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/ini.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace rechnova::core {

namespace {

void ModuleAnchor() {}

constexpr const char* kProductFolder = "kavrin";
constexpr const char* kWorkFolder = "Fakturo450";
constexpr size_t kMaxCsidlLength = 261;
// Most counter suffixes tried for a manager's folder whose plain name is taken.
constexpr int kMaxFolderSuffix = 10000;

// Trace texts are in the single-byte code page; paths are UTF-8.
std::string TraceText(const std::string& utf8) { return sys::ToCp1252(sys::FromUtf8(utf8)); }

void TraceLine(CInvoiceBase* trace, const std::string& text, LONG n1 = 0, LONG n2 = 0) {
    if (trace) trace->Trace(text, n1, n2);
}

// Removes trailing blanks and separators.
std::string TrimFolder(std::string path) {
    while (!path.empty() && (path.back() == ' ' || path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder (0700) when it is missing; true when a folder of that name exists afterwards.
bool EnsureFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    return errno == EEXIST && IsDirectory(path);
}

// Creates the folder and its missing parents (0700), as the special folders are expected to exist.
bool EnsureFolderTree(const std::string& path) {
    if (path.empty()) return false;
    if (IsDirectory(path)) return true;
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (!IsDirectory(part) && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return EnsureFolder(path);
}

// The folder that holds the manager's working folder (ending with '/'); empty when there is none.
std::string ParentFolder(const std::string& workDir) {
    const std::string own = TrimFolder(workDir);
    const size_t slash = own.find_last_of('/');
    return slash == std::string::npos ? std::string() : own.substr(0, slash + 1);
}

std::string ToLowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Creation time of an entry without following a link: birth time, else modification time.
bool EntryTime(int dirFd, const char* name, time_t* when) {
    struct statx info;
    if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) return false;
    *when = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
    return true;
}

struct PassContext {
    const std::atomic<bool>& stop;
    CInvoiceBase* trace;
    bool verbose;
    int ttl;
    const std::function<time_t()>& now;

    void Log(const std::string& path, const char* what, long long age) const {
        if (!verbose) return;
        TraceLine(trace, "cleanupThread: " + TraceText(path) + " " + what + "[" + std::to_string(age) + "," +
                             std::to_string(ttl) + "]");
    }
};

// Deletes the folder `name` inside the open folder parentFd with everything
// in it. Entries are opened relative to their folder and never through a
// symbolic link: a link is removed as a link. `path` (ending with '/') is for
// the log lines only. Answers true when a stop was requested.
bool DeleteFolderTreeAt(int parentFd, const char* name, const std::string& path, const PassContext& ctx) {
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ctx.stop.load();
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return ctx.stop.load();
    }
    bool stopped = false;
    while (struct dirent* entry = ::readdir(dir)) {
        if (ctx.stop.load()) {
            stopped = true;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        time_t created = 0;
        long long age = EntryTime(fd, entry->d_name, &created) ? static_cast<long long>(ctx.now() - created) : 0;
        if (S_ISDIR(st.st_mode)) {
            std::string sub = path + entry->d_name + "/";
            ctx.Log(sub, "scanned/delete", age);
            if (DeleteFolderTreeAt(fd, entry->d_name, sub, ctx)) {
                stopped = true;
                break;
            }
        } else {
            ctx.Log(path + entry->d_name, "scanned/delete", age);
            ::unlinkat(fd, entry->d_name, 0);
        }
    }
    ::closedir(dir);  // closes fd
    if (stopped || ctx.stop.load()) return true;
    ::unlinkat(parentFd, name, AT_REMOVEDIR);  // fails silently while something stays inside
    return false;
}

}  // namespace

// ------------------------------------------------------------------ settings

std::string CoreSettings::FilePath() {
    return sys::DataFolder(reinterpret_cast<const void*>(&ModuleAnchor)) + "/" + kFileName;
}

int CoreSettings::MaxLimit(const std::string& file) {
    int value = ini::GetInt(file, kSection, L"maxLimit", 20000);
    return value < 1000 ? 1000 : value;
}

int CoreSettings::Ttl(const std::string& file) {
    int value = ini::GetInt(file, kSection, L"ttl", 86400);
    if (value < 10800) return 10800;
    if (value > 1728000) return 1728000;
    return value;
}

bool CoreSettings::Verbose(const std::string& file) {
    int value = ini::GetInt(file, kSection, L"verbose", 0);
    if (value < 0) value = 0;
    if (value > 4) value = 1;
    return value > 0;
}

bool CoreSettings::ForcedAsService() {
    const std::string file = FilePath();
    int value = ini::GetInt(file, kSection, L"forcedAsService", -1);
    if (value == -1) {
        ini::WriteString(file, kSection, L"forcedAsService", L"0");  // a failed write-back is silent
        value = 0;
    }
    return value > 0;
}

std::string CoreSettings::TmpDirCsidl(const std::string& def) {
    std::wstring value = ini::GetString(FilePath(), kSection, L"TMPDIR_CSIDL", sys::FromUtf8(def));
    if (value.size() > kMaxCsidlLength) value.resize(kMaxCsidlLength);
    return sys::ToUtf8(value);
}

int CoreSettings::MaxDocuments(const std::string& file) {
    const int value = ini::GetInt(file, kSection, L"maxDocuments", 1000);
    return value < 1 ? 1 : value;
}

int CoreSettings::MaxXmlTextMB(const std::string& file) {
    const int value = ini::GetInt(file, kSection, L"maxXmlTextMB", 64);
    return value < 1 ? 1 : value;
}

bool IsRunAsService() {
    int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        ::close(tty);
        return false;
    }
    const char* session = std::getenv("XDG_SESSION_ID");
    return !(session && *session);
}

// ------------------------------------------------------------------ working folder

std::string BuildWorkingDir(const std::string& value, LONG instanceId, WorkingDirFault* fault) {
    auto refuse = [fault](const std::string& folder, const std::string& why) {
        if (fault) *fault = WorkingDirFault{folder, why};
        return std::string();
    };
    std::string base;
    if (FileExists(value)) {
        base = TrimFolder(value);
    } else {
        const int csidl = sys::SpecialFolderId(value);
        if (csidl < 0) return refuse(value, "no folder and no special-folder name");
        base = TrimFolder(sys::SpecialFolder(csidl));
        if (base.empty()) return refuse(value, "no home folder");
        if (!EnsureFolderTree(base)) return refuse(base, sys::SystemErrorText(errno));
    }

    // The product's folders must be this user's own and are kept private: a
    // folder that another user made (or a link planted in a shared base) is
    // refused by name.
    std::string why;
    std::string path = base + "/" + kProductFolder;
    if (!sys::EnsurePrivateFolder(path, &why, /*makePrivate=*/true)) return refuse(path, why);
    path += std::string("/") + kWorkFolder;
    if (!sys::EnsurePrivateFolder(path, &why, /*makePrivate=*/true)) return refuse(path, why);

    // The manager's own folder is made exclusively: a name that exists already
    // belongs to another manager (or an earlier run) and gets a counter suffix.
    const std::string stem = path + "/" + kWorkFolder + "_" + std::to_string(instanceId);
    for (int n = 0; n <= kMaxFolderSuffix; ++n) {
        std::string own = n == 0 ? stem : stem + "_" + std::to_string(n);
        if (::mkdir(own.c_str(), 0700) == 0) return own + "/";
        if (errno != EEXIST) return refuse(own, sys::SystemErrorText(errno));
    }
    return refuse(stem, "every name is taken");
}

std::string ResolveWorkingDir(LONG instanceId, CInvoiceBase* trace, WorkingDirFault* fault) {
    WorkingDirFault local;
    if (!fault) fault = &local;
    *fault = WorkingDirFault{};
    // The temporary folder is the user's own (never one that all users share);
    // it is made only when it is needed.
    auto userTemp = [fault]() {
        std::string folder, why;
        std::string temp = sys::UserTempPath(&folder, &why);
        if (temp.empty()) *fault = WorkingDirFault{folder, why};
        return temp;
    };
    std::string def = "CSIDL_LOCAL_APPDATA";
    if (IsRunAsService()) {
        std::string temp = userTemp();
        if (!temp.empty()) def = temp;
    }
    std::string dir = BuildWorkingDir(CoreSettings::TmpDirCsidl(def), instanceId, fault);
    if (!FileExists(dir)) {
        const std::string temp = userTemp();
        dir = temp.empty() ? std::string() : BuildWorkingDir(temp, instanceId, fault);
    }

    if (dir.empty())
        TraceLine(trace, "**** CAUTION workingDir is empty!!!! [" + TraceText(fault->Text()) + "]");
    else
        TraceLine(trace, "**** workingDir=[" + TraceText(dir) + "]");
    if (!dir.empty()) *fault = WorkingDirFault{};
    return dir;
}

std::string MakeTmpFilename(const std::string& workDir, const std::string& suffix, CInvoiceBase* trace) {
    if (workDir.empty() || !FileExists(workDir)) {
        TraceLine(trace, "GetTmpFilename: workDir [" + TraceText(workDir) + "] empty or not accesssible", 201, 0);
        return std::string();
    }
    std::string emergency;
    std::string name = CreateTickName(workDir, suffix, &emergency);
    if (!emergency.empty()) TraceLine(trace, "GetTmpFilename: emergencyName=[" + TraceText(emergency) + "]", 10, 0);
    return name;
}

// ------------------------------------------------------------------ cleanup

CleanupPassResult RunCleanupPass(const std::string& workDir, const std::string& settingsFile,
                                 const std::atomic<bool>& stop, CInvoiceBase* trace,
                                 const std::function<time_t()>& now, size_t skip) {
    CleanupPassResult result;
    try {
        const std::string parent = ParentFolder(workDir);
        const int maxLimit = CoreSettings::MaxLimit(settingsFile);
        PassContext ctx{stop, trace, CoreSettings::Verbose(settingsFile), CoreSettings::Ttl(settingsFile), now};

        if (stop.load() || parent.empty()) return result;
        // Only the product's own folder is ever cleaned (matched without case).
        if (ToLowerAscii(parent).find(ToLowerAscii(std::string("/") + kProductFolder + "/" + kWorkFolder)) ==
            std::string::npos)
            return result;

        int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd < 0) return result;
        DIR* dir = ::fdopendir(parentFd);
        if (!dir) {
            ::close(parentFd);
            return result;
        }
        const std::string pattern = std::string(kWorkFolder) + "_*";
        int count = 0;
        bool ended = true;  // the listing reached its end
        while (struct dirent* entry = ::readdir(dir)) {
            if (::fnmatch(pattern.c_str(), entry->d_name, FNM_CASEFOLD) != 0) continue;
            if (skip > 0) {  // looked at by an earlier pass of this round
                --skip;
                continue;
            }
            if (stop.load() || ++count > maxLimit) {
                ended = false;
                break;
            }
            ++result.examined;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            struct stat st;
            if (::fstatat(parentFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;

            std::string path = parent + entry->d_name + "/";
            time_t created = 0;
            bool known = EntryTime(parentFd, entry->d_name, &created);
            long long age = known ? static_cast<long long>(ctx.now() - created) : 0;
            if (!known || age <= ctx.ttl) {
                ctx.Log(path, "scanned/drop", age);
            } else {
                if (stop.load()) {
                    ended = false;
                    break;
                }
                ctx.Log(path, "scanned/delete", age);
                const bool stopped = DeleteFolderTreeAt(parentFd, entry->d_name, path, ctx);
                if (::fstatat(parentFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) ++result.deleted;
                if (stopped) {
                    ended = false;
                    break;
                }
            }
            if (stop.load()) {
                ended = false;
                break;
            }
        }
        ::closedir(dir);
        result.complete = ended;
    } catch (...) {
        // An exception ends the pass; it is recorded on this thread only.
        RecordCurrentException("Rechnova", RECHNOVA_FRAME_SITE, true);
    }
    return result;
}

namespace {

const std::function<time_t()>& SystemClock() {
    static const std::function<time_t()> kNow = [] { return ::time(nullptr); };
    return kNow;
}

// Where the passes of this process stand, per parent folder: a round looks at
// every entry once, in as many passes as it takes (a pass ends at maxLimit
// entries or when its manager goes); the next round starts an interval after
// the last one ended. One pass at a time per parent.
struct CleanupRound {
    bool running = false;
    size_t resume = 0;  // entries that the passes of the current round have looked at and left
    bool ended = false;
    std::chrono::steady_clock::time_point endedAt;
};

struct CleanupSchedule {
    std::mutex lock;
    std::map<std::string, CleanupRound> rounds;
};

CleanupSchedule& TheSchedule() {
    static CleanupSchedule* schedule = new CleanupSchedule;  // used by passes that may outlive static destructors
    return *schedule;
}

}  // namespace

CleanupPassResult RunCleanupPass(const std::string& workDir, const std::atomic<bool>& stop, CInvoiceBase* trace) {
    return RunCleanupPass(workDir, CoreSettings::FilePath(), stop, trace, SystemClock());
}

CleanupPassResult RunCleanupPass(const std::string& workDir, const std::atomic<bool>& stop, CInvoiceBase* trace,
                                 const std::function<time_t()>& now) {
    return RunCleanupPass(workDir, CoreSettings::FilePath(), stop, trace, now);
}

bool CleanupThread::Start(const std::string& workDir, CInvoiceBase* trace) {
    if (m_started) return false;
    m_started = true;
    const std::string parent = ParentFolder(workDir);
    if (parent.empty()) return false;
    size_t skip = 0;
    {
        CleanupSchedule& schedule = TheSchedule();
        std::lock_guard<std::mutex> guard(schedule.lock);
        CleanupRound& round = schedule.rounds[parent];
        if (round.running) return false;
        if (round.ended && std::chrono::steady_clock::now() - round.endedAt < kCleanupInterval) return false;
        round.running = true;
        round.ended = false;
        skip = round.resume;
    }
    try {
        // Everything the pass needs from the environment is resolved here, on
        // the starting thread; the pass gets copies and the shared stop flag.
        std::string settingsFile = CoreSettings::FilePath();
        std::shared_ptr<std::atomic<bool>> stop = m_stop;
        m_thread = std::thread([workDir, parent, settingsFile, stop, trace, skip] {
            const CleanupPassResult result = RunCleanupPass(workDir, settingsFile, *stop, trace, SystemClock(), skip);
            CleanupSchedule& schedule = TheSchedule();
            std::lock_guard<std::mutex> guard(schedule.lock);
            CleanupRound& round = schedule.rounds[parent];
            round.running = false;
            if (result.complete) {
                round.resume = 0;
                round.ended = true;
                round.endedAt = std::chrono::steady_clock::now();
            } else {
                round.resume = skip + result.examined - std::min(result.examined, result.deleted);
            }
        });
        return true;
    } catch (...) {
        CleanupSchedule& schedule = TheSchedule();
        std::lock_guard<std::mutex> guard(schedule.lock);
        schedule.rounds[parent].running = false;
        return false;
    }
}

void CleanupThread::Join() {
    RequestStop();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

}  // namespace rechnova::core
