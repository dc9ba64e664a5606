#include "rechnova/kavrinlogfile.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace rechnova {

namespace {

// Sets the line-break switch for one call and restores it afterwards.
class LineBreakScope {
public:
    LineBreakScope(CLogFile& log, bool on) : m_log(log), m_saved(log.GetLineBreak()) { m_log.SetLineBreak(on); }
    ~LineBreakScope() { m_log.SetLineBreak(m_saved); }
    LineBreakScope(const LineBreakScope&) = delete;
    LineBreakScope& operator=(const LineBreakScope&) = delete;

private:
    CLogFile& m_log;
    bool m_saved;
};

void AppendAttribute(std::string& out, const char* name, const std::string& value)
{
    out += ' ';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
}

}  // namespace

CKavrinLogFile::CKavrinLogFile(const std::string& path, int levelFlag, std::string versionText)
    : CLogFile(path, levelFlag), m_versionText(std::move(versionText))
{
}

CKavrinLogFile::~CKavrinLogFile() = default;

std::string CKavrinLogFile::EscapeXml(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c; break;
        }
    }
    return out;
}

bool CKavrinLogFile::WriteHead(std::string& out)
{
    WriteHeader(out);
    return true;
}

bool CKavrinLogFile::WriteLine(int32_t number, const std::string& module, const std::string& text)
{
    return WriteEntry(number, module, text, -1, 0, 0);
}

bool CKavrinLogFile::WriteEntry(int32_t sessionId, const std::string& module, const std::string& replayLine,
                                int32_t duration, int32_t taskId, uint64_t key)
{
    TimeStamp t = Now();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%" PRIx64, key);

    std::string entry = "<kavrinLog:entry";
    AppendAttribute(entry, "timestamp", stamp);
    AppendAttribute(entry, "threadID", std::to_string(sessionId));
    AppendAttribute(entry, "taskID", std::to_string(taskId));
    AppendAttribute(entry, "addrID", hex);
    AppendAttribute(entry, "module", module);
    if (duration != -1) AppendAttribute(entry, "duration", std::to_string(duration));

    // Fields are the texts between tabs; a line of fewer than three fields
    // repeats its last one for status, interface and method.
    std::string escaped = EscapeXml(replayLine);
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = escaped.find('\t', start);
        fields.push_back(escaped.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    while (fields.size() < 3) fields.push_back(fields.back());
    AppendAttribute(entry, "status", fields[0]);
    AppendAttribute(entry, "interface", fields[1]);
    AppendAttribute(entry, "methode", fields[2]);
    for (size_t i = 3; i < fields.size(); ++i)
        AppendAttribute(entry, ("argv" + std::to_string(i - 2)).c_str(), fields[i]);
    AppendAttribute(entry, "argn", std::to_string(fields.size() - 3));
    entry += "/>\n";

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    LineBreakScope noBreak(*this, false);
    return Write(entry);
}

bool CKavrinLogFile::WriteComment(int32_t sessionId, const std::string&, const std::string& text, int32_t number,
                                  int32_t)
{
    TimeStamp t = Now();
    char prefix[160];
    std::snprintf(prefix, sizeof prefix, " %04d-%02d-%02dT%02d:%02d:%02d.000 %d %d ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, sessionId, number);
    std::string line = "<!-- ";
    line += prefix;
    line += m_versionText;
    line += ' ';
    line += text;
    line += " -->";

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    LineBreakScope withBreak(*this, true);
    return Write(line);
}

}  // namespace rechnova
