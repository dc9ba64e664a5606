// A text log file with a size limit. Its settings (level, size limit, archive
// switch, archive folder) live in a comment at the head of the file and are
// read back by the next process. A file that grows past its limit is emptied,
// or set aside as an archive that a worker thread files into a tree of year
// and month folders.
//
// Texts handed to the log are Windows-1252 bytes (the single-byte code page);
// the file is written in that code page with CR LF line ends. Paths (the log
// file, the archive folder) are file-system paths in UTF-8.
//
// One object may be used from several threads: opening, rotations, settings
// changes and a line's share of the file size hold the object's lock, which is
// re-entrant; the line itself goes out after the lock, so writers never wait
// for each other's system call. A rotation waits for the lines on their way.
//
// The file stays open between writes; each line reaches the file with one
// append write call before Write returns (no reopening, no buffering in the
// process). Lines of one thread keep their order; lines of several threads
// meet whole, in the order of their writes.
#pragma once

#include <rechnova/logappend.h>

#include <cstdint>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rechnova {

// The settings record, as kept in the head comment of the file.
struct LogSettings {
    int32_t logLevel = 0;            // 0..3; 0 writes nothing (the caller's decision)
    int32_t maxSizeKB = 20000;       // 500..200000; the file rotates beyond maxSizeKB * 1024 bytes
    int32_t reorganizeSizeKB = 50;   // kept in the comment only, read back within 25..150
    bool doArchive = false;          // true: a full log becomes an archive; false: it is emptied
    std::string archiveDir;          // base folder of the archive tree (UTF-8); empty: beside the log
    int64_t currentSize = 0;         // the file's length in bytes as known to the object
};

class CLogFile {
public:
    // The log on `path`. A levelFlag of 1 gives a starting level of 1, any other
    // value 0. A missing file is created (mode 0600) with its head; an existing
    // file's settings comment is read into the record. The file stays closed
    // until the first write.
    CLogFile(const std::string& path, int levelFlag);
    // Waits for a running archive worker, then closes the file.
    virtual ~CLogFile();

    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Appends the text (and "\n" when the line-break switch is on); every "\n"
    // reaches the file as CR LF. Rotates the file when it has grown past its
    // limit. False when the file cannot be opened or written.
    bool Write(const std::string& text);

    // Applies new settings (level 0..3, size 500..200000 KB). When anything
    // changed, the open log is emptied or archived and restarts with a head
    // carrying the new settings. 0; 1, with nothing changed, for a folder that holds a character
    // the manager's setter refuses (rechnova::TakenAsPath), which no head may carry.
    int SetLogSettings(int32_t logLevel, int32_t maxSizeKB, bool doArchive, const std::string& archiveDir);
    // The current settings. Always 0.
    int GetLogSettings(int32_t& logLevel, int32_t& maxSizeKB, bool& doArchive, std::string& archiveDir);

    // Appends the head lines of the file (XML declaration, settings comment,
    // begin marker, opening of the root element) to `out`, with "\n" line ends.
    virtual void WriteHeader(std::string& out);
    // A comment line. Here it writes the text as WriteLine(sessionId, module, text).
    virtual bool WriteComment(int32_t sessionId, const std::string& module, const std::string& text,
                              int32_t number, int32_t number2);
    // "YYYY-MM-DD\thh:mm:ss\t<number>\t" in local time, the text with every CR
    // and LF turned into a blank, and "\n".
    virtual bool WriteLine(int32_t number, const std::string& module, const std::string& text);

    // When on (after construction), each Write appends "\n" after its text.
    void SetLineBreak(bool on);
    bool GetLineBreak();

    // Reads the settings comment of the file at `path` into `settings`. True when
    // the file has no usable comment (missing file, missing or misplaced
    // markers); values read before a missing marker stay in the record. A record
    // whose currentSize is above 0 counts as already read: false, nothing read.
    // A usable comment sets currentSize to the file's length.
    static bool ReadSettingsComment(const std::string& path, LogSettings& settings);

    // The host name without trailing blanks and backslashes; empty when unknown.
    static std::string GetComputerName();

    // The namespace of the session log's root element.
    static constexpr const char* kLogNamespace = "http://www.kavrin.ch/xsd/kavrinLog";

protected:
    // Rotates the open file: empties it, or renames it to the first free
    // "<path>.archive<n>" (n = 1..98) and starts the archive worker.
    void StartArchive();
    // Writes, below a new file's head, that the archive folder set is no folder (archiving on).
    void NoteUnusableArchiveFolder();
    // The archive worker: runs at below-normal priority on copies of the log
    // path and the archive folder, and never touches the log object.
    static void ArchiveThreadProc(std::string logPath, std::string archiveDir);
    // Files every "<logPath>.archive<i>" (i = 0..98) below
    // "<base>/archiveKavrin/<yyyy>/<mm>/" by its modification time, where base
    // is archiveDir when that folder exists, else the log's folder, and mm is
    // the month padded with a blank (" 8"). Targets are never replaced.
    static void MoveArchives(const std::string& logPath, const std::string& archiveDir);

    // Local date and time with milliseconds.
    struct TimeStamp {
        int year, month, day, hour, minute, second, millisecond;
    };
    static TimeStamp Now();

    // Write with the line-break switch given for this text alone.
    bool WriteText(std::string_view text, bool lineBreak);

    std::recursive_mutex m_lock;

private:
    bool OpenForAppend();
    // Opens the file for the first write: an existing file without a usable
    // settings comment is set aside as ".old" first; a new file gets the head.
    bool OpenWithHead();
    bool WriteHeadToFile();
    // One write of the text (CR LF line ends, "\r\n" added for lineBreak) to the open file.
    bool WriteRaw(std::string_view text, bool lineBreak, bool head = false);
    // A line the file-size limit refused on the open file (nothing of it left
    // there): written in a new file; false when it is lost there too (counted).
    bool WriteAtLimit(std::string_view line);
    // After StartArchive: a new file with its head (and the archive folder's note).
    void OpenNewWithHead();
    // Keeps the longest line written.
    void Longest(size_t lineSize);
    void CloseFile();
    // The size past which the file is rotated: maxSizeKB, or the file-size limit less the longest line.
    int64_t Bound() const { return sys::LogLineAppender::FileBound(int64_t(m_settings.maxSizeKB) * 1024, m_longestLine.load(std::memory_order_relaxed)); }

    int m_fd = -1;
    std::string m_buffer;  // the bytes of the head being written; guarded by m_lock
    // Held shared by each write on its way to m_fd, exclusively to close the file.
    std::shared_mutex m_inFlight;
    std::string m_path;
    // The lines' append road: whole lines, the lost ones counted and told (shared with the server's log).
    sys::LogLineAppender m_append{m_path};
    std::atomic<bool> m_lineBreak{true};
    LogSettings m_settings;
    // Whether the path still names the open file (asked under m_lock).
    sys::LogPathWatch m_watch;
    bool m_remade = false;  // the open file went away: the next file opened says so (guarded by m_lock)
    // The longest line written: the file-size limit less it bounds the file.
    std::atomic<int64_t> m_longestLine{0};
    int64_t m_headBytes = 0;  // the size of the head (guarded by m_lock)

    std::thread m_archiveThread;
};

}  // namespace rechnova
