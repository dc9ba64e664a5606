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

// A log's lines (CR LF ended) go out whole or their loss is told. Lines that
// could not be written (a full disk, the file-size limit, a quota) are counted;
// the first loss of a run of them is told once on stderr, and the next line that
// goes out is preceded by a note of how many and why (and by a line end when a
// line went out torn, so that no line is glued to a piece of another).
// Thread-safe. While the disk and the file-size limit leave ample room (judged
// now and then, 1 MiB kept in hand), lines go out at once, beside each other:
// none can be torn. Near the end of the room, and after a loss, they go out one
// at a time, so that no other thread's line can follow a torn piece before the
// tear is marked. (A disk filled by another process meanwhile, or a quota, can
// still tear a line that went out at once.)
class LogLineAppender {
public:
    // `logName`: the log as stderr names it.
    explicit LogLineAppender(std::string logName) : m_logName(std::move(logName)) {}
    LogLineAppender(const LogLineAppender&) = delete;
    LogLineAppender& operator=(const LogLineAppender&) = delete;
    // Appends the line; false when it could not be written (it is then counted).
    bool Append(int fd, const char* line, size_t size);
    // Lines lost since the last one that went out.
    uint64_t Lost();
    // Tests: called as soon as a line's write failed (a piece of it maybe out), before
    // anything else is done about it (no lock taken that the line did not already hold).
    void SetFailedWriteHook(std::function<void()> hook) { m_failedWriteHook = std::move(hook); }

private:
    bool Failed(int error, bool torn);  // under m_lock; false
    std::string m_logName;
    std::function<void()> m_failedWriteHook;
    std::atomic<int64_t> m_room{0};     // bytes lines may take at once (RoomForLines), taken line by line
    std::mutex m_lock;                  // guards what follows, and the lines written one at a time
    std::atomic<bool> m_losing{false};  // lines are lost: the next one carries the note
    uint64_t m_lost = 0;
    int m_error = 0;
    bool m_torn = false;
};

}  // namespace rechnova::sys
