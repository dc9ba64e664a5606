// The REST server's module log RechnovaServer450.log.txt: comment lines by
// level and one entry line per REST request, written through a rotating log
// file that archives full files into archive/<year>/. One process-wide
// instance (ModuleLog()); every thread of the server writes to it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <rechnova/version.h>

namespace rechnova::rest {

class CRotatingLogFile;

class CModuleLogFile {
public:
    static constexpr const char* kModuleName = "RechnovaServer450";
    static constexpr const char* kModuleVersion = RECHNOVA_VERSION;
    static constexpr const char* kModuleBuild = RECHNOVA_REST_SERVER_BUILD;
    static constexpr size_t kMaxEntryLength = 512;
    // The longest line the log file keeps.
    static constexpr size_t kMaxCommentLength = 1023;

    CModuleLogFile();
    // Writes "end session" when the log was opened.
    virtual ~CModuleLogFile();

    CModuleLogFile(const CModuleLogFile&) = delete;
    CModuleLogFile& operator=(const CModuleLogFile&) = delete;

    // Sets level and path (the archive folder "archive/" beside it, created),
    // starts a new run id and writes "start session" at level 1. true; an open
    // log stays as it is.
    bool Open(int level, const std::string& path);
    // Marks the log closed and closes its file; later lines are still written
    // (the file is opened again for them). false.
    bool Close();
    // A comment line when level <= the log level. The text is made safe for an
    // XML comment ("--" cannot end it early); control characters and bytes that
    // are no UTF-8 are written as \xNN. true when written out.
    bool WriteComment(int level, const std::string& text);
    // An entry line (log level 1 and above): status, method and one argv attribute
    // per non-empty argument, values XML-escaped with line feeds as blanks and
    // other control characters and bytes that are no UTF-8 as \xNN; the line is
    // cut to 512 characters (each argument before it is copied). true when written out.
    bool WriteEntry(int status, const std::string& method, const std::string& arg1, const std::string& arg2,
                    const std::string& arg3, const std::string& arg4);

    int Level() const;

private:
    bool WriteOut(const std::string& line);
    // The file, opened at the first line; under m_cs.
    const std::shared_ptr<CRotatingLogFile>& File();
    // "2026-12-15T18:54:49.123", local time.
    static std::string Stamp();
    static void AppendStamp(std::string& out);

    bool m_started = false;
    bool m_open = false;
    int m_level = 1;
    std::string m_fileName;
    std::string m_archiveDir;
    int32_t m_runId = 0;
    // The log file, kept open between lines (as the session log is). An entry
    // holds it while its line goes out, outside m_cs.
    std::shared_ptr<CRotatingLogFile> m_file;
    mutable std::recursive_mutex m_cs;  // guards every field above
};

// The process-wide module log.
CModuleLogFile& ModuleLog();

}  // namespace rechnova::rest
