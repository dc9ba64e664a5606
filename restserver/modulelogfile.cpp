// Module log of the REST server.
#include "modulelogfile.h"

#include "rotatinglogfile.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/logtext.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace rechnova::rest {

namespace {

int32_t NowSeconds() { return static_cast<int32_t>(time(nullptr)); }

// Text for an XML comment: client bytes made safe for one line of valid UTF-8
// (control characters, CR and LF among them, and bytes outside well-formed
// UTF-8 as \xNN); a double hyphen would close the comment early.
std::string CommentSafe(const std::string& raw) {
    std::string out;
    AppendLogComment(out, std::string_view(raw).substr(0, CModuleLogFile::kMaxCommentLength), /*utf8=*/true);
    return out;
}

// Appends an attribute value: control characters (CR, LF and the tab among
// them, which an XML reader would fold into blanks) and bytes outside
// well-formed UTF-8 as \xNN, XML-escaped as the session log does, so that the
// value reads back as sent; only as much of the text as an entry line can hold
// is looked at.
void AppendAttributeValue(std::string& out, const std::string& text) {
    std::string_view rest = std::string_view(text).substr(0, CModuleLogFile::kMaxEntryLength);
    for (size_t tab; (tab = rest.find('\t')) != std::string_view::npos; rest.remove_prefix(tab + 1)) {
        AppendLogAttribute(out, rest.substr(0, tab), /*utf8=*/true);
        out += "\\x09";
    }
    AppendLogAttribute(out, rest, /*utf8=*/true);
}

// Cuts a line at `length` without leaving half an entity or half a UTF-8 character.
std::string CutLine(const std::string& line, size_t length) {
    size_t cut = length;
    size_t amp = line.rfind('&', cut - 1);
    if (amp != std::string::npos && line.find(';', amp) >= cut) cut = amp;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut);
}

}  // namespace

CModuleLogFile::CModuleLogFile() : m_runId(NowSeconds()) {}

CModuleLogFile::~CModuleLogFile() {
    if (m_started) WriteComment(0, "end session");
    m_file.reset();
}

int CModuleLogFile::Level() const {
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    return m_level;
}

bool CModuleLogFile::Open(int level, const std::string& path) {
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    if (m_open) return true;
    m_level = level;
    m_fileName = path;
    size_t slash = path.find_last_of('/');
    m_archiveDir = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "archive/";
    std::error_code ignored;
    if (std::filesystem::create_directory(m_archiveDir, ignored)) ::chmod(m_archiveDir.c_str(), 0700);
    m_file.reset();
    m_open = true;
    m_runId = NowSeconds();
    WriteComment(1, "start session");
    m_started = true;
    return m_open;
}

bool CModuleLogFile::Close() {
    std::lock_guard<std::recursive_mutex> guard(m_cs);
    m_open = false;
    m_file.reset();
    return false;
}

void CModuleLogFile::AppendStamp(std::string& out) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // The local time to the second is worked out once a second per thread
    // (localtime_r takes the C library's time-zone lock every time).
    thread_local time_t second = -1;
    thread_local char local[64];
    thread_local size_t localLength = 0;
    if (now.tv_sec != second) {
        struct tm parts {};
        localtime_r(&now.tv_sec, &parts);
        const int written = std::snprintf(local, sizeof local, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
        localLength = written > 0 ? std::min(static_cast<size_t>(written), sizeof local - 1) : 0;
        second = now.tv_sec;
    }
    out.append(local, localLength).append(1, '.');
    AppendPadded(out, static_cast<int>(now.tv_nsec / 1000000), 3);
}

std::string CModuleLogFile::Stamp() {
    std::string stamp;
    AppendStamp(stamp);
    return stamp;
}

bool CModuleLogFile::WriteComment(int level, const std::string& text) {
    try {
        std::lock_guard<std::recursive_mutex> guard(m_cs);
        if (level > m_level) return false;
        return WriteOut("<!-- " + CommentSafe(text) + " " + Stamp() + " ID=\"" + std::to_string(m_runId) +
                        "\" moduleName=\"" + kModuleName + "\" moduleVersion=\"" + kModuleVersion + kModuleBuild +
                        "\" -->");
    } catch (...) {
        LogException(__TIMESTAMP__, "ModuleLogFile", __LINE__, true);
        return false;
    }
}

bool CModuleLogFile::WriteEntry(int status, const std::string& method, const std::string& arg1,
                                const std::string& arg2, const std::string& arg3, const std::string& arg4) {
    try {
        int32_t runId = 0;
        std::shared_ptr<CRotatingLogFile> file;
        {
            std::lock_guard<std::recursive_mutex> guard(m_cs);
            if (m_level < 1) return false;
            runId = m_runId;
            file = File();
        }
        // The line is made and written outside the lock (the file keeps concurrent
        // lines whole), in a buffer of the thread that keeps its capacity.
        thread_local std::string line;
        line.clear();
        line.append("<").append(kModuleName).append(":entry timestamp=\"");
        AppendStamp(line);
        line.append("\" ID=\"");
        AppendNumber(line, runId);
        line.append("\" version=\"").append(kModuleVersion).append(kModuleBuild).append("\" status=\"");
        AppendNumber(line, status);
        line.append("\" method=\"");
        AppendAttributeValue(line, method);
        line.append("\" ");
        int count = 0;
        for (const std::string* arg : {&arg1, &arg2, &arg3, &arg4}) {
            if (arg->empty()) continue;
            ++count;
            line.append("argv");
            AppendNumber(line, count);
            line.append("=\"");
            AppendAttributeValue(line, *arg);
            line.append("\" ");
        }
        const size_t keep = kMaxEntryLength - 15;  // 497
        if (line.size() + 15 > kMaxEntryLength) line = CutLine(line, keep) + "... ";
        line.append("argn=\"");
        AppendNumber(line, count);
        line.append("\"/>");
        return file->Write(line);
    } catch (...) {
        LogException(__TIMESTAMP__, "ModuleLogFile", __LINE__, true);
        return false;
    }
}

const std::shared_ptr<CRotatingLogFile>& CModuleLogFile::File() {
    if (!m_file) m_file = std::make_shared<CRotatingLogFile>(m_fileName, -4000, 50, !m_archiveDir.empty(), m_archiveDir);
    return m_file;
}

bool CModuleLogFile::WriteOut(const std::string& line) { return File()->Write(line); }

CModuleLogFile& ModuleLog() {
    static CModuleLogFile log;
    return log;
}

}  // namespace rechnova::rest
