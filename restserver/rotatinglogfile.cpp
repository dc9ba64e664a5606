// Rotating log file of the REST server.
#include "rotatinglogfile.h"

#include <rechnova/sysutil.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace rechnova::rest {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultMaxKB = 4000;
constexpr int64_t kDefaultReorgKB = 50;
constexpr size_t kMaxText = 1023;

void PutLine(FILE* file, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fwrite("\r\n", 1, 2, file);
}

int CurrentYear() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A move that never replaces a file at `to` (false with errno EEXIST when one
// is there) and also works across file systems: rename, else copy and remove.
bool MoveNotReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EXDEV) return false;
    std::error_code error;
    if (!fs::copy_file(from, to, fs::copy_options::none, error)) {
        errno = error == std::errc::file_exists ? EEXIST : EIO;
        return false;
    }
    int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return fs::remove(from, error);
}

}  // namespace

CRotatingLogFile::CRotatingLogFile(const std::string& path, int maxSizeKB, int reorgSizeKB, bool archive,
                                   const std::string& archiveDir)
    : m_xmlHeader(maxSizeKB < 0), m_archive(archive), m_archiveDir(archiveDir), m_fileName(path), m_append(path) {
    int64_t maxKB = std::llabs(static_cast<long long>(maxSizeKB));
    int64_t reorgKB = std::llabs(static_cast<long long>(reorgSizeKB));
    if (maxKB == 0) maxKB = kDefaultMaxKB;
    if (reorgKB == 0) reorgKB = kDefaultReorgKB;
    if (reorgKB > maxKB) {
        maxKB = kDefaultMaxKB;
        reorgKB = kDefaultReorgKB;
    }
    m_maxBytes = maxKB * 1024;
    m_reorgBytes = reorgKB * 1024;
}

CRotatingLogFile::~CRotatingLogFile() { Close(); }

bool CRotatingLogFile::OpenForAppend() {
    // Never follow a link planted in place of the log; a new file is private.
    int fd = ::open(m_fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    FILE* file = ::fdopen(fd, "ab");
    if (!file) {
        ::close(fd);
        return false;
    }
    m_file = std::shared_ptr<FILE>(file, [](FILE* open) { std::fclose(open); });
    return true;
}

int64_t CRotatingLogFile::OpenSize() const {
    struct stat info {};
    return m_file && ::fstat(::fileno(m_file.get()), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

int64_t CRotatingLogFile::Bound() const {
    return sys::LogLineAppender::FileBound(m_maxBytes, static_cast<int64_t>(kMaxText + 2));
}

bool CRotatingLogFile::Write(const std::string& text) {
    if (m_fileName.empty()) return false;
    try {
        // The line with its line break is made on the stack: no allocation per line.
        const size_t length = std::min(text.size(), kMaxText);
        char line[kMaxText + 2];
        std::memcpy(line, text.data(), length);
        line[length] = '\r';
        line[length + 1] = '\n';
        const size_t lineSize = length + 2;
        std::shared_ptr<FILE> file;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!Ready()) return false;
            m_size += static_cast<int64_t>(lineSize);
            file = m_file;
        }
        // The header went out through the stream and was flushed; lines go straight to the descriptor.
        const auto outcome = m_append.AppendBeforeLimit(::fileno(file.get()), line, lineSize);
        if (outcome == sys::LogLineAppender::Outcome::kOut) return true;
        const int error = errno;
        file.reset();  // a rotation waits for the lines in flight on its file: this one is done
        std::lock_guard<std::mutex> guard(m_lock);
        if (outcome == sys::LogLineAppender::Outcome::kAtLimit) return WriteAtLimit(line, lineSize);
        // Refused by the file-size limit: the next line starts a new file, where the note of the loss lands.
        if (error == EFBIG) m_fileLimitMet = true;
        return false;
    } catch (...) {
        return false;
    }
}

bool CRotatingLogFile::Ready() {
    // The file stays open between lines; a file that has grown over the
    // limit is archived before the next line, as at opening.
    // A log removed or moved away meanwhile is made again at its path.
    if (m_file && m_watch.Replaced(m_fileName, ::fileno(m_file.get()))) {
        while (m_file.use_count() > 1) std::this_thread::yield();  // the lines in flight land first
        Close();
        m_remade = true;
    }
    if (!m_file) {
        // A path that cannot be opened (a folder put in its place) loses
        // the line, counted; the file made later says what happened.
        if (!OpenForAppend()) {
            m_append.Lose(errno);
            return false;
        }
        struct stat info {};
        int64_t size = ::fstat(::fileno(m_file.get()), &info) == 0 ? info.st_size : 0;
        if (size == 0 && m_writeHeader) WriteHeader(static_cast<int>(m_maxBytes / 1024),
                                                   static_cast<int>(m_reorgBytes / 1024), m_file.get());
        m_headBytes = size == 0 ? OpenSize() : 0;
        if (m_remade) {
            m_remade = false;
            PutLine(m_file.get(), "<!-- **** CAUTION the log file was removed or replaced while in use: it "
                                  "is made again -->");
            std::fflush(m_file.get());
        }
        m_size = OpenSize();
    }
    // A file that holds no more than its head stays (a file-size limit below a head and a line).
    if ((m_size > Bound() || m_fileLimitMet) && m_size > m_headBytes && m_archive && m_size >= m_retryArchiveAt) {
        m_archiveFailed = false;
        const bool moved = Rotate();
        // A full file that could not be moved (it was closed for the
        // move) is written on: no line is lost. The log says so once, and
        // the move is tried again when the file has grown by its limit.
        if (!m_file && !OpenForAppend()) {
            m_append.Lose(errno);
            return false;
        }
        if (moved) {
            WriteHeader(static_cast<int>(m_maxBytes / 1024), static_cast<int>(m_reorgBytes / 1024), m_file.get());
            m_headBytes = OpenSize();
            m_retryArchiveAt = 0;
            m_archiveRefusalSaid = false;
        }
        m_size = OpenSize();
        if (m_archiveFailed) {
            m_retryArchiveAt = m_size + m_maxBytes;
            if (!m_archiveRefusalSaid) {
                m_archiveRefusalSaid = true;
                PutLine(m_file.get(), "<!-- **** CAUTION the log could not be archived (no free name, or the "
                                      "archive folder refuses it): it is written on -->");
                std::fflush(m_file.get());
                m_size = OpenSize();
            }
        }
    }
    return true;
}

bool CRotatingLogFile::WriteAtLimit(const char* line, size_t size) {
    // Another writer may have begun the new file meanwhile: the line is tried
    // on the file open now before this one is archived in its turn.
    if (!Ready()) return false;
    const auto outcome = m_append.AppendBeforeLimit(::fileno(m_file.get()), line, size);
    if (outcome != sys::LogLineAppender::Outcome::kAtLimit) {
        const int error = errno;
        m_size = OpenSize();
        if (outcome == sys::LogLineAppender::Outcome::kLost && error == EFBIG) m_fileLimitMet = true;
        return outcome == sys::LogLineAppender::Outcome::kOut;
    }
    m_fileLimitMet = true;
    if (!Ready()) return false;
    // The new file, or the same one where it could not be archived: a line
    // that meets the limit here too is lost, counted as any other.
    const bool ok = m_append.Append(::fileno(m_file.get()), line, size);
    const int error = errno;
    m_size = OpenSize();
    if (!ok && error == EFBIG) m_fileLimitMet = true;
    return ok;
}

void CRotatingLogFile::Close() {
    if (m_file) std::fflush(m_file.get());
    m_file.reset();
}

bool CRotatingLogFile::WriteHeader(int maxSizeKB, int reorgSizeKB, FILE* file) {
    if (!m_writeHeader) return true;
    const std::string rule(56, '=');
    char sizes[128];
    std::snprintf(sizes, sizeof sizes, "\t<%s=%ld>\t<%s=%ld>", "MAX_SIZE", static_cast<long>(maxSizeKB),
                  "REORG_SIZE", static_cast<long>(reorgSizeKB));
    if (m_xmlHeader) PutLine(file, "<?xml version=\"1.0\" standalone=\"no\"?>");
    PutLine(file, "<!--");
    PutLine(file, rule);
    PutLine(file, sizes);
    PutLine(file, "     first line: maximum Size in KB, reorg Size in KB");
    PutLine(file, rule);
    PutLine(file, "-->");
    if (m_xmlHeader) {
        PutLine(file, std::string("<moduleLog:log xmlns:ModuleLog=\"") + kNamespace + "\" ");
        PutLine(file, std::string(22, ' ') + "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"");
        PutLine(file, std::string(14, ' ') + "xsi:schemaLocation=\"" + kNamespace);
        PutLine(file, std::string(22, ' ') + "ModuleLog.xsd\">");
    }
    std::fflush(file);
    return true;
}

bool CRotatingLogFile::Rotate() {
    if (!m_file || m_maxBytes < 1) return false;
    // The lines in flight on the file land first (none takes it anew while
    // m_lock is held): its size is then all it holds, no line goes into the
    // archived file after its move and none is lost by a move that copies
    // across file systems. A writer holds the file for one write(2).
    while (m_file.use_count() > 1) std::this_thread::yield();
    std::atomic_thread_fence(std::memory_order_acquire);
    std::fflush(m_file.get());
    struct stat info {};
    if (::fstat(::fileno(m_file.get()), &info) != 0 || (info.st_size <= Bound() && !m_fileLimitMet)) return false;
    m_fileLimitMet = false;
    Close();

    std::error_code error;
    std::string archiveDir = m_archiveDir;
    if (!archiveDir.empty() && !fs::is_directory(archiveDir, error)) archiveDir.clear();
    if (archiveDir.empty()) {
        archiveDir = FolderOf(m_fileName) + "archive/";
        fs::create_directory(archiveDir, error);
        ::chmod(archiveDir.c_str(), 0700);
    }
    if (archiveDir.back() != '/') archiveDir += '/';
    char yearFolder[32];
    std::snprintf(yearFolder, sizeof yearFolder, "%04d/", CurrentYear());
    const std::string folder = archiveDir + yearFolder;
    ::mkdir(folder.c_str(), 0700);  // as its archive folder: the server's own

    std::string base = m_fileName.substr(FolderOf(m_fileName).size());
    const std::string suffix = ".log.txt";
    if (base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
        base.erase(base.size() - suffix.size());
    // The first free number: three digits, more past 999. An archive is never
    // replaced; with no free name the file is written on (the caller says so).
    for (int n = 1; n <= kMaxArchiveNumber; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "_%03d.log.txt", n);
        const std::string target = folder + base + name;
        if (fs::exists(fs::symlink_status(target, error))) continue;
        if (MoveNotReplacing(m_fileName, target)) return true;
        if (errno != EEXIST) break;
    }
    m_archiveFailed = true;
    return false;
}

}  // namespace rechnova::rest
