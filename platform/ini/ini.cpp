// Settings files with private-profile semantics.
//
// A file is read whole and split into lines (ended by LF, CR LF or a lone
// CR). Each line keeps its bytes and its line end, so that a write changes only the lines it means to change:
// comments, blank lines, unknown lines and bytes that are not valid UTF-8
// survive. Lines are recognised as
//   [name]        a section header (the name runs to the last ']')
//   ; text        a comment
//   name = value  a key (the name runs to the first '=')
// and anything else is kept as it is. Names and values are trimmed of blanks;
// a value enclosed in a pair of matching quotes ('...' or "...") is read
// without them. Section and key names compare without regard to ASCII case;
// the first section and the first key of a name count, as on Windows.
//
// A write takes an exclusive flock on the file itself, reads it, writes the
// new content to a temporary file in the same folder and renames it over the
// file. A writer that waited for the lock checks that the path still names the
// file it locked; when another writer replaced it meanwhile, it starts again on
// the new file. So concurrent writers in threads or processes never lose an
// update, and readers, which take no lock, see either the old or the new file.
#include <rechnova/asciicase.h>
#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>

namespace rechnova::ini {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\v' || c == L'\f' || c == L'\r'; }

std::wstring Trim(const std::wstring& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

struct Line {
    enum Kind { kOther, kSection, kKey };
    std::string raw;  // the bytes, without the line end
    std::string eol;  // "\n", "\r\n", or "" for a last line without one
    Kind kind = kOther;
    std::wstring name;   // trimmed section or key name
    std::wstring value;  // trimmed value of a key
};

void Classify(Line& line) {
    std::wstring text = Trim(sys::FromUtf8(line.raw));
    line.kind = Line::kOther;
    line.name.clear();
    line.value.clear();
    if (text.empty() || text[0] == L';') return;
    if (text[0] == L'[') {
        size_t close = text.rfind(L']');
        if (close != std::wstring::npos) {
            line.kind = Line::kSection;
            line.name = Trim(text.substr(1, close - 1));
            return;
        }
    }
    size_t eq = text.find(L'=');
    if (eq == std::wstring::npos) return;
    line.kind = Line::kKey;
    line.name = Trim(text.substr(0, eq));
    line.value = Trim(text.substr(eq + 1));
}

bool IsBlankLine(const Line& line) { return line.kind == Line::kOther && Trim(sys::FromUtf8(line.raw)).empty(); }

struct Document {
    std::string bom;
    std::vector<Line> lines;

    std::string Eol() const {
        for (const Line& line : lines)
            if (!line.eol.empty()) return line.eol;
        return "\n";
    }

    // Index of the header of the first section of that name, or npos.
    size_t FindSection(const std::wstring& name) const {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].kind == Line::kSection && AsciiEqualNoCase(lines[i].name, name)) return i;
        return std::string::npos;
    }
    // One past the last line of the section whose header is at index header.
    size_t SectionEnd(size_t header) const {
        size_t i = header + 1;
        while (i < lines.size() && lines[i].kind != Line::kSection) ++i;
        return i;
    }
    size_t FindKey(size_t header, const std::wstring& name) const {
        for (size_t i = header + 1, end = SectionEnd(header); i < end; ++i)
            if (lines[i].kind == Line::kKey && AsciiEqualNoCase(lines[i].name, name)) return i;
        return std::string::npos;
    }

    void InsertAfter(size_t index, const std::string& raw) {
        std::string eol = Eol();
        if (lines[index].eol.empty()) lines[index].eol = eol;
        Line line;
        line.raw = raw;
        line.eol = eol;
        Classify(line);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(line));
    }
    void Append(const std::string& raw) {
        if (lines.empty()) {
            Line line;
            line.raw = raw;
            line.eol = "\n";
            Classify(line);
            lines.push_back(std::move(line));
        } else {
            InsertAfter(lines.size() - 1, raw);
        }
    }
};

Document Parse(const std::string& bytes) {
    Document doc;
    size_t pos = 0;
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        doc.bom = bytes.substr(0, 3);
        pos = 3;
    }
    while (pos < bytes.size()) {
        // A line ends with LF, CR LF or a lone CR.
        size_t end = bytes.find_first_of("\r\n", pos);
        Line line;
        if (end == std::string::npos) {
            line.raw = bytes.substr(pos);
            pos = bytes.size();
        } else {
            line.raw = bytes.substr(pos, end - pos);
            line.eol = bytes.compare(end, 2, "\r\n") == 0 ? "\r\n" : bytes.substr(end, 1);
            pos = end + line.eol.size();
        }
        Classify(line);
        doc.lines.push_back(std::move(line));
    }
    return doc;
}

std::string Serialize(const Document& doc) {
    std::string out = doc.bom;
    for (const Line& line : doc.lines) out += line.raw + line.eol;
    return out;
}

bool ReadAll(int fd, std::string* out) {
    out->clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out->append(buffer, static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The document of a file for reading; none when the file cannot be read.
std::optional<Document> Load(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    bool ok = ReadAll(fd, &bytes);
    close(fd);
    if (!ok) return std::nullopt;
    return Parse(bytes);
}

// A symbolic link is written through to its target, so the rename does not
// replace the link by a plain file.
std::string WriteTarget(const std::string& file) {
    struct stat st;
    if (lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = realpath(file.c_str(), nullptr)) {
            std::string target(resolved);
            free(resolved);
            return target;
        }
    }
    return file;
}

bool Replace(const std::string& target, int lockedFd, const std::string& content) {
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = folder + "." + base + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(lockedFd, &st) == 0 && fchmod(fd, st.st_mode & 07777) == 0 && WriteAll(fd, content) &&
              fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// Locks the file, lets change edit its document and replaces the file when
// change reports an edit. With create, a missing file is created (empty,
// mode 0600 before the umask); without, a missing file counts as done.
bool Modify(const std::string& file, bool create, const std::function<bool(Document&)>& change) {
    if (file.empty()) return false;
    const std::string target = WriteTarget(file);
    for (;;) {
        int fd = open(target.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
        if (fd < 0) return !create && errno == ENOENT;
        int rc;
        do rc = flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        struct stat locked, current;
        if (rc != 0 || fstat(fd, &locked) != 0) {
            close(fd);
            return false;
        }
        if (stat(target.c_str(), &current) != 0 || current.st_dev != locked.st_dev ||
            current.st_ino != locked.st_ino) {
            close(fd);  // replaced or removed while we waited: start again on the file that is there now
            continue;
        }
        std::string bytes;
        bool ok = ReadAll(fd, &bytes);
        if (ok) {
            Document doc = Parse(bytes);
            if (change(doc)) ok = Replace(target, fd, Serialize(doc));
        }
        close(fd);  // releases the lock
        return ok;
    }
}

// Line breaks and NUL would cut a line into pieces that read back as
// something else.
bool OneLine(const std::wstring& text) { return text.find_first_of(std::wstring(L"\r\n\0", 3)) == std::wstring::npos; }

// A key name that reads back as the same key.
bool StorableKey(const std::wstring& key) {
    std::wstring name = Trim(key);
    return OneLine(key) && name.find(L'=') == std::wstring::npos && (name.empty() || (name[0] != L';' && name[0] != L'['));
}

std::wstring TrimLeading(const std::wstring& text) {
    size_t begin = 0;
    while (begin < text.size() && IsBlank(text[begin])) ++begin;
    return text.substr(begin);
}

int ParseInt(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (IsBlank(text[i]) || text[i] == L'\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    long long value = 0;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value >= limit) {
            value = limit;  // saturates as the C library's strtol does
            break;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

std::wstring GetString(const std::string& file, const std::wstring& section, const std::wstring& key,
                       const std::wstring& def) {
    std::wstring fallback = def;
    while (!fallback.empty() && IsBlank(fallback.back())) fallback.pop_back();
    std::optional<Document> doc = Load(file);
    if (!doc) return fallback;
    size_t header = doc->FindSection(Trim(section));
    if (header == std::string::npos) return fallback;
    size_t at = doc->FindKey(header, Trim(key));
    if (at == std::string::npos) return fallback;
    std::wstring value = doc->lines[at].value;
    if (value.size() >= 2 && (value[0] == L'"' || value[0] == L'\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    return value;
}

int GetInt(const std::string& file, const std::wstring& section, const std::wstring& key, int def) {
    std::wstring text = GetString(file, section, key, std::wstring());
    return text.empty() ? def : ParseInt(text);
}

bool WriteString(const std::string& file, const std::wstring& section, const std::wstring& key,
                 const std::wstring& value) {
    if (!OneLine(section) || !StorableKey(key) || !OneLine(value)) return false;
    const std::wstring sectionName = Trim(section), keyName = Trim(key), text = TrimLeading(value);
    return Modify(file, true, [&](Document& doc) {
        size_t header = doc.FindSection(sectionName);
        if (header == std::string::npos) {
            if (!doc.lines.empty() && !IsBlankLine(doc.lines.back())) doc.Append(std::string());
            doc.Append("[" + sys::ToUtf8(sectionName) + "]");
            doc.Append(sys::ToUtf8(keyName + L"=" + text));
            return true;
        }
        size_t at = doc.FindKey(header, keyName);
        if (at != std::string::npos) {
            Line& line = doc.lines[at];
            std::string raw = sys::ToUtf8(line.name + L"=" + text);
            if (raw == line.raw) return false;
            line.raw = raw;
            Classify(line);
            return true;
        }
        size_t last = header;
        for (size_t i = header + 1, end = doc.SectionEnd(header); i < end; ++i)
            if (!IsBlankLine(doc.lines[i])) last = i;
        doc.InsertAfter(last, sys::ToUtf8(keyName + L"=" + text));
        return true;
    });
}

bool WriteInt(const std::string& file, const std::wstring& section, const std::wstring& key, int value) {
    return WriteString(file, section, key, std::to_wstring(value));
}

bool DeleteKey(const std::string& file, const std::wstring& section, const std::wstring& key) {
    const std::wstring sectionName = Trim(section), keyName = Trim(key);
    return Modify(file, false, [&](Document& doc) {
        size_t header = doc.FindSection(sectionName);
        if (header == std::string::npos) return false;
        size_t at = doc.FindKey(header, keyName);
        if (at == std::string::npos) return false;
        doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    });
}

bool DeleteSection(const std::string& file, const std::wstring& section) {
    const std::wstring sectionName = Trim(section);
    return Modify(file, false, [&](Document& doc) {
        // A file may name a section twice: every part of it goes, so that what is written
        // after the delete is all the section holds.
        bool found = false;
        for (size_t header = doc.FindSection(sectionName); header != std::string::npos;
             header = doc.FindSection(sectionName)) {
            doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(header),
                            doc.lines.begin() + static_cast<std::ptrdiff_t>(doc.SectionEnd(header)));
            found = true;
        }
        return found;
    });
}

std::vector<std::wstring> SectionNames(const std::string& file) {
    std::vector<std::wstring> names;
    std::optional<Document> doc = Load(file);
    if (!doc) return names;
    for (const Line& line : doc->lines) {
        if (line.kind != Line::kSection) continue;
        bool seen = false;
        for (const std::wstring& name : names) seen = seen || AsciiEqualNoCase(name, line.name);
        if (!seen) names.push_back(line.name);
    }
    return names;
}

std::vector<std::wstring> KeyNames(const std::string& file, const std::wstring& section) {
    std::vector<std::wstring> names;
    std::optional<Document> doc = Load(file);
    if (!doc) return names;
    size_t header = doc->FindSection(Trim(section));
    if (header == std::string::npos) return names;
    for (size_t i = header + 1, end = doc->SectionEnd(header); i < end; ++i) {
        const Line& line = doc->lines[i];
        if (line.kind != Line::kKey) continue;
        bool seen = false;
        for (const std::wstring& name : names) seen = seen || AsciiEqualNoCase(name, line.name);
        if (!seen) names.push_back(line.name);
    }
    return names;
}

}  // namespace rechnova::ini
