// Working folders: the service rule, the choice of the folder, the live lock
// and the sweep.
#include <rechnova/workfolder.h>

#include <rechnova/ini.h>
#include <rechnova/rpc.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rechnova::sys {

namespace {

constexpr const char* kProductFolder = "kavrin";
constexpr size_t kMaxSettingLength = 261;
// Stands for a missing TMPDIR_CSIDL key: no value can hold it.
constexpr const wchar_t* kMissing = L"\x01";

std::string TrimFolder(std::string path) {
    while (!path.empty() && (path.back() == ' ' || path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the folder and its missing parents (0700), as the special folders are expected to exist.
bool EnsureFolderTree(const std::string& path) {
    if (path.empty()) return false;
    if (IsDirectory(path)) return true;
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string part = path.substr(0, pos);
        if (!IsDirectory(part) && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return ::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && IsDirectory(path));
}

std::string LowerAscii(std::string text) {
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

struct SweepContext {
    const std::atomic<bool>& stop;
    const std::function<time_t()>& now;
    const SweepLog& log;

    void Log(const std::string& path, const char* what, long long age) const {
        if (log) log(path, what, age);
    }
};

// Deletes the folder `name` inside the open folder parentFd with everything
// in it. Entries are opened relative to their folder and never through a
// symbolic link: a link is removed as a link. `path` (ending with '/') is for
// the log lines only. Answers true when a stop was requested.
int TryLiveLock(int parentFd, const char* name);

bool DeleteTreeAt(int parentFd, const char* name, const std::string& path, const SweepContext& ctx) {
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
        const long long age = EntryTime(fd, entry->d_name, &created) ? static_cast<long long>(ctx.now() - created) : 0;
        if (S_ISDIR(st.st_mode)) {
            const std::string sub = path + entry->d_name + "/";
            // A sub-folder that someone holds live (a folder moved or linked in
            // by hard link is not ours to take) stays, and so does its parent.
            const int lockFd = TryLiveLock(fd, entry->d_name);
            if (lockFd == -1) {
                ctx.Log(sub, "scanned/live", age);
                continue;
            }
            ctx.Log(sub, "scanned/delete", age);
            const bool subStopped = DeleteTreeAt(fd, entry->d_name, sub, ctx);
            if (lockFd >= 0) ::close(lockFd);
            if (subStopped) {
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

// Takes the live lock of the folder `name` in parentFd without waiting: the
// descriptor that holds it (-2 when it cannot be opened or the file system
// has no locks), or -1 when another holder has it.
int TryLiveLock(int parentFd, const char* name) {
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -2;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(fd);
        return held ? -1 : -2;
    }
    return fd;
}

}  // namespace

bool IsRunAsService() {
    const char* invocation = std::getenv("INVOCATION_ID");
    if (invocation && *invocation) return true;
    const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        ::close(tty);
        return false;
    }
    const char* session = std::getenv("XDG_SESSION_ID");
    return !(session && *session);
}

std::string ProductFolder(const std::string& value, const std::string& leaf, FolderFault* fault) {
    auto refuse = [fault](const std::string& folder, const FolderRefusal& why) {
        if (fault) *fault = FolderFault{folder, why};
        return std::string();
    };
    std::string base;
    if (FileExists(value)) {
        base = TrimFolder(value);
    } else {
        const int csidl = SpecialFolderId(value);
        if (csidl < 0) return refuse(value, {FolderReason::kNoName});
        base = TrimFolder(SpecialFolder(csidl));
        if (base.empty()) return refuse(value, {FolderReason::kNoHome});
        if (!EnsureFolderTree(base)) return refuse(base, {FolderReason::kSystem, errno});
    }
    // A relative setting (or environment folder) is taken below the current folder once, here:
    // the paths handed on (a print's PDF, an attachment) must be absolute to be taken.
    if (!base.empty() && base[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return refuse(base, {FolderReason::kSystem, errno});
        base = std::string(cwd) + (std::string(cwd) == "/" ? "" : "/") + base;
    }
    // The product's folders must be this user's own and are kept private: a
    // folder that another user made (or a link planted in a shared base) is
    // refused by name.
    FolderRefusal why;
    std::string path = base + "/" + kProductFolder;
    if (!EnsurePrivateFolder(path, &why, /*makePrivate=*/true)) return refuse(path, why);
    for (size_t from = 0; from <= leaf.size();) {
        size_t end = leaf.find('/', from);
        if (end == std::string::npos) end = leaf.size();
        path += "/" + leaf.substr(from, end - from);
        if (!EnsurePrivateFolder(path, &why, /*makePrivate=*/true)) return refuse(path, why);
        from = end + 1;
    }
    return path + "/";
}

std::string PracticeLeaf(const std::string& leaf) { return leaf + "/" + rpc::PracticeKey(); }

std::string ChooseWorkFolder(const std::string& settingsFile, const std::string& leaf, bool service,
                             FolderFault* fault, const OwnFolderMaker& makeOwn) {
    FolderFault local;
    if (!fault) fault = &local;
    *fault = FolderFault{};
    std::wstring setting = ini::GetString(settingsFile, L"PARAMS", L"TMPDIR_CSIDL", kMissing);
    const bool present = setting != kMissing;
    if (setting.size() > kMaxSettingLength) setting.resize(kMaxSettingLength);

    // The candidates in their order; an empty one stands for the user's own
    // temporary folder, which is made only when it is tried.
    const std::string kTemp;
    const std::string kLocal = "CSIDL_LOCAL_APPDATA";
    std::vector<std::string> candidates;
    if (present)
        candidates = {ToUtf8(setting), kTemp};
    else if (service)
        candidates = {kTemp, kLocal};
    else
        candidates = {kLocal, kTemp};

    for (size_t i = 0; i < candidates.size(); ++i) {
        std::string value = candidates[i];
        if (present && i == 0 && value.empty()) {  // an empty value names no folder
            *fault = FolderFault{value, {FolderReason::kNoName}};
            continue;
        }
        if (value.empty()) {
            std::string folder;
            FolderRefusal why;
            value = UserTempPath(&folder, &why);
            if (value.empty()) {
                *fault = FolderFault{folder, why};
                continue;
            }
        }
        std::string chosen = ProductFolder(value, leaf, fault);
        if (!chosen.empty() && makeOwn) chosen = makeOwn(chosen, fault);
        if (!chosen.empty()) {
            *fault = FolderFault{};
            return chosen;
        }
    }
    return std::string();
}

namespace {
thread_local LiveFolderWatch* t_watch = nullptr;
}  // namespace

LiveFolderWatch::LiveFolderWatch() : m_outer(t_watch) { t_watch = this; }

LiveFolderWatch::~LiveFolderWatch() { t_watch = m_outer; }

bool LiveFolderLock::Acquire(const std::string& folder) {
    Release();
    const std::string path = TrimFolder(folder);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        if (t_watch) t_watch->m_missed.push_back(path);
        return false;
    }
    m_fd = fd;
    if (t_watch) t_watch->m_taken.push_back(path);
    return true;
}

bool RemoveDeadFolder(const std::string& folder) {
    const std::string path = TrimFolder(folder);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 ||
        LowerAscii(path.substr(0, slash + 1)).find(std::string("/") + kProductFolder + "/") == std::string::npos)
        return false;
    const std::string name = path.substr(slash + 1);
    const int dirFd = ::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    const bool gone = RemoveDeadFolderAt(dirFd, name);
    ::close(dirFd);
    return gone;
}

bool RemoveDeadFolderAt(int parentFd, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    const int lockFd = TryLiveLock(parentFd, name.c_str());
    if (lockFd == -1) return false;
    const std::atomic<bool> stop{false};
    const std::function<time_t()> now = [] { return time(nullptr); };
    const SweepLog none;
    DeleteTreeAt(parentFd, name.c_str(), name + "/", SweepContext{stop, now, none});
    if (lockFd >= 0) ::close(lockFd);
    struct stat st;
    return ::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
}

int OpenFolderNoLinks(const std::string& path) {
    if (path.empty() || path.front() != '/') return -1;
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = 1;
    while (fd >= 0 && at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        int next = -1;
        if (part != "." && part != "..")
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

void LiveFolderLock::Release() {
    if (m_fd >= 0) ::close(m_fd);  // closing the last descriptor releases the lock
    m_fd = -1;
}

SweepResult Sweep(const SweepSpec& spec, const std::atomic<bool>& stop, const std::function<time_t()>& now,
                  const SweepLog& log) {
    SweepResult result;
    if (stop.load() || spec.folder.empty()) return result;
    // Only the product's own folders are ever swept.
    if (!spec.mustContain.empty() &&
        LowerAscii(spec.folder).find(LowerAscii(spec.mustContain)) == std::string::npos)
        return result;
    const int dirFd = ::open(spec.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return result;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return result;
    }
    // The names in their order, so that a round goes on where its last sweep
    // stopped whatever order the file system lists them in, and whatever was
    // deleted or added meanwhile.
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (::fnmatch(spec.pattern.c_str(), entry->d_name, FNM_CASEFOLD) != 0) continue;
        if (!spec.after.empty() && !(spec.after < entry->d_name)) continue;
        names.emplace_back(entry->d_name);
    }
    std::sort(names.begin(), names.end());

    const SweepContext ctx{stop, now, log};
    bool ended = true;  // every name was looked at
    for (const std::string& name : names) {
        if (stop.load() || (spec.maxEntries > 0 && result.examined >= spec.maxEntries)) {
            ended = false;
            break;
        }
        ++result.examined;
        result.last = name;
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        const bool folder = spec.kind == SweepSpec::Kind::Folders;
        if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;

        const std::string path = spec.folder + name + (folder ? "/" : "");
        time_t created = 0;
        const bool known = EntryTime(dirFd, name.c_str(), &created);
        const long long age = known ? static_cast<long long>(now() - created) : 0;
        if (!known || age <= spec.ttl) {
            ctx.Log(path, "scanned/drop", age);
            continue;
        }
        if (!folder) {
            ctx.Log(path, "scanned/delete", age);
            if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++result.deleted;
            continue;
        }
        // A live folder stays; the lock is held while the folder goes, so no
        // holder can take it meanwhile.
        const int lockFd = TryLiveLock(dirFd, name.c_str());
        if (lockFd == -1) {
            ctx.Log(path, "scanned/live", age);
            continue;
        }
        ctx.Log(path, "scanned/delete", age);
        const bool stopped = DeleteTreeAt(dirFd, name.c_str(), path, ctx);
        if (lockFd >= 0) ::close(lockFd);
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ++result.deleted;
        if (stopped) {
            ended = false;
            break;
        }
    }
    ::closedir(dir);  // closes dirFd
    result.complete = ended && !stop.load();
    return result;
}

}  // namespace rechnova::sys
