// The append road of the logs' lines, shared by the engine's session log and
// the REST server's module log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace rechnova::sys {

// AppendToFile (sysutil.h), telling in `written` how many bytes went out (a
// failure after some: a torn line).
bool AppendToFile(int fd, const char* data, size_t size, size_t* written);

// Said once by a program that never ends on SIGXFSZ (it ignores or handles the
// signal for good, and set that before): a write past the file-size limit then
// fails with EFBIG, and the logs learn a lowered limit from the line that meets
// it instead of reading the limit before each line (a system call per line).
// false, and nothing changed, while the signal's disposition is its default.
bool MeetFileSizeLimitByWrites();
// Whether the process said so.
bool FileSizeLimitMetByWrites();

// A log's lines (CR LF ended) go out whole or their loss is told. Lines that
// could not be written (a full disk, the file-size limit, a quota) are counted;
// the first loss of a run of them is told once on stderr, and the next line that
// goes out is preceded by a note of how many and why (and by a line end when a
// line went out torn, so that no line is glued to a piece of another).
// Thread-safe. While the disk and the file-size limit leave ample room (judged
// now and then, 1 MiB kept in hand), lines go out at once, beside each other:
// none can be torn. Near the end of the room, and after a loss, they go out one
// at a time, so that no other thread's line can follow a torn piece before the
// tear is marked. Lines that go out one at a time are whole or not at all: a
// piece that a failing write left is cut off again (ftruncate). A line that
// went out at once beside others (the disk filled by another process meanwhile,
// a quota) cannot be cut: the next line written says that the line above was
// cut. A failed Append leaves the write's error in errno (EFBIG: the file-size
// limit, for the owner to start a new file).
class LogLineAppender {
public:
    // How a line's append ended.
    enum class Outcome {
        kOut,      // the line went out whole
        kLost,     // it could not be written: counted
        kAtLimit,  // the file-size limit refused it, nothing of it left in the file: not counted
    };
    // `logName`: the log as stderr names it.
    explicit LogLineAppender(std::string logName) : m_logName(std::move(logName)) {}
    LogLineAppender(const LogLineAppender&) = delete;
    LogLineAppender& operator=(const LogLineAppender&) = delete;
    // Appends the line; false when it could not be written (it is then counted).
    // A file's head is appended with `head`: a note of lost lines waits for the
    // first line after it.
    bool Append(int fd, const char* line, size_t size, bool head = false);
    // Append for a log that begins a new file when a line meets the file-size
    // limit. In a process that meets the limit by writes (FileSizeLimitMetByWrites)
    // a line the limit refuses is not counted when no piece of it stays: a piece
    // that a write left at the limit is taken back while the file ends where
    // that write ended. The owner then begins a new file and Appends the line
    // there. Elsewhere as Append.
    Outcome AppendBeforeLimit(int fd, const char* line, size_t size);
    // Counts a line lost without a write (the log could not be opened): the
    // next line written says so with the others.
    void Lose(int error);
    // Lines lost since the last one that went out.
    uint64_t Lost();
    // A log's bound in bytes: its own, or the process's file-size limit less its
    // longest line when that is smaller (a write past the limit fails with EFBIG).
    // A process that meets the limit by writes reads no limit here: its own bound.
    static int64_t FileBound(int64_t ownBound, int64_t longestLine);
    // Tests: called as soon as a line's write failed (a piece of it maybe out), before
    // anything else is done about it (no lock taken that the line did not already hold).
    void SetFailedWriteHook(std::function<void()> hook) { m_failedWriteHook = std::move(hook); }

private:
    bool Failed(int error, bool torn);  // under m_lock; false
    Outcome Write(int fd, const char* line, size_t size, bool head, bool toLimit);
    // A failed write's end, under m_lock: kAtLimit for a line the limit refused
    // with nothing of it left (`toLimit`), else counted.
    Outcome Refused(int error, bool torn, bool toLimit);
    Outcome AppendWholeOrCut(int fd, const char* data, size_t size, bool toLimit);  // under m_lock
    std::string m_logName;
    std::function<void()> m_failedWriteHook;
    std::atomic<int64_t> m_room{0};     // bytes lines may take at once (RoomForLines), taken line by line
    std::mutex m_lock;                  // guards what follows, and the lines written one at a time
    std::atomic<bool> m_losing{false};  // lines are lost: the next one carries the note
    uint64_t m_lost = 0;
    int m_error = 0;
    bool m_torn = false;
};

// Whether a log's path still names the file open on `fd`, asked at most once
// a second: false in between. true when the path is gone or leads to another
// file (the log was removed or moved away; a link is followed): the owner then
// opens the path anew.
// Not thread-safe: the owner asks under its own lock.
class LogPathWatch {
public:
    static constexpr int64_t kCheckEveryMs = 1000;
    bool Replaced(const std::string& path, int fd);
    // The next Replaced looks at once (a file just opened).
    void Reset() { m_lastCheckMs = INT64_MIN / 2; }

private:
    int64_t m_lastCheckMs = INT64_MIN / 2;
};

}  // namespace rechnova::sys
