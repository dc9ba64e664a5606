// The module log's low-level file: appends lines (CR LF) to one file, starts a
// new file with a header block, and keeps the file under a size limit by moving
// a full file into archive/<year>/<base>_<nnn>.log.txt.
#pragma once

#include <rechnova/logappend.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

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
    bool Write(const std::string& text);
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
    bool OpenForAppend();
    int64_t OpenSize() const;
    // The size past which the file is archived: the limit, or the file-size limit less the longest line.
    int64_t Bound() const;
    // Under m_lock: the file opened (again) and archived when over its bound or
    // after a line met the file-size limit. false: no file, the line is lost (counted).
    bool Ready();
    // Under m_lock: a line the file-size limit refused on the open file goes
    // into a new one; false when it is lost there too (counted).
    bool WriteAtLimit(const char* line, size_t size);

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
    bool m_fileLimitMet = false;  // a line met the file-size limit: the file is archived before the next
    int64_t m_headBytes = 0;      // the size of the open file's head when it was opened
    sys::LogPathWatch m_watch;    // whether the path still names the open file
    bool m_remade = false;        // the open file went away: the next file opened says so
    std::mutex m_lock;
    // The lines' append road: whole lines, the lost ones counted and told.
    sys::LogLineAppender m_append;
};

}  // namespace rechnova::rest
