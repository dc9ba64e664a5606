#include "rechnova/kavrinlogfile.h"

#include "rechnova/logtext.h"
#include "rechnova/threadtext.h"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

namespace rechnova {

namespace {

// ` name="` ... `"` around a value given by `append`.
template <class Append>
void AppendAttributeBy(std::string& out, std::string_view name, Append append)
{
    out += ' ';
    out += name;
    out += "=\"";
    append(out);
    out += '"';
}

void AppendAttribute(std::string& out, std::string_view name, std::string_view value)
{
    AppendAttributeBy(out, name, [value](std::string& o) { o += value; });
}

// The attribute of field `index` of a replay line: status, interface, methode, argv1, argv2, ...
// A field's backslashes are escapes already (a text's "\\" and its tab's "\x09") and stay.
void AppendField(std::string& out, size_t index, std::string_view value)
{
    static constexpr std::string_view kLeadingNames[] = {"status", "interface", "methode"};
    const auto escaped = [value](std::string& o) {
        AppendLogAttribute(o, value, /*utf8=*/false, /*keepBackslash=*/true);
    };
    if (index < 3) {
        AppendAttributeBy(out, kLeadingNames[index], escaped);
        return;
    }
    char name[24] = "argv";
    const auto end = std::to_chars(name + 4, name + sizeof name, index - 2).ptr;
    AppendAttributeBy(out, std::string_view(name, size_t(end - name)), escaped);
}

}  // namespace

CKavrinLogFile::CKavrinLogFile(const std::string& path, int levelFlag, std::string versionText)
    : CLogFile(path, levelFlag), m_versionText(std::move(versionText))
{
}

CKavrinLogFile::~CKavrinLogFile() = default;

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
    // The line is built in a buffer of the thread that keeps its capacity (in one of its
    // own once the thread's objects are gone).
    std::string own;
    std::string* buffer = rechnova::ThreadText<CKavrinLogFile>::Get();
    std::string& entry = buffer ? *buffer : own;
    entry.clear();
    const TimeStamp t = Now();
    entry += "<kavrinLog:entry";
    AppendAttributeBy(entry, "timestamp", [&t](std::string& o) {
        // YYYY-MM-DDThh:mm:ss.mmm
        const int parts[] = {t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond};
        const int widths[] = {4, 2, 2, 2, 2, 2, 3};
        for (int i = 0; i < 7; ++i) {
            if (i > 0) o += "--T::."[i - 1];
            AppendPadded(o, parts[i], widths[i]);
        }
    });
    AppendAttributeBy(entry, "threadID", [sessionId](std::string& o) { AppendNumber(o, sessionId); });
    AppendAttributeBy(entry, "taskID", [taskId](std::string& o) { AppendNumber(o, taskId); });
    AppendAttributeBy(entry, "addrID", [key](std::string& o) { AppendNumber(o, key, 16); });
    AppendAttribute(entry, "module", module);
    if (duration != -1) AppendAttributeBy(entry, "duration", [duration](std::string& o) { AppendNumber(o, duration); });

    // Fields are the texts between tabs; a line of fewer than three fields
    // repeats its last one for status, interface and method.
    std::string_view rest(replayLine);
    std::string_view last;
    size_t count = 0;
    for (bool more = true; more;) {
        const size_t tab = rest.find('\t');
        more = tab != std::string_view::npos;
        last = more ? rest.substr(0, tab) : rest;
        if (more) rest.remove_prefix(tab + 1);
        AppendField(entry, count++, last);
    }
    while (count < 3) AppendField(entry, count++, last);
    AppendAttributeBy(entry, "argn", [count](std::string& o) { AppendNumber(o, count - 3); });
    entry += "/>\n";

    return WriteText(entry, false);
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
    AppendLogComment(line, text);
    line += " -->";

    return WriteText(line, true);
}

}  // namespace rechnova
