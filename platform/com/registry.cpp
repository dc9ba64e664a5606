// The class registry file. Format (UTF-8), one key per section:
//
//   [CLSID\{...}\InprocServer32]
//   @="/usr/lib/libX.so"
//   "ThreadingModel"="Apartment"
//
// Value texts are quoted with \\, \", \n, \r and \t escaped; a backslash that
// starts no such escape makes the line no well-formed value. Lines that begin
// with ";" or "#" are comments: a writer keeps them with the key or value that
// follows them (those before the first key at the top, those after the last
// at the end); those of a key that a change deletes move to the key after it.
// The file's lines end as its first line does (LF, or CR LF), and a writer
// writes them so. Readers and writers read every line by one grammar
// (ReadLine): blanks (spaces, tabs) carry nothing before a line's first
// sign, around "=" and after a key or a value, where a comment may follow
// ("[key] ; note"); a line of blanks and a UTF-8 byte-order mark at the start
// are kept as they stand, and so is every line a change does not touch. Empty
// lines carry nothing and are not kept: a writer writes one before each key
// (and one before the comments after the last key) and no other. A line that
// is not UTF-8 is a line not understood: a writer refuses the file naming it,
// a reader skips it and names it (ReadProblem).
#include <rechnova/registry.h>

#include "internal.h"

#include <rechnova/sysutil.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace rechnova::registry {

namespace {

using detail::LowerCase;

struct Value {
    std::wstring name;
    std::wstring data;
    std::vector<std::wstring> comments;  // the comment lines before it
    std::wstring note;  // what follows the value on its line (blanks and a comment), as read
    std::wstring line;  // the line as read; empty once the value is changed (written anew)
};

struct Key {
    std::wstring path;  // as first written
    std::vector<std::wstring> comments;  // the comment lines before its section
    std::wstring note;  // what follows "]" on its line, as read
    std::wstring line;  // the line as read; empty for a key made by a change
    std::vector<Value> values;

    Value* FindValue(const std::wstring& name) {
        for (Value& v : values)
            if (detail::EqualNoCase(v.name, name)) return &v;
        return nullptr;
    }
    const Value* FindValue(const std::wstring& name) const { return const_cast<Key*>(this)->FindValue(name); }
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

size_t SkipBlanks(const std::wstring& line, size_t pos) {
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    return pos;
}

// Whether `line` from `pos` on holds nothing but blanks and, after them, a comment.
bool OnlyNoteFrom(const std::wstring& line, size_t pos) {
    pos = SkipBlanks(line, pos);
    return pos == line.size() || line[pos] == L';' || line[pos] == L'#';
}

// Splits and checks a key path; empty when it is no valid key. A "]" that blanks and a comment
// sign would follow on the key's line would end the key there when it is read back: no such key.
std::wstring NormalizeKey(const std::wstring& key) {
    if (key.empty() || key.front() == L'\\' || key.back() == L'\\') return {};
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] < 0x20 || key[i] == 0x7F) return {};
        if (key[i] == L'\\' && key[i + 1] == L'\\') return {};
        if (key[i] == L']' && OnlyNoteFrom(key, i + 1) && i + 1 < key.size()) return {};
    }
    return key;
}

class Tree {
public:
    Key* Find(const std::wstring& path) {
        auto it = m_keys.find(LowerCase(path));
        return it == m_keys.end() ? nullptr : &it->second;
    }
    const Key* Find(const std::wstring& path) const { return const_cast<Tree*>(this)->Find(path); }

    // Creates the key and its parents; keeps the spelling of keys that exist.
    Key& Create(const std::wstring& path) {
        size_t pos = 0;
        Key* key = nullptr;
        do {
            pos = path.find(L'\\', pos + 1);
            std::wstring part = path.substr(0, pos);
            auto [it, added] = m_keys.try_emplace(LowerCase(part));
            if (added) {
                it->second.path = part;
                it->second.comments = RemovedComments(part, nullptr, &it->second.note);
            }
            key = &it->second;
        } while (pos != std::wstring::npos);
        return *key;
    }

    bool DeleteTree(const std::wstring& path) {
        std::wstring lower = LowerCase(path);
        auto it = m_keys.find(lower);
        if (it == m_keys.end()) return false;
        Remove(it);
        m_keys.erase(it);
        // Subkeys sort together after their prefix (not necessarily right after the key itself).
        std::wstring prefix = lower + L"\\";
        it = m_keys.lower_bound(prefix);
        while (it != m_keys.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
            Remove(it);
            it = m_keys.erase(it);
        }
        return true;
    }

    // Keeps a removed key (its comments) in m_removed; those of a key removed before under the same
    // path that no key took stay before its own.
    void Remove(std::map<std::wstring, Key>::iterator it) {
        auto [at, added] = m_removed.try_emplace(it->first);
        if (!added) {
            std::vector<std::wstring> earlier;
            for (std::wstring& c : at->second.comments) earlier.push_back(std::move(c));
            for (Value& v : at->second.values)
                for (std::wstring& c : v.comments) earlier.push_back(std::move(c));
            it->second.comments.insert(it->second.comments.begin(), earlier.begin(), earlier.end());
        }
        at->second = std::move(it->second);
    }

    // The comments of a key (with `name`: of its value) that this change removed, and the note
    // on its line: a key written again (a registration replaces its class's keys) keeps the
    // comments that its lines had.
    std::vector<std::wstring> RemovedComments(const std::wstring& path, const std::wstring* name, std::wstring* note) {
        auto it = m_removed.find(LowerCase(path));
        if (it == m_removed.end()) return {};
        std::vector<std::wstring> taken;
        if (!name) {
            taken.swap(it->second.comments);
            note->swap(it->second.note);
        } else if (Value* value = it->second.FindValue(*name)) {
            taken.swap(value->comments);
            note->swap(value->note);
        }
        return taken;
    }

    std::vector<std::wstring> SubKeys(const std::wstring& path) const {
        std::vector<std::wstring> names;
        std::wstring prefix = path.empty() ? std::wstring() : LowerCase(path) + L"\\";
        for (const auto& [lower, key] : m_keys) {
            if (lower.compare(0, prefix.size(), prefix) != 0) continue;
            if (lower.find(L'\\', prefix.size()) != std::wstring::npos) continue;
            if (lower.size() == prefix.size()) continue;
            names.push_back(key.path.substr(prefix.size()));
        }
        return names;
    }

    // Reads the file's bytes. With `refusal` (a writer's reading) a line that ReadLine does not
    // understand, a value before the first key, or a line that holds bytes that are not UTF-8,
    // ends the reading with false and the line named there with what in it is not understood;
    // without it (a reader's) such a line is skipped, named in Problems, and other bytes read as
    // U+FFFD.
    bool Parse(const std::string& bytes, std::string* refusal = nullptr);
    std::string Serialize() const;
    // What a reader skipped: the first lines it did not understand, each named with why; empty
    // when it understood every line.
    const std::string& Problems() const { return m_problems; }

private:
    // The removed keys' comments that no key written again took, before `upTo` (a lower-case
    // path; all with null), from `*next` on.
    void OrphanComments(std::wstring& out, std::map<std::wstring, Key>::const_iterator* next,
                        const std::wstring* upTo) const;

    std::map<std::wstring, Key> m_keys;  // by lower-case path
    std::map<std::wstring, Key> m_removed;  // the keys DeleteTree took, by lower-case path
    std::vector<std::wstring> m_head;    // the comment lines before the first key
    std::vector<std::wstring> m_tail;    // those after the last key's lines
    bool m_crlf = false;                 // the lines end with CR LF (as the file's first line does)
    bool m_bom = false;                  // the file starts with a UTF-8 byte-order mark
    std::string m_problems;              // the lines a reader skipped
};

std::wstring Quote(const std::wstring& text) {
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        switch (c) {
        case L'\\': out += L"\\\\"; break;
        case L'"': out += L"\\\""; break;
        case L'\n': out += L"\\n"; break;
        case L'\r': out += L"\\r"; break;
        case L'\t': out += L"\\t"; break;
        default: out += c;
        }
    }
    return out + L"\"";
}

// A short piece of a line for a message: at most 20 characters from `pos`, quoted.
std::string Shown(const std::wstring& line, size_t pos) {
    std::wstring piece = line.substr(pos, 20);
    if (line.size() > pos + 20) piece += L"…";
    return "\"" + rechnova::Utf8FromWide(piece) + "\"";
}

// Reads a quoted text at pos; false when malformed, with what is not understood in `why`.
bool Unquote(const std::wstring& line, size_t& pos, std::wstring* out, std::string* why) {
    if (pos >= line.size() || line[pos] != L'"') {
        *why = pos >= line.size() ? "the line ends where a quoted text belongs"
                                  : Shown(line, pos) + " stands where a quoted text belongs";
        return false;
    }
    out->clear();
    for (++pos; pos < line.size(); ++pos) {
        wchar_t c = line[pos];
        if (c == L'"') {
            ++pos;
            return true;
        }
        if (c == L'\\') {
            if (++pos >= line.size()) break;
            switch (line[pos]) {
            case L'n': c = L'\n'; break;
            case L'r': c = L'\r'; break;
            case L't': c = L'\t'; break;
            case L'\\':
            case L'"': c = line[pos]; break;
            default:  // an escape this format never writes: what it means is unknown
                *why = "the escape " + Shown(line.substr(pos - 1, 2), 0) +
                       " is none the file uses (\\\\, \\\", \\n, \\r, \\t)";
                return false;
            }
        }
        *out += c;
    }
    *why = "a quoted text has no closing quote";
    return false;
}

// One line as the file's grammar reads it; every reader and writer reads lines so.
struct Line {
    enum Kind { Empty, Comment, KeyLine, ValueLine, Unknown } kind = Empty;
    std::wstring path;         // KeyLine
    Value value;               // ValueLine (name empty: the default value "@")
    std::wstring note;         // KeyLine, ValueLine: what follows "]" or the value
    std::string why;           // Unknown: what in the line is not understood
    bool keyLike = false;      // Unknown: the line begins as a key does
};

Line ReadLine(const std::wstring& text) {
    Line line;
    if (text.empty()) return line;
    const size_t first = SkipBlanks(text, 0);
    if (first == text.size() || text[first] == L';' || text[first] == L'#') {
        line.kind = Line::Comment;  // a comment, or a line of blanks: kept as it stands
        return line;
    }
    line.kind = Line::Unknown;
    line.keyLike = text[first] == L'[';
    if (line.keyLike) {
        // The key ends at the first "]" that only blanks and a comment follow.
        size_t close = text.find(L']', first);
        while (close != std::wstring::npos && !OnlyNoteFrom(text, close + 1)) close = text.find(L']', close + 1);
        if (close == std::wstring::npos) {
            const size_t last = text.rfind(L']');
            line.why = last == std::wstring::npos || last < first
                           ? std::string("is a key without its closing \"]\"")
                           : "is a key followed by " + Shown(text, SkipBlanks(text, last + 1)) +
                                 ", which is neither blanks nor a comment";
            return line;
        }
        line.path = NormalizeKey(text.substr(first + 1, close - first - 1));
        if (line.path.empty()) {
            line.why = "is no valid key: " + Shown(text, first) +
                       " (a key is one or more names, each not empty, between \"\\\", without control characters)";
            return line;
        }
        line.note = text.substr(close + 1);
        line.kind = Line::KeyLine;
        return line;
    }
    if (text[first] != L'@' && text[first] != L'"') {
        line.why = "is neither a comment, a key nor a value of a key: it begins with " + Shown(text, first);
        return line;
    }
    size_t pos = first;
    std::string why;
    if (text[pos] == L'@') {
        ++pos;
    } else if (!Unquote(text, pos, &line.value.name, &why)) {
        line.why = "is a value that is not well-formed: in its name, " + why;
        return line;
    }
    pos = SkipBlanks(text, pos);
    if (pos >= text.size() || text[pos] != L'=') {
        line.why = "is a value that is not well-formed: " +
                   (pos >= text.size() ? std::string("the line ends") : Shown(text, pos) + " stands") +
                   " where \"=\" belongs after the name";
        return line;
    }
    pos = SkipBlanks(text, pos + 1);
    if (!Unquote(text, pos, &line.value.data, &why)) {
        line.why = "is a value that is not well-formed: " + why;
        return line;
    }
    if (!OnlyNoteFrom(text, pos)) {
        line.why = "is a value that is not well-formed: after its text comes " + Shown(text, SkipBlanks(text, pos)) +
                   ", which is neither blanks nor a comment";
        return line;
    }
    line.note = text.substr(pos);
    line.kind = Line::ValueLine;
    return line;
}

bool Tree::Parse(const std::string& all, std::string* refusal) {
    Key* current = nullptr;
    bool keySeen = false;
    std::vector<std::wstring> comments;  // not yet given to a key or value
    size_t number = 0;
    int skipped = 0;
    // A writer refuses the line; a reader skips it and names the first few.
    const auto notUnderstood = [&](const std::string& what) {
        const std::string text = "line " + std::to_string(number) + " " + what;
        if (refusal) {
            *refusal = text;
            return false;
        }
        if (++skipped <= 3) m_problems += (m_problems.empty() ? "" : "; ") + text;
        return true;
    };
    const auto refuse = [&](const char* what) {
        *refusal = "line " + std::to_string(number) + " " + what;
        return false;
    };
    std::string_view bytes = all;
    // A byte-order mark carries nothing: read past, and written back.
    m_bom = bytes.substr(0, 3) == "\xEF\xBB\xBF";
    if (m_bom) bytes.remove_prefix(3);
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string_view raw = bytes.substr(start, end - start);
        const bool ended = end < bytes.size();
        start = end + 1;
        ++number;
        const bool crlf = !raw.empty() && raw.back() == '\r';
        if (crlf) raw.remove_suffix(1);
        if (number == 1) m_crlf = crlf;
        // Lines that end otherwise than the first would all be written with its line end.
        if (refusal && ended && crlf != m_crlf)
            return refuse(m_crlf ? "ends with LF where the first line ends with CR LF"
                                 : "ends with CR LF where the first line ends with LF");
        if (!IsWellFormedUtf8(raw)) {
            // Read as U+FFFD its bytes would name what the file does not hold: a line not understood.
            if (!notUnderstood("holds bytes that are not UTF-8")) return false;
            const size_t first = raw.find_first_not_of(" \t");
            if (first != std::string_view::npos && raw[first] == '[') {  // its values belong to no key read
                current = nullptr;
                keySeen = true;
            }
            continue;
        }
        const std::wstring text = rechnova::WideFromUtf8(std::string(raw));
        Line line = ReadLine(text);
        switch (line.kind) {
        case Line::Empty: continue;
        case Line::Comment: comments.push_back(text); continue;
        case Line::Unknown:
            if (!notUnderstood(line.why)) return false;
            if (line.keyLike) {  // its values belong to no key read (the key line is named)
                current = nullptr;
                keySeen = true;
            }
            continue;
        case Line::KeyLine: {
            current = &Create(line.path);
            if (current->line.empty()) {
                current->line = text;
                current->note = line.note;
            }
            std::vector<std::wstring>& to = !keySeen ? m_head : current->comments;
            to.insert(to.end(), comments.begin(), comments.end());
            comments.clear();
            keySeen = true;
            continue;
        }
        case Line::ValueLine: break;
        }
        if (!current) {
            if (!keySeen && !notUnderstood("is neither a comment, a key nor a value of a key: it is a value before "
                                           "the first key"))
                return false;
            continue;
        }
        Value& value = line.value;
        value.comments = std::move(comments);
        value.note = line.note;
        value.line = text;
        comments.clear();
        if (Value* existing = current->FindValue(value.name)) {
            if (existing->data != value.data) existing->line.clear();  // the later line's value holds
            existing->data = std::move(value.data);
            existing->comments.insert(existing->comments.end(), value.comments.begin(), value.comments.end());
        } else {
            current->values.push_back(std::move(value));
        }
    }
    if (skipped > 3) m_problems += "; " + std::to_string(skipped - 3) + " more";
    (keySeen ? m_tail : m_head) = std::move(comments);
    return true;
}

std::string Tree::Serialize() const {
    std::wstring out;
    const auto lines = [&out](const std::vector<std::wstring>& comments) {
        for (const std::wstring& c : comments) out += c + L"\n";
    };
    if (m_head.empty()) out = L"; Rechnova class registry\n";
    lines(m_head);
    auto orphans = m_removed.begin();
    for (const auto& [lower, key] : m_keys) {
        out += L"\n";
        OrphanComments(out, &orphans, &lower);
        lines(key.comments);
        // Lines as read stay as they stand; those a change made are written in the file's own form.
        out += (key.line.empty() ? L"[" + key.path + L"]" + key.note : key.line) + L"\n";
        for (const Value& v : key.values) {
            lines(v.comments);
            out += v.line.empty() ? (v.name.empty() ? std::wstring(L"@") : Quote(v.name)) + L"=" + Quote(v.data) + v.note
                                  : v.line;
            out += L"\n";
        }
    }
    std::wstring last;
    OrphanComments(last, &orphans, nullptr);
    if (!m_tail.empty() || !last.empty()) out += L"\n";
    out += last;
    lines(m_tail);
    std::string bytes = (m_bom ? "\xEF\xBB\xBF" : "") + rechnova::Utf8FromWide(out);
    if (!m_crlf) return bytes;
    // No line holds a CR or LF of its own (values escape them): every LF ends a line.
    std::string crlf;
    crlf.reserve(bytes.size() + bytes.size() / 16);
    for (char c : bytes) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

void Tree::OrphanComments(std::wstring& out, std::map<std::wstring, Key>::const_iterator* next,
                          const std::wstring* upTo) const {
    // The note on a deleted line stays as a comment line of its own.
    const auto note = [&out](const std::wstring& text) {
        const size_t sign = SkipBlanks(text, 0);
        if (sign < text.size()) out += text.substr(sign) + L"\n";
    };
    for (auto& it = *next; it != m_removed.end() && (!upTo || it->first <= *upTo); ++it) {
        for (const std::wstring& c : it->second.comments) out += c + L"\n";
        note(it->second.note);
        for (const Value& v : it->second.values) {
            for (const std::wstring& c : v.comments) out += c + L"\n";
            note(v.note);
        }
    }
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd pw, *result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return {};
}

// Creates the missing folders of path, each 0700.
bool MakeFolders(const std::string& folder) {
    if (folder.empty()) return true;
    for (size_t pos = 1;; ++pos) {
        pos = folder.find('/', pos);
        std::string part = folder.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) break;
    }
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
}

std::string FolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

// What tells one state of the registry file from another: a change through a
// rename brings a new inode, an edit in place a new size or time.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileIdentity Of(const struct stat& st) {
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileIdentity& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::string Reason(int error) {
    const char* text = strerrordesc_np(error);
    return text ? text : "error " + std::to_string(error);
}

// What a path names that is no regular file, for a refusal.
std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

// The most a registry file may hold: far above any registration, far below what would tie up a
// writer or a client reading it. Readers read no more, writers write no more.
constexpr size_t kMostBytes = size_t(16) << 20;

// The bound in force: kMostBytes, or a lower one set by RECHNOVA_REGISTRY_MOST_BYTES (a test meets
// the bound with a small file; a value that would raise the bound, or no number, is ignored).
size_t MostBytes() {
    if (const char* text = std::getenv("RECHNOVA_REGISTRY_MOST_BYTES"); text && *text) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long most = std::strtoull(text, &end, 10);
        if (errno == 0 && *end == '\0' && text[0] != '-' && most > 0 && most < kMostBytes) return size_t(most);
    }
    return kMostBytes;
}

std::string Bound(size_t most) {
    const std::string bytes = std::to_string(most) + " bytes";
    return most % (size_t(1) << 20) == 0 ? std::to_string(most >> 20) + " MiB (" + bytes + ")" : bytes;
}

// Loads the file; a missing file is an empty registry, anything but a regular file of at most
// MostBytes() is refused (opened without waiting: a FIFO or a device never holds up a reader or a
// writer under the lock), with the reason in `why`. `identity` tells which state of the file was
// read, `status` (when it exists) its status. A writer (`strict`) reads every line or refuses the
// file, naming the line in `why`; a reader skips what it does not understand (Tree::Problems).
bool Load(const std::string& file, Tree* tree, FileIdentity* identity, std::string* why, struct stat* status,
          bool strict) {
    if (identity) *identity = FileIdentity{};
    std::vector<unsigned char> bytes;
    int error = 0;
    struct stat st{};
    st.st_mode = 0;
    const size_t most = MostBytes();
    if (!sys::ReadRegularFile(file, most, &bytes, &error, &st)) {
        if (error == ENOENT) return true;
        // A socket cannot be opened at all (ENXIO): what it is, is told by its status.
        struct stat named{};
        if (st.st_mode == 0 && stat(file.c_str(), &named) == 0) st = named;
        if (st.st_mode != 0 && !S_ISREG(st.st_mode))
            *why = "it is " + KindOf(st.st_mode) + ", not a regular file";
        else if (error == EFBIG)
            *why = "it holds more than the " + Bound(most) + " a class registry may hold";
        else
            *why = "cannot read it: " + Reason(error);
        return false;
    }
    if (identity) *identity = FileIdentity::Of(st);
    if (status) *status = st;
    return tree->Parse(std::string(bytes.begin(), bytes.end()), strict ? why : nullptr);
}

// A failure that the registry's folder causes (read-only, not a folder, no
// room), naming the folder and the remedy.
std::string FolderFailure(const std::string& folder, const std::string& failure) {
    return failure + ": its folder " + PrintablePath(folder) +
           " must be one this user can write (make it so, or set RECHNOVA_REGISTRY to a file in such a folder)";
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Writes the file through a new copy beside it and a rename; the file that
// exists (`existing`) keeps its mode and owner, a new one is 0600. The copy is
// a file without a name (O_TMPFILE) until it is whole, then "<file>.new" until
// the rename: a writer killed on the way leaves nothing, or that one name,
// which the next writer (under the lock) takes over. What failed is said in `why`.
bool Store(const std::string& file, const Tree& tree, const struct stat* existing, std::string* why) {
    // What readers would refuse is not written: the file stays as it was.
    const std::string bytes = tree.Serialize();
    if (const size_t most = MostBytes(); bytes.size() > most) {
        *why = "the change would make it " + std::to_string(bytes.size()) + " bytes, more than the " + Bound(most) +
               " a class registry may hold";
        return false;
    }
    const std::string temp = file + ".new";
    const std::string folder = FolderOf(file);
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        *why = "cannot remove the copy a writer left (" + PrintablePath(temp) + "): " + Reason(errno);
        return false;
    }
    int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const bool unnamed = fd >= 0;
    if (!unnamed && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))  // a file system without it
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = FolderFailure(folder.empty() ? "." : folder, "cannot create a new copy beside it: " + Reason(errno));
        return false;
    }
    const char* failed = nullptr;
    int error = 0;
    const auto step = [&](bool ok, const char* what) {
        if (!ok && !failed) {
            failed = what;
            error = errno;
        }
        return ok;
    };
    const bool otherOwner = existing && (existing->st_uid != geteuid() || existing->st_gid != getegid());
    step(fchmod(fd, existing ? existing->st_mode & 07777 : 0600) == 0, "cannot give the new copy its mode") &&
        step(!otherOwner || fchown(fd, existing->st_uid, existing->st_gid) == 0,
             "cannot give the new copy its owner") &&
        step(WriteAll(fd, bytes), "cannot write the new copy") &&
        step(fsync(fd) == 0, "cannot flush the new copy to disk");
    if (unnamed && !failed) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        step(linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                 linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0,
             "cannot give the new copy its name");
    }
    step(close(fd) == 0, "cannot close the new copy");
    // What the path names now was read as a regular file under the lock; nothing else is replaced.
    struct stat now{};
    if (!failed && lstat(file.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
        unlink(temp.c_str());
        *why = "it is " + KindOf(now.st_mode) + ", not a regular file";
        return false;
    }
    if (!failed && step(rename(temp.c_str(), file.c_str()) == 0, "cannot put the new copy in its place")) {
        // The rename is an entry of the folder: flushed with it, so that a registration told as
        // done is still there after a power loss (the change is made; a failure here is not told).
        const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        return true;
    }
    unlink(temp.c_str());
    *why = std::string(failed) + " (" + PrintablePath(temp) + "): " + Reason(error);
    return false;
}

// The file that `path` names once its links are followed (the last link's
// target when that does not exist yet); false with the reason in `why`.
bool FollowLinks(std::string path, std::string* target, std::string* why) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = path;  // what does not exist yet, or cannot be looked at, fails at its first use
            return true;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n < 0 || size_t(n) >= link.size()) {
            *why = "cannot read the link " + PrintablePath(path) + ": " + Reason(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        link.resize(size_t(n));
        const std::string folder = FolderOf(path);
        path = link.front() == '/' || folder.empty() ? link : folder + "/" + link;
    }
    *why = "cannot follow its links: " + Reason(ELOOP);
    return false;
}

// The registry as last read by this process. Every look-up checks the file's
// identity (one stat) and reads and parses it again only when it changed, so
// a look-up that fails is answered from memory as well until the file changes.
// Changes made by this process drop the snapshot.
struct Snapshot {
    std::mutex lock;  // guards the fields below
    std::string file;
    FileIdentity identity;
    bool settled = false;  // the file was older than the read by more than the time granularity
    std::shared_ptr<const Tree> tree;
};

// File times advance in coarse steps: an edit within the same step as the last
// read may keep size and times. A snapshot of a file that was modified this
// close to its reading is read again at the next look-up.
constexpr int64_t kTimeGranularityNs = 50'000'000;

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

Snapshot& TheSnapshot() {
    static Snapshot* snapshot = new Snapshot;  // never destroyed: look-ups may run in static destructors
    return *snapshot;
}

void DropSnapshot() {
    Snapshot& snapshot = TheSnapshot();
    std::lock_guard<std::mutex> guard(snapshot.lock);
    snapshot.tree.reset();
}

std::mutex g_writeMutex;  // threads of this process; the file lock covers other processes

// Why the registry's path names no file that every program finds alike; empty when it does.
std::string Unplaced(const std::string& path) {
    if (path.empty()) return "neither RECHNOVA_REGISTRY nor a home folder names its file";
    if (path.front() != '/')
        return "its path is relative, which every program would take from a working folder of its own: "
               "set RECHNOVA_REGISTRY to an absolute path";
    return {};
}

// Sets the thread's error info to the failure of a change of the registry `file`.
HRESULT Refuse(HRESULT hr, const std::string& file, const std::string& why) {
    detail::SetThreadError(L"Rechnova class registry",
                           WideFromUtf8("the class registry " + PrintablePath(file) + " is not changed: " + why),
                           GUID_NULL);
    return hr;
}

// Runs change on the current tree under the lock and stores the result when
// change returns true. The file is read whole first: a file that cannot be
// read, or holds a line a writer cannot keep, is not changed.
HRESULT Modify(const std::function<bool(Tree&)>& change) {
    const std::string path = FilePath();
    if (const std::string unplaced = Unplaced(path); !unplaced.empty())
        return Refuse(REGDB_E_WRITEREGDB, path, unplaced);
    std::string file, why;
    if (!FollowLinks(path, &file, &why)) return Refuse(REGDB_E_WRITEREGDB, path, why);
    // Neither its lock file nor a new copy goes beside a device, a FIFO or a socket.
    if (struct stat named{}; stat(file.c_str(), &named) == 0 && !S_ISREG(named.st_mode))
        return Refuse(REGDB_E_WRITEREGDB, file, "it is " + KindOf(named.st_mode) + ", not a regular file");
    const std::string folder = FolderOf(file);
    if (!MakeFolders(folder))
        return Refuse(REGDB_E_WRITEREGDB, file, FolderFailure(folder, "cannot create its folder: " + Reason(errno)));
    std::lock_guard<std::mutex> guard(g_writeMutex);
    const std::string lockFile = file + ".lock";
    int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return Refuse(REGDB_E_WRITEREGDB, file,
                      FolderFailure(folder, "cannot open its lock file " + PrintablePath(lockFile) + ": " + Reason(errno)));
    HRESULT hr = S_OK;
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            hr = Refuse(REGDB_E_WRITEREGDB, file, "cannot lock " + PrintablePath(lockFile) + ": " + Reason(errno));
            break;
        }
    }
    if (hr == S_OK) {
        try {
            Tree tree;
            FileIdentity identity;
            struct stat status{};
            if (!Load(file, &tree, &identity, &why, &status, true)) {
                hr = Refuse(REGDB_E_READREGDB, file, why);
            } else if (change(tree)) {
                const bool exists = identity.exists;
                if (exists && (status.st_mode & 0222) == 0) {
                    char mode[8];
                    std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
                    hr = Refuse(REGDB_E_WRITEREGDB, file, std::string("the file is read-only (mode ") + mode + ")");
                } else if (exists && status.st_nlink > 1) {
                    // A new copy renamed over one of its names would part it from the others.
                    hr = Refuse(REGDB_E_WRITEREGDB, file,
                                "the file has " + std::to_string(status.st_nlink) +
                                    " names (hard links), which a new copy in its place would part");
                } else if (exists && access(file.c_str(), W_OK) != 0) {
                    hr = Refuse(REGDB_E_WRITEREGDB, file, "the file cannot be written: " + Reason(errno));
                } else if (!Store(file, tree, exists ? &status : nullptr, &why)) {
                    hr = Refuse(REGDB_E_WRITEREGDB, file, why);
                }
            }
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    close(lock);  // releases the lock
    DropSnapshot();
    return hr;
}

// The current registry, or null when the file cannot be read, with the reason in `why`.
std::shared_ptr<const Tree> Read(std::string* why = nullptr) {
    std::string reason;
    if (!why) why = &reason;
    const std::string file = FilePath();
    if (*why = Unplaced(file); !why->empty()) return nullptr;
    FileIdentity now;
    struct stat st;
    if (stat(file.c_str(), &st) == 0) {
        now = FileIdentity::Of(st);
    } else if (errno != ENOENT) {
        *why = "cannot look at it: " + Reason(errno);
        return nullptr;
    }

    Snapshot& snapshot = TheSnapshot();
    std::lock_guard<std::mutex> guard(snapshot.lock);
    if (snapshot.tree && snapshot.settled && snapshot.file == file && snapshot.identity == now) return snapshot.tree;
    timespec readAt{};
    clock_gettime(CLOCK_REALTIME, &readAt);
    auto tree = std::make_shared<Tree>();
    FileIdentity read;
    if (!Load(file, tree.get(), &read, why, nullptr, false)) return nullptr;
    snapshot.file = file;
    snapshot.identity = read;
    snapshot.settled = !read.exists || (Nanoseconds(readAt) - Nanoseconds(read.modified) > kTimeGranularityNs &&
                                        Nanoseconds(readAt) - Nanoseconds(read.changed) > kTimeGranularityNs);
    snapshot.tree = std::move(tree);
    return snapshot.tree;
}

void Put(Tree& tree, const std::wstring& key, const std::wstring& name, const std::wstring& data) {
    Key& k = tree.Create(key);
    if (Value* v = k.FindValue(name)) {
        if (v->data != data) v->line.clear();  // written anew, with the note it had
        v->data = data;
    } else {
        Value value{name, data, {}, {}, {}};
        value.comments = tree.RemovedComments(key, &name, &value.note);
        k.values.push_back(std::move(value));
    }
}

}  // namespace

std::string FilePath() {
    std::string path;
    if (const char* env = std::getenv("RECHNOVA_REGISTRY"); env && *env) {
        path = env;
    } else {
        std::string home = HomeFolder();
        if (home.empty()) return {};
        path = home + "/.config/rechnova/registry";
    }
    // A folder, or a path that ends with "/" (a folder a writer makes), holds the file "registry".
    struct stat st;
    if (path.back() == '/' || (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        path += path == "/" ? "registry" : "/registry";
    }
    return path;
}

std::string ReadProblem() {
    std::string why;
    const std::shared_ptr<const Tree> tree = Read(&why);
    const std::string file = PrintablePath(FilePath());
    if (!tree) return "the class registry " + file + " is not read: " + why;
    if (!tree->Problems().empty())
        return "the class registry " + file + " holds lines that are not understood, which look-ups skip: " +
               tree->Problems();
    return {};
}

std::optional<std::wstring> ModulePathValue(const std::string& path, std::string* error) {
    if (!path.empty() && IsWellFormedUtf8(path)) return WideFromUtf8(path);
    if (error)
        *error = path.empty() ? std::string("the module's path is unknown")
                              : "the path " + PrintablePath(path) +
                                    " is not valid UTF-8, and the class registry holds paths as UTF-8 text: "
                                    "nothing is registered (rename the folder or file)";
    return std::nullopt;
}

std::string PrintablePath(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        const size_t from = at;
        char32_t c = 0;
        // A control character (a newline, an escape that a terminal would act on) is escaped as well.
        if (DecodeUtf8(bytes, at, c) && c >= 0x20 && !(c >= 0x7F && c < 0xA0)) {
            out.append(bytes.substr(from, at - from));
            continue;
        }
        for (size_t i = from; i < at; ++i) {
            static const char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(bytes[i]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

namespace {
// A change made alone: S_OK whether it changed the file or not.
HRESULT Done(HRESULT hr) { return hr == S_FALSE ? S_OK : hr; }
}  // namespace

HRESULT CreateKey(const std::wstring& key) { return Done(Changes().CreateKey(key).Apply()); }

HRESULT SetValue(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    return Done(Changes().SetValue(key, name, value).Apply());
}

HRESULT DeleteTree(const std::wstring& key) { return Changes().DeleteTree(key).Apply(); }

std::optional<std::wstring> GetValue(const std::wstring& key, const std::wstring& name) {
    std::shared_ptr<const Tree> tree = Read();
    if (!tree) return std::nullopt;
    const Key* k = tree->Find(key);
    if (!k) return std::nullopt;
    const Value* v = k->FindValue(name);
    if (!v) return std::nullopt;
    return v->data;
}

std::optional<std::wstring> GetPathValue(const std::wstring& key, std::string* why) {
    why->clear();
    std::optional<std::wstring> value = GetValue(key);
    if (!value || value->empty()) return std::nullopt;
    if (value->front() == L'/') return value;
    *why = "the class registry " + PrintablePath(FilePath()) + " holds at [" + PrintablePath(Utf8FromWide(key)) +
           "] the value \"" + PrintablePath(Utf8FromWide(*value)) +
           "\", which is no absolute path and is not used: register the class again (regsvr with the library, or "
           "the server program with /RegServer), which writes its absolute path";
    return std::nullopt;
}

bool KeyExists(const std::wstring& key) {
    std::shared_ptr<const Tree> tree = Read();
    return tree && tree->Find(key) != nullptr;
}

std::vector<std::wstring> SubKeys(const std::wstring& key) {
    std::shared_ptr<const Tree> tree = Read();
    if (!tree) return {};
    return tree->SubKeys(key);
}

// ---------------------------------------------------------------- changes made as one
Changes& Changes::Add(Step::Kind kind, const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    std::wstring path = NormalizeKey(key);
    if (path.empty())
        m_invalid = true;
    else
        m_steps.push_back({kind, std::move(path), name, value});
    return *this;
}

Changes& Changes::CreateKey(const std::wstring& key) { return Add(Step::Create, key); }

Changes& Changes::SetValue(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
    return Add(Step::Set, key, name, value);
}

Changes& Changes::DeleteTree(const std::wstring& key) { return Add(Step::Delete, key); }

Changes& Changes::RegisterInprocClass(const ClassRegistration& reg) {
    if (reg.modulePath.empty() || reg.modulePath.front() != L'/') m_invalid = true;  // readers take absolute paths only
    const std::wstring clsid = GuidToString(reg.clsid);
    const std::wstring key = L"CLSID\\" + clsid;
    DeleteTree(key);
    SetValue(key, L"", reg.description);
    if (!reg.progId.empty()) {
        SetValue(key + L"\\ProgID", L"", reg.progId);
        CreateKey(key + L"\\Programmable");
    }
    if (!reg.viProgId.empty()) SetValue(key + L"\\VersionIndependentProgID", L"", reg.viProgId);
    SetValue(key + L"\\InprocServer32", L"", reg.modulePath);
    SetValue(key + L"\\InprocServer32", L"ThreadingModel", reg.threadingModel);
    if (reg.libid != GUID_NULL) SetValue(key + L"\\TypeLib", L"", GuidToString(reg.libid));
    if (!reg.progId.empty()) {
        SetValue(reg.progId, L"", reg.description);
        SetValue(reg.progId + L"\\CLSID", L"", clsid);
    }
    if (!reg.viProgId.empty()) {
        SetValue(reg.viProgId, L"", reg.description);
        SetValue(reg.viProgId + L"\\CLSID", L"", clsid);
        if (!reg.progId.empty()) SetValue(reg.viProgId + L"\\CurVer", L"", reg.progId);
    }
    return *this;
}

Changes& Changes::UnregisterInprocClass(const ClassRegistration& reg) {
    DeleteTree(L"CLSID\\" + GuidToString(reg.clsid));
    // A ProgID that is no valid key was never written.
    if (!NormalizeKey(reg.progId).empty()) DeleteTree(reg.progId);
    if (!NormalizeKey(reg.viProgId).empty()) DeleteTree(reg.viProgId);
    return *this;
}

namespace {
bool ValidVersion(const std::wstring& version) {
    return !NormalizeKey(version).empty() && version.find(L'\\') == std::wstring::npos;
}
}  // namespace

Changes& Changes::RegisterTypeLib(REFGUID libid, const std::wstring& version, const std::wstring& helpString,
                                  const std::wstring& path) {
    if (!ValidVersion(version) || path.empty() || path.front() != L'/') m_invalid = true;
    const std::wstring key = L"TypeLib\\" + GuidToString(libid) + L"\\" + version;
    DeleteTree(key);
    SetValue(key, L"", helpString);
    return SetValue(key + L"\\0\\linux64", L"", path);
}

Changes& Changes::UnregisterTypeLib(REFGUID libid, const std::wstring& version) {
    if (!ValidVersion(version)) m_invalid = true;
    const std::wstring lib = L"TypeLib\\" + GuidToString(libid);
    DeleteTree(lib + L"\\" + version);
    return Add(Step::DeleteWhenEmpty, lib);
}

HRESULT Changes::Apply() const {
    if (m_invalid) return E_INVALIDARG;
    bool changed = false;
    const HRESULT hr = Modify([&](Tree& tree) {
        changed = false;
        for (const Step& step : m_steps) {
            switch (step.kind) {
            case Step::Create:
                if (!tree.Find(step.key)) {
                    tree.Create(step.key);
                    changed = true;
                }
                break;
            case Step::Set:
                Put(tree, step.key, step.name, step.value);
                changed = true;
                break;
            case Step::Delete: changed = tree.DeleteTree(step.key) || changed; break;
            case Step::DeleteWhenEmpty:
                if (tree.Find(step.key) && tree.SubKeys(step.key).empty())
                    changed = tree.DeleteTree(step.key) || changed;
                break;
            }
        }
        return changed;
    });
    return FAILED(hr) ? hr : changed ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------- registration helpers
HRESULT RegisterInprocClass(const ClassRegistration& reg) { return Done(Changes().RegisterInprocClass(reg).Apply()); }

HRESULT UnregisterInprocClass(const ClassRegistration& reg) {
    return Done(Changes().UnregisterInprocClass(reg).Apply());
}

HRESULT RegisterTypeLib(REFGUID libid, const std::wstring& version, const std::wstring& helpString,
                        const std::wstring& path) {
    return Done(Changes().RegisterTypeLib(libid, version, helpString, path).Apply());
}

HRESULT UnregisterTypeLib(REFGUID libid, const std::wstring& version) {
    return Done(Changes().UnregisterTypeLib(libid, version).Apply());
}

}  // namespace rechnova::registry

HRESULT rechnova::detail::RegistryMiss(HRESULT hr, const wchar_t* source, const std::string& missing) {
    static const char kRemedy[] =
        ": register the engine into it (regsvr with the library, oopProxyRechnova450 /RegServer, "
        "scripts/register-build), or set RECHNOVA_REGISTRY to the registry that holds it";
    std::string why = registry::ReadProblem();
    if (why.empty()) {
        const std::string file = registry::FilePath();
        struct stat st{};
        why = "the class registry " + registry::PrintablePath(file) +
              (::stat(file.c_str(), &st) != 0 ? std::string(" does not exist") : " holds no " + missing) + kRemedy;
    }
    SetThreadError(source, WideFromUtf8(why), GUID_NULL);
    return hr;
}
