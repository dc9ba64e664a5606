// Folders, module paths, host and OS description, tick count, file times and
// system error texts.
#include <rechnova/sysutil.h>
#include <rechnova/logappend.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace rechnova::sys {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string StripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string HomeFolder() {
    std::string home = Env("HOME");
    if (!home.empty()) return StripTrailingSlashes(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return StripTrailingSlashes(found->pw_dir);
    return std::string();
}

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::string DataHome() {
    std::string xdg = Env("XDG_DATA_HOME");
    if (!xdg.empty() && xdg[0] == '/') return StripTrailingSlashes(xdg);
    std::string home = HomeFolder();
    if (home.empty()) return std::string();
    return (home == "/" ? std::string() : home) + "/.local/share";
}

std::string ExecutablePath() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string TrimBlanks(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// One value of an os-release file: unquotes "..." or '...' and resolves the
// backslash escapes that the format allows inside double quotes.
std::string OsReleaseValue(std::string_view raw) {
    std::string value = TrimBlanks(raw);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        char quote = value.front();
        std::string out;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return value;
}

bool ReadOsRelease(const char* path, std::string* pretty, std::string* name, std::string* version) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = TrimBlanks(std::string_view(line).substr(0, eq));
        std::string value = OsReleaseValue(std::string_view(line).substr(eq + 1));
        if (key == "PRETTY_NAME") *pretty = value;
        else if (key == "NAME") *name = value;
        else if (key == "VERSION") *version = value;
    }
    return true;
}

}  // namespace

int SpecialFolderId(const std::string& name) {
    static constexpr struct {
        const char* name;
        int csidl;
    } kNames[] = {
        {"CSIDL_LOCAL_APPDATA", CSIDL_LOCAL_APPDATA},       {"CSIDL_APPDATA", CSIDL_APPDATA},
        {"CSIDL_COMMON_APPDATA", CSIDL_COMMON_APPDATA},     {"CSIDL_COMMON_DOCUMENTS", CSIDL_COMMON_DOCUMENTS},
        {"CSIDL_COMMON_TEMPLATES", CSIDL_COMMON_TEMPLATES}, {"CSIDL_TEMPLATES", CSIDL_TEMPLATES},
    };
    for (const auto& entry : kNames)
        if (name == entry.name) return entry.csidl;
    return -1;
}

std::string SpecialFolder(int csidl) {
    switch (csidl) {
        case CSIDL_APPDATA:
        case CSIDL_LOCAL_APPDATA:
        case CSIDL_COMMON_APPDATA:
            return DataHome();
        case CSIDL_COMMON_DOCUMENTS: {
            std::string base = DataHome();
            return base.empty() ? base : base + "/Documents";
        }
        case CSIDL_COMMON_TEMPLATES:
        case CSIDL_TEMPLATES: {
            std::string base = DataHome();
            return base.empty() ? base : base + "/Templates";
        }
        default:
            return std::string();
    }
}

std::string TempPath() {
    std::string path = Env("TMPDIR");
    if (path.empty()) path = "/tmp";
    if (path.back() != '/') path += '/';
    return path;
}

namespace {

// The folder is one of the effective user's that no one else may use; with
// makePrivate, one of the user's that others may use is made private.
bool IsPrivateFolder(const std::string& path, FolderRefusal* why, bool makePrivate = false) {
    auto refuse = [why](FolderReason reason, long detail = 0) {
        if (why) *why = FolderRefusal{reason, detail};
        return false;
    };
    struct stat info {};
    if (path.empty()) return refuse(FolderReason::kNoFolder);
    if (::lstat(path.c_str(), &info) != 0) return refuse(FolderReason::kSystem, errno);
    if (S_ISLNK(info.st_mode)) return refuse(FolderReason::kSymbolicLink);
    if (!S_ISDIR(info.st_mode)) return refuse(FolderReason::kNotFolder);
    if (info.st_uid != ::geteuid()) return refuse(FolderReason::kOtherOwner, static_cast<long>(info.st_uid));
    if ((info.st_mode & 077) != 0 && !(makePrivate && ::chmod(path.c_str(), 0700) == 0))
        return refuse(FolderReason::kOpenToOthers, static_cast<long>(info.st_mode & 07777));
    return true;
}

}  // namespace

std::string FolderModeText(long mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string FolderRefusalText(const FolderRefusal& refusal) {
    switch (refusal.reason) {
        case FolderReason::kNone: return {};
        case FolderReason::kSystem: return SystemErrorText(static_cast<int>(refusal.detail));
        case FolderReason::kNoName: return "no folder and no special-folder name";
        case FolderReason::kNoHome: return "no home folder";
        case FolderReason::kNoFolder: return "no folder";
        case FolderReason::kSymbolicLink: return "a symbolic link";
        case FolderReason::kNotFolder: return "not a folder";
        case FolderReason::kOtherOwner: return "owned by user " + std::to_string(refusal.detail);
        case FolderReason::kOpenToOthers: return "open to other users (mode " + FolderModeText(refusal.detail) + ")";
        case FolderReason::kEveryNameTaken: return "every name is taken";
    }
    return {};
}

bool EnsurePrivateFolder(const std::string& path, FolderRefusal* why, bool makePrivate) {
    if (!path.empty() && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (why) *why = FolderRefusal{FolderReason::kSystem, errno};
        return false;
    }
    return IsPrivateFolder(path, why, makePrivate);
}

std::string UserTempPath(std::string* folder, FolderRefusal* why) {
    // The runtime folder is the session's: used as it is, never created here.
    std::string path = StripTrailingSlashes(Env("XDG_RUNTIME_DIR"));
    if (path.empty() || path[0] != '/' || !IsPrivateFolder(path, nullptr))
        path = TempPath() + "rechnova-" + std::to_string(::geteuid());
    if (folder) *folder = path;
    if (!EnsurePrivateFolder(path, why)) return std::string();
    return path + "/";
}

std::string ModulePath(const void* address) {
    if (!address) return ExecutablePath();
    Dl_info info;
    struct link_map* map = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) return std::string();
    // The executable's own entry carries no name.
    if (!map || !map->l_name || !*map->l_name) return ExecutablePath();
    char resolved[PATH_MAX];
    if (realpath(map->l_name, resolved)) return std::string(resolved);
    return std::string(map->l_name);
}

std::string ModuleFolder(const void* address) {
    std::string path = ModulePath(address);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string DataFolder() {
    std::string folder = Env("RECHNOVA_DATA_DIR");
    if (!folder.empty()) return StripTrailingSlashes(folder);
    return ModuleFolder(reinterpret_cast<const void*>(&DataFolder));
}

std::string OtherInstallation(const std::string& path, bool program) {
    if (!Env("RECHNOVA_DATA_DIR").empty()) return std::string();
    // The file the loader or exec reaches: a link, "/./" or "//" in the path as written does not
    // move a module or program into this installation.
    char real[PATH_MAX];
    const std::string resolved = ::realpath(path.c_str(), real) ? std::string(real) : path;
    const size_t slash = resolved.rfind('/');
    if (slash == std::string::npos) return std::string();
    const auto above = [](const std::string& at) {
        const size_t up = at.rfind('/');
        return up == std::string::npos || up == 0 ? std::string() : at.substr(0, up);
    };
    // Where the file's installation keeps its platform library, as its run path names it: a
    // program's ../lib; a module's own folder, else the one above (a component that ctlEnroll
    // installed into lib/rechnova belongs to lib/).
    std::string folder = resolved.substr(0, slash);
    std::vector<std::string> folders;
    if (program) {
        if (above(folder).empty()) return std::string();
        folders = {above(folder) + "/lib"};
    } else {
        folders = {folder};
        if (!above(folder).empty()) folders.push_back(above(folder));
    }
    const std::string ours = ModulePath(reinterpret_cast<const void*>(&DataFolder));
    struct stat own {}, other {};
    if (::stat(ours.c_str(), &own) != 0) return std::string();
    std::string theirs;
    for (const std::string& candidate : folders) {
        theirs = candidate + "/" + ours.substr(ours.rfind('/') + 1);
        folder = candidate;
        if (::stat(theirs.c_str(), &other) == 0) break;
        theirs.clear();
    }
    if (theirs.empty() || (own.st_dev == other.st_dev && own.st_ino == other.st_ino)) return std::string();
    const std::string dataFolder = DataFolder();
    return path + " belongs to the installation of " + folder + " (its platform library " + theirs +
           "), while this process runs on the platform library " + ours + ", whose folder " + dataFolder +
           " is the data folder: it would read and write the other installation's settings, tables and logs. " +
           (program ? std::string("Register the server program of this installation (in the bin folder beside ") + dataFolder +
                          ") in its place with its /RegServer"
                    : "Register the module of " + dataFolder + " in its place with regsvr") +
           ", or set RECHNOVA_DATA_DIR to the practice's data folder";
}

std::string HostName() {
    char buffer[HOST_NAME_MAX + 2] = {};
    if (gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0]) return std::string(buffer);
    std::ifstream in("/etc/hostname");
    std::string line;
    if (in && std::getline(in, line)) return TrimBlanks(line);
    return std::string();
}

std::string OsDescription() {
    std::string pretty, name, version;
    if (!ReadOsRelease("/etc/os-release", &pretty, &name, &version))
        ReadOsRelease("/usr/lib/os-release", &pretty, &name, &version);
    if (!pretty.empty()) return pretty;
    if (!name.empty()) return version.empty() ? name : name + " " + version;
    struct utsname uts;
    if (uname(&uts) == 0) return std::string(uts.sysname) + " " + uts.release;
    return std::string();
}

pid_t ForkForExec() {
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t child = ::fork();
    if (child != 0) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return child;
}

void DefaultSignalsForExec(const sigset_t* held) {
    struct sigaction byDefault{};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, held ? held : &none, nullptr);
}

int DefaultSignalsForSpawn(posix_spawnattr_t* attributes) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = 0;
    if (const int error = posix_spawnattr_getflags(attributes, &flags)) return error;
    if (const int error = posix_spawnattr_setsigmask(attributes, &none)) return error;
    if (const int error = posix_spawnattr_setsigdefault(attributes, &all)) return error;
    return posix_spawnattr_setflags(attributes, short(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

void TuneProgramAllocator() {
#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, kAllocatorTrimThreshold);
    mallopt(M_MMAP_THRESHOLD, kAllocatorMmapThreshold);
#endif
}

uint32_t GetTickCount() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

bool FileExists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

bool ReadRegularFile(const std::string& path, size_t limit, std::vector<unsigned char>* bytes, int* error,
                     struct stat* status) {
    bytes->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return *error = errno, false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    *error = ok ? 0 : errno;
    if (ok && status) *status = st;
    if (ok && !S_ISREG(st.st_mode)) ok = false, *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (ok && uint64_t(st.st_size) > limit) ok = false, *error = EFBIG;
    if (ok) {
        // Read to the end, never past the limit: the file may grow while it is read.
        bytes->resize(size_t(st.st_size));
        size_t done = 0;
        for (;;) {
            if (done == bytes->size()) {
                if (bytes->size() >= limit + 1) break;
                bytes->resize(std::min(limit + 1, std::max<size_t>(bytes->size() * 2, 4096)));
            }
            const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false, *error = errno;
                break;
            }
            if (n == 0) break;
            done += size_t(n);
        }
        bytes->resize(done);
        if (ok && done > limit) ok = false, *error = EFBIG;
    }
    ::close(fd);
    if (!ok) bytes->clear();
    return ok;
}

bool AppendToFile(int fd, const char* data, size_t size) {
    size_t written = 0;
    return AppendToFile(fd, data, size, &written);
}

namespace {

// What a log's lines may take before one could meet a full disk or the
// process's file-size limit, less a margin far above the lines on their way
// at once; at most 64 MiB, so that the room is judged anew from time to time.
// A descriptor that is no regular file (a pipe, a terminal) has the most.
int64_t RoomForLines(int fd) {
    constexpr int64_t kMost = int64_t(64) << 20;
    constexpr int64_t kMargin = int64_t(1) << 20;
    struct stat file {};
    if (::fstat(fd, &file) != 0) return 0;
    if (!S_ISREG(file.st_mode)) return kMost;
    int64_t room = kMost + kMargin;
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) != 0) return 0;
    room = std::min<int64_t>(room, int64_t(std::min<uint64_t>(uint64_t(disk.f_bavail) * disk.f_frsize, uint64_t(INT64_MAX))));
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        room = std::min<int64_t>(room, int64_t(limit.rlim_cur) - int64_t(file.st_size));
    return std::max<int64_t>(room - kMargin, 0);
}

}  // namespace

namespace {

std::atomic<bool> limitMetByWrites{false};

// The piece a write of `written` bytes left when it met the file-size limit is
// taken back, but only while the file ends at the limit: a write stops there,
// and nothing can follow it past the limit, so the file's last bytes are that
// piece. A file that ends elsewhere (the limit raised meanwhile and written on,
// emptied, or grown by another process whose limit is higher) keeps it.
bool TakeBackAtLimit(int fd, size_t written) {
    struct stat file {};
    rlimit limit{};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || ::getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY || uint64_t(file.st_size) != uint64_t(limit.rlim_cur) ||
        file.st_size < static_cast<off_t>(written))
        return false;
    return ::ftruncate(fd, file.st_size - static_cast<off_t>(written)) == 0;
}

}  // namespace

bool MeetFileSizeLimitByWrites() {
    struct sigaction now {};
    if (::sigaction(SIGXFSZ, nullptr, &now) != 0 || ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL))
        return false;
    limitMetByWrites.store(true, std::memory_order_relaxed);
    return true;
}

bool FileSizeLimitMetByWrites() { return limitMetByWrites.load(std::memory_order_relaxed); }

bool LogLineAppender::Append(int fd, const char* line, size_t size, bool head) {
    return Write(fd, line, size, head, false) == Outcome::kOut;
}

LogLineAppender::Outcome LogLineAppender::AppendBeforeLimit(int fd, const char* line, size_t size) {
    return Write(fd, line, size, false, FileSizeLimitMetByWrites());
}

LogLineAppender::Outcome LogLineAppender::Write(int fd, const char* line, size_t size, bool head, bool toLimit) {
    size_t written = 0;
    const auto bytes = static_cast<int64_t>(size);
    // While there is room for it, a line goes out at once, beside other
    // threads' lines: no full disk nor the file-size limit can tear it.
    if (!m_losing.load(std::memory_order_acquire) && m_room.fetch_sub(bytes, std::memory_order_relaxed) >= bytes) {
        if (AppendToFile(fd, line, size, &written)) return Outcome::kOut;
        const int error = errno;  // the room was misjudged (another process filled the disk, a quota, a lowered limit)
        if (m_failedWriteHook) m_failedWriteHook();
        std::lock_guard<std::mutex> guard(m_lock);
        m_room.store(0, std::memory_order_relaxed);
        // Other lines may have gone out beside this one: its piece is cut only
        // where it is known to be the file's end (at the limit); else it is marked.
        bool torn = written > 0;
        if (torn && toLimit && error == EFBIG) torn = !TakeBackAtLimit(fd, written);
        const Outcome outcome = Refused(error, torn, toLimit);
        errno = error;
        return outcome;
    }
    // Near the end of the room, and after a loss, lines go out one at a time: a
    // line torn by a failing write is marked before the next goes out, which then
    // starts on a line of its own.
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_losing.load(std::memory_order_relaxed) || head) {
        const Outcome outcome = AppendWholeOrCut(fd, line, size, toLimit);
        if (outcome != Outcome::kOut || head) return outcome;
        m_room.store(RoomForLines(fd), std::memory_order_relaxed);
        return outcome;
    }
    // The note goes out with the line, in one write: both whole, or both counted.
    char note[200];
    const int noteSize = std::snprintf(
        note, sizeof note, "%s<!-- **** %s%llu line(s) could not be written to this log: %s -->\r\n", m_torn ? "\r\n" : "",
        m_torn ? "the line above was cut; " : "", static_cast<unsigned long long>(m_lost), std::strerror(m_error));
    std::string out(note, static_cast<size_t>(std::max(noteSize, 0)));
    out.append(line, size);
    const Outcome outcome = AppendWholeOrCut(fd, out.data(), out.size(), toLimit);
    if (outcome != Outcome::kOut) return outcome;
    m_lost = 0;
    m_torn = false;
    m_room.store(RoomForLines(fd), std::memory_order_relaxed);
    m_losing.store(false, std::memory_order_release);
    return outcome;
}

LogLineAppender::Outcome LogLineAppender::AppendWholeOrCut(int fd, const char* data, size_t size, bool toLimit) {
    // Lines go out one at a time here: the file's end before the write is where
    // this line starts, so a piece of it that a failing write left is cut off
    // again. Only where that cut fails does the tear stay, for the next line to mark.
    struct stat before {};
    const bool known = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    size_t written = 0;
    if (AppendToFile(fd, data, size, &written)) return Outcome::kOut;
    const int error = errno;
    if (m_failedWriteHook) m_failedWriteHook();
    bool torn = written > 0;
    if (torn && known) {
        struct stat after {};
        if (::fstat(fd, &after) == 0 && after.st_size == before.st_size + static_cast<off_t>(written) &&
            ::ftruncate(fd, before.st_size) == 0)
            torn = false;
    }
    const Outcome outcome = Refused(error, torn, toLimit);
    errno = error;
    return outcome;
}

LogLineAppender::Outcome LogLineAppender::Refused(int error, bool torn, bool toLimit) {
    // A line the limit refused whole goes to the owner's next file, uncounted.
    if (toLimit && error == EFBIG && !torn) return Outcome::kAtLimit;
    Failed(error, torn);
    return Outcome::kLost;
}

bool LogLineAppender::Failed(int error, bool torn) {
    if (m_lost++ == 0)
        std::fprintf(stderr, "%s: a line could not be written (%s); lost lines are counted and the next line written "
                     "says how many\n", m_logName.c_str(), std::strerror(error));
    m_error = error;
    m_torn = m_torn || torn;
    m_room.store(0, std::memory_order_relaxed);
    m_losing.store(true, std::memory_order_release);
    return false;
}

int64_t LogLineAppender::FileBound(int64_t ownBound, int64_t longestLine) {
    if (FileSizeLimitMetByWrites()) return ownBound;  // the line that meets the limit tells
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return ownBound;
    return std::max<int64_t>(std::min<int64_t>(ownBound, static_cast<int64_t>(limit.rlim_cur) - longestLine), 0);
}

bool LogPathWatch::Replaced(const std::string& path, int fd) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (fd < 0 || now - m_lastCheckMs < kCheckEveryMs) return false;
    m_lastCheckMs = now;
    struct stat open {};
    struct stat named {};
    if (::fstat(fd, &open) != 0 || !S_ISREG(open.st_mode)) return false;
    // The file the path leads to: a log kept behind a link (set up so) is the file it names.
    return ::stat(path.c_str(), &named) != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}

void LogLineAppender::Lose(int error) {
    std::lock_guard<std::mutex> guard(m_lock);
    Failed(error, false);
}

uint64_t LogLineAppender::Lost() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lost;
}

bool AppendToFile(int fd, const char* data, size_t size, size_t* written) {
    *written = 0;
    // pwritev2 with RWF_APPEND writes at the end of the file under the file's
    // own lock only; write(2) would first take the position lock of the open
    // file, on which the threads of a server writing one log queue. A pipe or
    // terminal has no end to write at (ESPIPE), and a kernel without the flag
    // refuses it: write(2) then, but only before the first byte went out, since
    // on a descriptor without O_APPEND write(2) writes at its position, over
    // what the file holds. Any other error (a full disk, the file-size limit)
    // is the answer.
    static std::atomic<bool> kernelAppends{true};
    bool append = kernelAppends.load(std::memory_order_relaxed);
    bool appended = false;
    while (size > 0) {
        ssize_t n;
        if (append) {
            iovec piece{const_cast<char*>(data), size};
            n = ::pwritev2(fd, &piece, 1, 0, RWF_APPEND);
            if (n < 0 && !appended && (errno == ESPIPE || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
                if (errno != ESPIPE) kernelAppends.store(false, std::memory_order_relaxed);
                append = false;
                continue;
            }
            if (n > 0) appended = true;
        } else {
            n = ::write(fd, data, size);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {  // no byte taken and no error: nothing to wait for
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        *written += static_cast<size_t>(n);
    }
    return true;
}

bool FileCreationTime(const std::string& path, time_t* when) {
    struct statx info;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) == 0) {
        if (when) *when = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
        return true;
    }
    if (errno != ENOSYS) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (when) *when = st.st_mtime;
    return true;
}

int LastError() { return errno; }

std::string SystemErrorText(int code) {
    char buffer[256];
    return std::string(strerror_r(code, buffer, sizeof buffer));
}

std::string PathForMessage(const std::string& path) {
    constexpr size_t kLongest = 160, kHalf = kLongest / 2;
    if (path.size() <= kLongest) return path;
    auto continuation = [&](size_t at) { return (static_cast<unsigned char>(path[at]) & 0xC0) == 0x80; };
    size_t head = kHalf, tail = path.size() - kHalf;
    while (head > 0 && continuation(head)) --head;
    while (tail < path.size() && continuation(tail)) ++tail;
    return path.substr(0, head) + "\u2026" + path.substr(tail);
}

}  // namespace rechnova::sys
