#include "rechnova/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "rechnova/logtext.h"
#include "rechnova/sysutil.h"
#include "rechnova/threadtext.h"

namespace rechnova {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
// Time value of 2011-08-02 22:00:00 UTC; after it a usable log removes its ".old" copy.
constexpr time_t kOldCopyCutoff = 1312322400;
// Bytes of the file head searched for the settings comment.
constexpr size_t kCommentWindow = 1990;
// The most bytes read for the archive folder's value when it does not end within the window: every
// folder a path can name (PATH_MAX bytes, at most eight bytes each as written) ends within it.
constexpr size_t kFolderValueLimit = 64 * 1024;
constexpr int kMaxArchiveNumber = 98;

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeFolder(const std::string& path)
{
    ::mkdir(path.c_str(), kFolderMode);  // an existing folder or a failure is left to the next step
}

// atoi on the text at pos, held within the 32-bit range.
int32_t ParseInt(const std::string& text, size_t pos)
{
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    int64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos++] - '0');
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return int32_t(value);
}

int32_t Clamp(int32_t value, int32_t low, int32_t high)
{
    return value < low ? low : value > high ? high : value;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Copies src to a new file dst (never replacing one), then removes src.
bool CopyAndRemove(const std::string& src, const std::string& dst)
{
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (out < 0) {
        ::close(in);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!WriteAll(out, buffer, size_t(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) {
        ::unlink(dst.c_str());
        return false;
    }
    ::unlink(src.c_str());
    return true;
}

// Moves a file without replacing an existing target; across file systems by copying.
bool MoveNoReplace(const std::string& src, const std::string& dst)
{
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EXDEV) return CopyAndRemove(src, dst);
    if (errno != EINVAL && errno != ENOSYS) return false;
    // The file system cannot refuse replacement in a rename: a hard link can.
    if (::link(src.c_str(), dst.c_str()) == 0) {
        ::unlink(src.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    return CopyAndRemove(src, dst);
}

// Appends text with CR LF for every line end: a "\n" that does not follow a
// "\r" of the same text gets one.
void AppendCrLf(std::string& out, std::string_view text)
{
    size_t start = 0;
    for (;;) {
        const size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) break;
        out.append(text.data() + start, lf - start);
        if (lf == 0 || text[lf - 1] != '\r') out += '\r';
        out += '\n';
        start = lf + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return std::string();
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    big.resize(size_t(n));
    return big;
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

CLogFile::CLogFile(const std::string& path, int levelFlag) : m_path(path)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_settings.logLevel = levelFlag == 1 ? 1 : 0;
    int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
        m_fd = fd;
        WriteHeadToFile();
        CloseFile();
        m_settings.currentSize = 0;
    } else if (Exists(m_path)) {
        ReadSettingsComment(m_path, m_settings);
    }
}

CLogFile::~CLogFile()
{
    if (m_archiveThread.joinable()) m_archiveThread.join();
    CloseFile();
}

void CLogFile::CloseFile()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool CLogFile::OpenForAppend()
{
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (m_fd < 0) return false;
    struct stat st;
    m_settings.currentSize = ::fstat(m_fd, &st) == 0 ? int64_t(st.st_size) : 0;
    return true;
}

bool CLogFile::WriteRaw(std::string_view text, bool lineBreak, bool head)
{
    if (m_fd < 0) return false;
    // One write per line, from a buffer that keeps its capacity between lines.
    m_buffer.clear();
    AppendCrLf(m_buffer, text);
    if (lineBreak) m_buffer += (!text.empty() && text.back() == '\r') ? "\n" : "\r\n";
    bool ok = m_append.Append(m_fd, m_buffer.data(), m_buffer.size(), head);
    struct stat st;
    if (!ok && ::fstat(m_fd, &st) == 0)
        m_settings.currentSize = int64_t(st.st_size);
    else
        m_settings.currentSize += int64_t(m_buffer.size());
    return ok;
}

bool CLogFile::WriteHeadToFile()
{
    std::string head;
    WriteHeader(head);
    m_headBytes = int64_t(head.size());
    return WriteRaw(head, false, true);
}

// ---------------------------------------------------------------- settings

void CLogFile::SetLineBreak(bool on)
{
    m_lineBreak = on;
}

bool CLogFile::GetLineBreak()
{
    return m_lineBreak;
}

bool CLogFile::ReadSettingsComment(const std::string& path, LogSettings& settings)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return true;
    if (settings.currentSize > 0) return false;

    std::string head;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Reads on to `size` bytes of the head, fewer at the file's end.
    size_t got = 0;
    auto readTo = [&](size_t size) {
        head.resize(size);
        while (got < head.size()) {
            ssize_t n = ::read(fd, head.data() + got, head.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        head.resize(got);
    };
    readTo(kCommentWindow);

    size_t pos = head.find("<!-- logLevel='");
    if (pos == std::string::npos || pos == 0) return true;
    pos += 15;
    settings.logLevel = Clamp(ParseInt(head, pos), 0, 3);

    // Each further marker is looked for after the previous one, on the comment's own line: a
    // marker on a later line is a logged text's, never the head's.
    auto next = [&](const char* marker) {
        size_t at = head.find(marker, pos);
        if (at == std::string::npos || head.find('\n', pos) < at) return false;
        pos = at + std::char_traits<char>::length(marker);
        return true;
    };
    if (!next(" doArchive='")) return true;
    settings.doArchive = ParseInt(head, pos) == 1;
    if (!next(" maxSizeKB='")) return true;
    settings.maxSizeKB = Clamp(ParseInt(head, pos), 500, 200000);
    if (!next(" reorganizeSizeKB='")) return true;
    settings.reorganizeSizeKB = Clamp(ParseInt(head, pos), 25, 150);
    if (settings.maxSizeKB <= settings.reorganizeSizeKB)
        settings.reorganizeSizeKB = std::min(settings.maxSizeKB / 10, 50);
    if (!next(" archiveDir='")) return true;
    // The folder's value ends at its apostrophe, which the writer never writes inside it; a long
    // value is read on past the window to its end. A value that meets the end of its line or of
    // the file first (a head cut short, lines written after it), or runs past the limit, has no
    // end: the comment is damaged, and no part of the value is taken for a folder.
    auto valueEnd = [&] { return head.find_first_of("'\n", pos); };
    size_t end = valueEnd();
    if (end == std::string::npos && got == kCommentWindow) {
        readTo(pos + kFolderValueLimit + 1);
        end = valueEnd();
    }
    if (end == std::string::npos || head[end] != '\'') return true;
    std::string dir = head.substr(pos, end - pos);
    // A folder that decodes to a character the setter refuses (NUL, another control character but
    // tab, CR and LF, a surrogate, U+FFFE, a mark at its start), which the writer never writes
    // there, makes the head damaged: the folder cut at a NUL would be another one, archived into
    // and written on.
    if (!dir.empty()) {
        std::string folder = LogCommentValueText(dir);
        if (!TakenAsPath(folder)) return true;
        settings.archiveDir = std::move(folder);
    }

    // Only a usable comment marks the record as read; a log without one is
    // set aside at its first write.
    settings.currentSize = int64_t(st.st_size);
    return false;
}

int CLogFile::SetLogSettings(int32_t logLevel, int32_t maxSizeKB, bool doArchive, const std::string& archiveDir)
{
    // A folder the setter refuses is never written into the head (its reader would set the head
    // aside): refused, nothing changed.
    if (!TakenAsPath(archiveDir)) return 1;
    logLevel = Clamp(logLevel, 0, 3);
    maxSizeKB = Clamp(maxSizeKB, 500, 200000);
    int32_t reorganizeSizeKB = maxSizeKB > 50 ? 50 : maxSizeKB / 10;

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The next process reads the file's head as it is now, not the head this object read or wrote:
    // another log on the file may have restarted it since, or it was removed or replaced. Settings
    // equal to that head are taken and the content kept; other settings restart the log.
    LogSettings onFile;
    const bool usable = Exists(m_path) && !ReadSettingsComment(m_path, onFile);
    if (usable && logLevel == onFile.logLevel && maxSizeKB == onFile.maxSizeKB && doArchive == onFile.doArchive &&
        archiveDir == onFile.archiveDir) {
        m_settings = onFile;
        if (m_fd >= 0) {
            // The head read may be another file's, put in the place of the one open: the next line
            // looks at once whether the path still names the open file.
            m_watch.Reset();
            // The open file's size, with the lines on their way: another log may have restarted
            // the file since this object counted it, and the next rotation is due at its size.
            std::unique_lock<std::shared_mutex> quiet(m_inFlight);
            struct stat st;
            if (::fstat(m_fd, &st) == 0) m_settings.currentSize = int64_t(st.st_size);
        }
        return 0;
    }

    if (m_fd >= 0 && !usable && Exists(m_path)) {
        // The file was overwritten by one without a usable head: closed, it is set aside below.
        std::unique_lock<std::shared_mutex> quiet(m_inFlight);
        CloseFile();
    }
    if (m_fd < 0) {
        // A log not opened since this object was made (nothing written yet, as with logging off) is
        // opened as a first write opens it (a file without a usable head is set aside as ".old"), so
        // that it restarts as an open log does: its earlier content and head are emptied or
        // archived, and the new head is the first, the one the next process reads.
        m_settings.currentSize = usable ? onFile.currentSize : 0;
        if (Exists(m_path)) OpenWithHead();
    }

    m_settings.logLevel = logLevel;
    m_settings.maxSizeKB = maxSizeKB;
    m_settings.reorganizeSizeKB = reorganizeSizeKB;
    m_settings.archiveDir = archiveDir;
    m_settings.currentSize = 0;

    // A file set aside as ".old" (or gone) leaves the log its head alone: emptied, not archived.
    m_settings.doArchive = doArchive && usable;
    StartArchive();
    m_settings.doArchive = doArchive;
    OpenNewWithHead();
    return 0;
}

int CLogFile::GetLogSettings(int32_t& logLevel, int32_t& maxSizeKB, bool& doArchive, std::string& archiveDir)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    logLevel = m_settings.logLevel;
    maxSizeKB = m_settings.maxSizeKB;
    doArchive = m_settings.doArchive;
    archiveDir = m_settings.archiveDir;
    return 0;
}

// ---------------------------------------------------------------- writing

void CLogFile::WriteHeader(std::string& out)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const std::string indent(22, ' ');
    out += "<?xml version=\"1.0\" encoding=\"windows-1252\" standalone=\"no\"?>\n";
    out += Format("<!-- logLevel='%d' doArchive='%d' maxSizeKB='%d' reorganizeSizeKB='%d' archiveDir='",
                  m_settings.logLevel, m_settings.doArchive ? 1 : 0, m_settings.maxSizeKB,
                  m_settings.reorganizeSizeKB);
    // The folder in the comment's form: every character reads back, and nothing in it ends the
    // value or the comment.
    AppendLogCommentValue(out, m_settings.archiveDir);
    out += "' -->\n";
    out += "<!-- BEGIN_LOG -->\n";
    out += std::string("<kavrinLog:log xmlns:kavrinLog=\"") + kLogNamespace + "\" \n";
    out += indent + "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n";
    out += indent + "xsi:schemaLocation=\"" + kLogNamespace + "\n";
    out += indent + "kavrinLog.xsd\">\n";
}

bool CLogFile::Write(const std::string& text)
{
    return WriteText(text, m_lineBreak.load(std::memory_order_relaxed));
}

bool CLogFile::OpenWithHead()
{
    if (!ReadSettingsComment(m_path, m_settings)) {
        if (::time(nullptr) > kOldCopyCutoff) ::unlink((m_path + ".old").c_str());
    } else {
        ::rename(m_path.c_str(), (m_path + ".old").c_str());
    }
    if (!OpenForAppend()) return false;
    if (m_settings.currentSize == 0) WriteHeadToFile();
    return true;
}

bool CLogFile::WriteText(std::string_view text, bool lineBreak)
{
    // The line is made before the lock, in a buffer of the thread that keeps its
    // capacity. A line logged while this one is being made or opened for (a
    // WriteHeader of a derived log that writes) gets a buffer of its own.
    thread_local int depth = 0;
    std::string own;
    std::string* spare = rechnova::ThreadText<CLogFile>::Get();  // null once the thread's objects are gone
    std::string& line = depth == 0 && spare ? *spare : own;
    struct Depth {
        Depth() { ++depth; }
        ~Depth() { --depth; }
    } nesting;
    line.clear();
    AppendCrLf(line, text);
    if (lineBreak) line += (!text.empty() && text.back() == '\r') ? "\n" : "\r\n";

    // Under the lock only the file and its size; the line goes out after it in
    // one append write, the file held open against a rotation until it is out.
    int fd = -1;
    bool full = false;
    std::shared_lock<std::shared_mutex> writing;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // A log removed or moved away meanwhile is made again at its path.
        if (m_fd >= 0 && m_watch.Replaced(m_path, m_fd)) {
            std::unique_lock<std::shared_mutex> quiet(m_inFlight);
            CloseFile();
            quiet.unlock();
            m_settings.currentSize = 0;
            m_remade = true;
        }
        if (m_fd < 0) {
            // A log that was open and cannot be opened again (a folder put in its
            // place) loses the line, counted; the file made later says what
            // happened. A log never opened (its data folder cannot be written)
            // was already said to write nothing.
            if (!OpenWithHead()) {
                if (m_remade) m_append.Lose(errno);
                return false;
            }
            if (m_remade) {
                m_remade = false;
                WriteRaw("<!-- **** the log file was removed or replaced while in use: it is made again -->", true);
            }
        }
        fd = m_fd;
        m_settings.currentSize += int64_t(line.size());
        full = m_settings.currentSize > Bound();
        writing = std::shared_lock<std::shared_mutex>(m_inFlight);
    }
    const auto outcome = m_append.AppendBeforeLimit(fd, line.data(), line.size());
    const bool ok = outcome == sys::LogLineAppender::Outcome::kOut;
    const int error = errno;
    writing.unlock();
    if (outcome == sys::LogLineAppender::Outcome::kAtLimit) return WriteAtLimit(line);
    // A line the limit refused does not count: it would bound every file below it.
    if (ok) Longest(line.size());
    if (ok && !full) return true;

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    struct stat st;
    if (!ok && m_fd >= 0 && ::fstat(m_fd, &st) == 0) m_settings.currentSize = int64_t(st.st_size);
    // Refused by the file-size limit: a new file, where the note of the loss lands.
    if (!ok && error == EFBIG) m_settings.currentSize = std::max(m_settings.currentSize, Bound() + 1);
    // The first writer over the limit rotates; the others find the new file small.
    // A file that holds no more than its head stays (a file-size limit below a head and a line).
    if (m_settings.currentSize > Bound() && m_settings.currentSize > m_headBytes) {
        StartArchive();
        OpenNewWithHead();
    }
    return ok;
}

bool CLogFile::WriteAtLimit(std::string_view line)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const auto sized = [this] {
        struct stat st;
        if (m_fd >= 0 && ::fstat(m_fd, &st) == 0) m_settings.currentSize = int64_t(st.st_size);
    };
    if (m_fd >= 0) {
        // Another writer may have begun the new file meanwhile: the line is tried there first.
        const auto outcome = m_append.AppendBeforeLimit(m_fd, line.data(), line.size());
        sized();
        if (outcome == sys::LogLineAppender::Outcome::kOut) Longest(line.size());
        if (outcome != sys::LogLineAppender::Outcome::kAtLimit) return outcome == sys::LogLineAppender::Outcome::kOut;
        // A file that holds no more than its head stays (a file-size limit below a head and a line).
        if (m_settings.currentSize > m_headBytes) {
            StartArchive();
            OpenNewWithHead();
        }
    }
    // The new file, or the same one: a line that meets the limit here too is lost, counted as any other.
    if (m_fd < 0) {
        m_append.Lose(EFBIG);
        return false;
    }
    const bool ok = m_append.Append(m_fd, line.data(), line.size());
    sized();
    if (ok) Longest(line.size());
    return ok;
}

void CLogFile::Longest(size_t lineSize)
{
    if (int64_t(lineSize) > m_longestLine.load(std::memory_order_relaxed))
        m_longestLine.store(int64_t(lineSize), std::memory_order_relaxed);
}

void CLogFile::OpenNewWithHead()
{
    if (m_fd >= 0 || !OpenForAppend()) return;
    WriteHeadToFile();
    NoteUnusableArchiveFolder();
    struct stat st;
    if (::fstat(m_fd, &st) == 0) m_settings.currentSize = int64_t(st.st_size);
}

bool CLogFile::WriteComment(int32_t sessionId, const std::string& module, const std::string& text, int32_t,
                            int32_t)
{
    return WriteLine(sessionId, module, text);
}

bool CLogFile::WriteLine(int32_t number, const std::string&, const std::string& text)
{
    TimeStamp t = Now();
    std::string line = Format("%04d-%02d-%02d\t%02d:%02d:%02d\t%d\t", t.year, t.month, t.day, t.hour, t.minute,
                              t.second, number);
    for (char c : text) line += (c == '\r' || c == '\n') ? ' ' : c;
    line += '\n';
    return Write(line);
}

CLogFile::TimeStamp CLogFile::Now()
{
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The local date and time change once a second: convert once a second per thread.
    thread_local time_t lastSecond = -1;
    thread_local struct tm local;
    if (now.tv_sec != lastSecond) {
        ::localtime_r(&now.tv_sec, &local);
        lastSecond = now.tv_sec;
    }
    return TimeStamp{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,      local.tm_hour,
                     local.tm_min,         local.tm_sec,     int(now.tv_nsec / 1000000)};
}

// ---------------------------------------------------------------- rotation and archive

void CLogFile::StartArchive()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_fd < 0) return;
    // Lines on their way to the file go out before it is closed, emptied or set aside.
    std::unique_lock<std::shared_mutex> quiet(m_inFlight);
    CloseFile();
    quiet.unlock();

    auto empty = [this] {
        int fd = ::open(m_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        m_settings.currentSize = 0;
    };
    if (!m_settings.doArchive) return empty();

    std::string archive = m_path + ".archive";
    for (int n = 1; n <= kMaxArchiveNumber; ++n) {
        std::string candidate = archive + std::to_string(n);
        if (!Exists(candidate)) {
            archive = candidate;
            break;
        }
    }
    // A log that cannot be set aside (its folder allows no renaming) is emptied as without
    // archiving: kept, it would gain a second head after its content, and one after every line.
    if (::rename(m_path.c_str(), archive.c_str()) != 0 && errno != ENOENT) return empty();

    // One worker at a time: the previous one has little left to do.
    if (m_archiveThread.joinable()) m_archiveThread.join();
    try {
        m_archiveThread = std::thread(&CLogFile::ArchiveThreadProc, m_path, m_settings.archiveDir);
    } catch (...) {
        // No thread: the archive stays beside the log until the next rotation files it.
    }
    m_settings.currentSize = 0;
}

void CLogFile::NoteUnusableArchiveFolder()
{
    // The archive folder the settings name is no folder (a practice's folder not made yet, one of
    // another machine named by a restored head): the archive goes beside the log, and the new file
    // says so at its top, naming the folder as set.
    if (!m_settings.doArchive || m_settings.archiveDir.empty() || IsFolder(m_settings.archiveDir)) return;
    std::string note = "<!-- **** the archive folder '";
    AppendLogCommentValue(note, m_settings.archiveDir);
    note += "' is no folder: the log's archives are filed below its own folder (archiveKavrin). "
            "Make that folder, or name another with SetLogSettings -->";
    // The note counts with the head: a file that holds no more than both is not rotated again.
    const int64_t before = m_settings.currentSize;
    if (WriteRaw(note, true)) m_headBytes += m_settings.currentSize - before;
}

void CLogFile::ArchiveThreadProc(std::string logPath, std::string archiveDir)
{
    // Below normal priority; on Linux the nice value belongs to the thread.
    pid_t self = ::gettid();
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, id_t(self));
    if (errno == 0 && nice < 19) ::setpriority(PRIO_PROCESS, id_t(self), nice + 1);
    try {
        MoveArchives(logPath, archiveDir);
    } catch (...) {
        // Out of memory: the archives stay where they are.
    }
}

void CLogFile::MoveArchives(const std::string& logPath, const std::string& archiveDir)
{
    std::string base = archiveDir;
    if (base.empty() || !IsFolder(base)) {
        size_t slash = logPath.rfind('/');
        base = slash == std::string::npos ? std::string() : logPath.substr(0, slash + 1);
    }
    size_t start = base.find_first_not_of(" \\");
    base = start == std::string::npos ? std::string() : base.substr(start);
    if (!base.empty() && base.back() != '/') base += '/';
    base += "archiveKavrin/";
    MakeFolder(base);

    std::string computer = GetComputerName();
    if (computer.empty()) computer = "undef";

    size_t slash = logPath.rfind('/');
    std::string stem = slash == std::string::npos ? logPath : logPath.substr(slash + 1);
    stem.resize(stem.size() > 8 ? stem.size() - 8 : 0);

    for (int i = 0; i <= kMaxArchiveNumber; ++i) {
        std::string archive = logPath + ".archive" + std::to_string(i);
        struct stat st;
        if (::stat(archive.c_str(), &st) != 0) continue;
        time_t modified = st.st_mtime;
        struct tm local;
        if (!::localtime_r(&modified, &local)) continue;
        std::string yearFolder = Format("%s%4d/", base.c_str(), local.tm_year + 1900);
        std::string monthFolder = Format("%s%2d/", yearFolder.c_str(), local.tm_mon + 1);
        MakeFolder(yearFolder);
        MakeFolder(monthFolder);
        std::string target;
        for (int k = 0; k <= kMaxArchiveNumber; ++k) {
            target = Format("%s%s_%s_%lld.log.txt", monthFolder.c_str(), stem.c_str(), computer.c_str(),
                            static_cast<long long>(modified) + k);
            if (!Exists(target)) break;
        }
        MoveNoReplace(archive, target);
    }
}

std::string CLogFile::GetComputerName()
{
    std::string name = sys::HostName();
    while (!name.empty() && (name.back() == ' ' || name.back() == '\\')) name.pop_back();
    return name;
}

}  // namespace rechnova
