// The module log's low-level file: appends lines (CR LF) to one file, starts a
// new file with a header block, and keeps the file under a size limit by moving
// a full file into archive/<year>/<base>_<nnn>.log.txt.
#pragma once

#include <rechnova/logappend.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rechnova::rest {

class CRotatingLogFile {
public:
    // maxSizeKB below 0 selects the XML header; its absolute value is the limit.
    // 0 gives 4000 KB (reorganisation 50 KB); a reorganisation size above the
    // limit resets both to these defaults. archiveDir may be empty (beside the log).
    CRotatingLogFile(const std::string& path, int maxSizeKB, int reorgSizeKB, bool archive,
                     const std::string& archiveDir);
    virtual ~CRotatingLogFile();

    CRotatingLogFile(const CRotatingLogFile&) = delete;
    CRotatingLogFile& operator=(const CRotatingLogFile&) = delete;

    // Appends the text (at most 1023 characters) as one line. Opens the file at
    // the first write: a new file gets the header, a file over the limit is
    // archived first and a new one started. false when the file cannot be opened.
    // The line goes out in one append write(2) made outside the lock (the kernel
    // keeps appends whole): writers wait for each other's bookkeeping only, never
    // for a system call. A rotation waits for the lines in flight on the full
    // file before it moves it.
    // The lines of threads that meet each other are written together (group
    // commit): a line that finds another thread writing this log's lines waits
    // in a queue, and the writing thread, once its own line is out, takes every
    // line waiting at that moment and writes them with one append, until none
    // waits. `written`, when given, runs once the line is in the file (or counted
    // lost): on this thread before Write returns, or on the thread that writes the
    // queued line, in which case Write returns at once (true: the line is taken).
    // Without it Write returns once the line is out. Lines go out in the order
    // they were taken.
    using Written = std::function<void()>;
    bool Write(const std::string& text, Written written = {});
    void Close();
    // Writes the header block into the open file; true.
    virtual bool WriteHeader(int maxSizeKB, int reorgSizeKB, FILE* file);
    // Moves the full file (over its bound, or one that met the file-size limit) into the archive under the first free number
    // ("_001" ... "_999", then "_1000" on); never over an archive. true when moved.
    bool Rotate();
    static constexpr int kMaxArchiveNumber = 999999;

    int64_t MaxBytes() const { return m_maxBytes; }
    int64_t ReorgBytes() const { return m_reorgBytes; }

    // The namespace of the module log's root element.
    static constexpr const char* kNamespace = "http://www.kavrin.ch/xsd/ModuleLog";

private:
    struct Outcome {
        bool done = false;
        bool ok = false;
    };
    // A line that waits for the writing thread.
    struct Waiting {
        std::shared_ptr<FILE> file;  // held open against a rotation until the line is out
        std::string line;
        Written written;
        Outcome* outcome = nullptr;  // of a caller waiting for its line (no `written`)
    };
    // The line on its way (the file held); false when it could not be written.
    bool Put(std::shared_ptr<FILE> file, const char* line, size_t size, Written& written);
    // As the writing thread: writes the lines that wait, until none does.
    void WriteWaiting();
    bool OpenForAppend();
    int64_t OpenSize() const;
    // The size past which the file is archived: the limit, or the file-size limit less the longest line.
    int64_t Bound() const;

    bool m_writeHeader = true;
    bool m_xmlHeader = false;
    bool m_archive = false;
    std::string m_archiveDir;
    // The open file; a writer holds it while its line goes out, so a rotation
    // or Close never closes a descriptor under a write.
    std::shared_ptr<FILE> m_file;
    int64_t m_maxBytes = 0;
    int64_t m_reorgBytes = 0;
    std::string m_fileName;
    bool m_newline = true;
    bool m_archiveFailed = false;       // the last Rotate found no free name or could not move
    bool m_archiveRefusalSaid = false;  // the file says that it could not be archived
    int64_t m_retryArchiveAt = 0;       // the size at which a failed move is tried again
    int64_t m_size = 0;  // bytes in the open file: its length at opening and what was written since
    std::atomic<bool> m_fileLimitMet{false};  // a line met the file-size limit: the file is archived before the next
    int64_t m_headBytes = 0;      // the size of the open file's head when it was opened
    sys::LogPathWatch m_watch;    // whether the path still names the open file
    bool m_remade = false;        // the open file went away: the next file opened says so
    std::mutex m_lock;
    // The lines' append road: whole lines, the lost ones counted and told.
    sys::LogLineAppender m_append;
    std::mutex m_groupLock;  // guards what follows
    bool m_writing = false;  // a thread writes the lines (m_writer)
    std::thread::id m_writer;
    std::vector<Waiting> m_waiting;
    std::condition_variable m_groupDone;  // lines of waiting callers went out
};

}  // namespace rechnova::rest
