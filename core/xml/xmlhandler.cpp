// xmlHandler: scan, split and merge of request files on the text level.
#include "xml/xmlhandler.h"

#include "model/systemerror.h"
#include "model/tempname.h"
#include "xml/base64coder.h"
#include "xml/xmlchar.h"

#include <rechnova/invoicebase.h>
#include <rechnova/asciicase.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <libxml/xmlerror.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Error ids of this file.
using rechnova::ErrorId;


// The two halves of a placeholder: the tens digit gives characters 1-2, the units digit 3-4.
constexpr const wchar_t* kTens[10] = {L"MD", L"MT", L"Mj", L"Mz", L"ND", L"NT", L"Nj", L"Nz", L"OD", L"OT"};
constexpr const wchar_t* kUnits[10] = {L"A=", L"E=", L"I=", L"M=", L"Q=", L"U=", L"Y=", L"c=", L"g=", L"k="};

struct FileCloser {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

std::wstring Wide(const std::string& utf8) { return rechnova::sys::FromUtf8(utf8); }

// The system's reason of a failed write in the module language (German without a manager).
std::wstring SystemText(const CInvoiceBase* common, int error) {
    return rechnova::SystemReasonText(common ? common->language : 1, error);
}

// A row of the error table in the module language, its inserts filled (German without a manager).
std::wstring TableText(const CInvoiceBase* common, rechnova::ErrorId id, const std::wstring& a = {},
                       const std::wstring& b = {}, const std::wstring& c = {}) {
    return CInvoiceBase::MessageText(common, id, a, b, c);
}

// What the scan of a file's first bytes did not find, or why it stops: a row of the error table
// and its text in the module language.
struct ScanText {
    rechnova::ErrorId id{};
    std::wstring text;
    bool empty() const { return text.empty(); }
};

// The cause number of a failed open, in the numbering of the file exceptions
// whose two numbers the "(cause,error)" inserts report.
int OpenCause(int error) {
    switch (error) {
    case ENOENT: return 2;                                     // file not found
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return 3;     // bad path
    case EMFILE: case ENFILE: return 4;                        // too many open files
    case EACCES: case EPERM: case EISDIR: case EROFS: return 5;  // access denied
    case EIO: return 10;                                       // hard I/O error
    case ENOSPC: case EDQUOT: return 13;                       // disk full
    default: return 1;                                         // generic
    }
}

std::wstring OpenFailure(const wchar_t* site, int error) {
    return site + (L"(" + std::to_wstring(OpenCause(error)) + L"," + std::to_wstring(error) + L")::");
}

bool Exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// Opens a regular file for binary reading; null with *error set otherwise.
FILE* OpenRead(const std::string& path, int* error) {
    // O_NONBLOCK: a FIFO must not make the open wait; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *error = errno;
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        *error = errno;
        ::close(fd);
    }
    return f;
}

// Creates or truncates a file for binary writing (0600 when new, never through a link).
FILE* CreateWrite(const std::string& path, int* error) {
    if (path.empty()) {
        *error = ENOENT;
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        *error = errno;
        ::close(fd);
    }
    return f;
}

// Reads up to kScanBytes from the start of the file; false on a read failure.
bool ReadHead(FILE* f, std::string& head) {
    head.assign(xmlHandler::kScanBytes, '\0');
    std::rewind(f);
    const size_t n = std::fread(head.data(), 1, head.size(), f);
    head.resize(n);
    return !std::ferror(f);
}

bool WriteBytes(FILE* f, std::string_view bytes) {
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

// True when path names an existing regular file (not a link) directly inside
// the working folder.
bool InsideWorkingFolder(const std::string& path, const std::string& workingDir) {
    if (path.find('\0') != std::string::npos) return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    const std::string folder = rechnova::core::CanonicalFolder(slash == 0 ? std::string("/") : path.substr(0, slash));
    if (folder.empty() || folder != rechnova::core::CanonicalFolder(workingDir)) return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---------------------------------------------------------------- scan helpers

// True when the text begins like UTF-16 or UTF-32: a byte-order mark, or
// "<" with zero bytes beside it.
bool IsWideEncoding(std::string_view head) {
    static constexpr std::string_view kStarts[] = {
        std::string_view("\xFF\xFE", 2),         std::string_view("\xFE\xFF", 2),
        std::string_view("\0\0\xFE\xFF", 4),     std::string_view("\0<", 2),
        std::string_view("<\0", 2),
    };
    for (const std::string_view start : kStarts) {
        if (head.substr(0, start.size()) == start) return true;
    }
    return false;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when the text begins with the byte-order mark of UTF-32 (either order).
bool IsUtf32Mark(std::string_view head) {
    return head.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4) ||
           head.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4);
}

// The mark's bytes as a text shows them ("FF FE 00 00").
std::string MarkShown(std::string_view head) {
    return head.substr(0, 1) == std::string_view("\0", 1) ? "00 00 FE FF" : "FF FE 00 00";
}

// 1 when the text begins with the byte-order mark of UTF-16 little endian,
// 2 for big endian, 0 for neither (a UTF-32 mark is none).
int Utf16Mark(std::string_view head) {
    if (IsUtf32Mark(head)) return 0;
    if (head.substr(0, 2) == "\xFF\xFE") return 1;
    if (head.substr(0, 2) == "\xFE\xFF") return 2;
    return 0;
}

// A byte-order mark decides a file's encoding. When the XML declaration
// after it names another encoding, the text says so: the mark, the
// declaration as written and what to write; empty when they agree or there
// is no mark.
std::wstring MarkAndDeclarationDisagree(const CInvoiceBase* common, std::string_view head) {
    struct Mark {
        std::string_view bytes;
        const char* name;         // the encoding the mark stands for
        const char* shown;        // the mark's bytes, as a text shows them
        size_t unit;              // bytes per code unit
        size_t low;               // where the ASCII byte of a unit stands
        const char* order;        // the byte order the mark stands for ("LE", "BE"; "" for UTF-8)
    };
    static constexpr Mark kMarks[] = {
        {std::string_view("\xEF\xBB\xBF", 3), "UTF-8", "EF BB BF", 1, 0, ""},
        {std::string_view("\0\0\xFE\xFF", 4), "UTF-32", "00 00 FE FF", 4, 3, "BE"},
        {std::string_view("\xFF\xFE\0\0", 4), "UTF-32", "FF FE 00 00", 4, 0, "LE"},
        {std::string_view("\xFE\xFF", 2), "UTF-16", "FE FF", 2, 1, "BE"},
        {std::string_view("\xFF\xFE", 2), "UTF-16", "FF FE", 2, 0, "LE"},
    };
    const Mark* mark = nullptr;
    for (const Mark& each : kMarks) {
        if (head.substr(0, each.bytes.size()) == each.bytes) {
            mark = &each;
            break;
        }
    }
    if (mark == nullptr) return std::wstring();
    // The declaration's ASCII text, one byte per code unit.
    std::string declaration;
    for (size_t at = mark->bytes.size(); at + mark->unit <= head.size() && declaration.size() < 512; at += mark->unit) {
        const char c = head[at + mark->low];
        declaration += c;
        if (declaration.size() >= 2 && declaration.compare(declaration.size() - 2, 2, "?>") == 0) break;
    }
    // "<?xml" and any XML white space (a blank, a tab, a line break) start a declaration.
    if (declaration.size() < 7 || declaration.compare(0, 5, "<?xml") != 0 || !IsXmlSpace(declaration[5]) ||
        declaration.compare(declaration.size() - 2, 2, "?>") != 0)
        return std::wstring();
    const size_t key = declaration.find("encoding");
    if (key == std::string::npos) return std::wstring();  // no name: the mark's encoding
    size_t at = key + 8;
    while (at < declaration.size() && IsXmlSpace(declaration[at])) ++at;
    if (at >= declaration.size() || declaration[at] != '=') return std::wstring();
    ++at;
    while (at < declaration.size() && IsXmlSpace(declaration[at])) ++at;
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return std::wstring();
    const size_t close = declaration.find(declaration[at], at + 1);
    if (close == std::string::npos) return std::wstring();
    const std::string named = declaration.substr(at + 1, close - at - 1);
    // The mark's encoding by any of its names: "UTF-8"/"UTF8"; "UTF-16",
    // and "UTF-16LE" or "UTF-16BE" as the mark's byte order; the same for UTF-32.
    std::string plain;
    for (const char c : named)
        if (c != '-' && c != '_') plain += c;
    std::string wanted;
    for (const char* c = mark->name; *c != 0; ++c)
        if (*c != '-') wanted += *c;
    const std::string_view plainView(plain);
    if (rechnova::AsciiEqualNoCase(plainView.substr(0, wanted.size()), wanted) &&
        (plain.size() == wanted.size() ||
         (mark->unit > 1 && plain.size() == wanted.size() + 2 &&
          rechnova::AsciiEqualNoCase(plainView.substr(wanted.size()), mark->order))))
        return std::wstring();
    // "UCS-2" and "UCS-4" (also as "ISO-10646-UCS-2", "ISO-10646-UCS-4") name the code units
    // of UTF-16 and UTF-32: the mark's encoding for a mark of that width.
    const std::string_view ucs = rechnova::AsciiEqualNoCase(plainView.substr(0, 8), "ISO10646") ? plainView.substr(8)
                                                                                               : plainView;
    const bool ucsNamed = rechnova::AsciiEqualNoCase(ucs, "UCS2") || rechnova::AsciiEqualNoCase(ucs, "UCS4");
    if (ucsNamed && mark->unit > 1 && ucs[3] == (mark->unit == 2 ? '2' : '4')) return std::wstring();
    // A name of UTF-16 or UTF-32 (either order): the remedy names what the engine reads, a
    // file declared as its mark states or one saved as UTF-8 (UTF-16 without its mark is not read).
    const bool wideNamed = rechnova::AsciiEqualNoCase(plainView.substr(0, 5), "UTF16") ||
                           rechnova::AsciiEqualNoCase(plainView.substr(0, 5), "UTF32") || ucsNamed;
    const ErrorId row = mark->unit == 1 ? (wideNamed ? ErrorId::BomDeclarationUtf8Wide : ErrorId::BomDeclarationUtf8)
                                        : (wideNamed ? ErrorId::BomDeclarationWideOrder : ErrorId::BomDeclarationWide);
    return TableText(common, row, Wide(std::string(mark->name) + " (" + mark->shown + ")"), Wide(declaration),
                     Wide(named));
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || (static_cast<unsigned char>(c) & 0x80) != 0;
}

// The end (the position after its closing '>') of the declaration that begins
// at `i` ("<!"): quoted literals, an internal subset in brackets and the
// comments and processing instructions in it are passed over; npos when the
// text ends first.
size_t DeclarationEnd(std::string_view text, size_t i) {
    const auto startsAt = [&](size_t at, std::string_view what) { return text.substr(at, what.size()) == what; };
    int depth = 0;
    char quote = 0;
    for (size_t j = i + 2; j < text.size(); ++j) {
        const char c = text[j];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (startsAt(j, "<!--") || (depth > 0 && startsAt(j, "<?"))) {
            const bool comment = startsAt(j, "<!--");
            const size_t close = text.find(comment ? "-->" : "?>", j + (comment ? 4 : 2));
            if (close == std::string_view::npos) return close;
            j = close + (comment ? 2 : 1);
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            --depth;
        } else if (c == '>' && depth <= 0) {
            return j + 1;
        }
    }
    return std::string_view::npos;
}

// Whether `pos` lies inside markup that holds no tag: a comment, a CDATA
// section, a processing instruction, the document type declaration, or
// another tag (its attribute values). The text is read from its start.
bool InOtherMarkup(std::string_view text, size_t pos) {
    const auto startsAt = [&](size_t i, std::string_view what) { return text.substr(i, what.size()) == what; };
    for (size_t i = 0; i < pos;) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        size_t end = std::string_view::npos;
        if (startsAt(i, "<!--")) {
            end = text.find("-->", i + 4);
            if (end != std::string_view::npos) end += 3;
        } else if (startsAt(i, "<![CDATA[")) {
            end = text.find("]]>", i + 9);
            if (end != std::string_view::npos) end += 3;
        } else if (startsAt(i, "<?")) {
            end = text.find("?>", i + 2);
            if (end != std::string_view::npos) end += 2;
        } else if (startsAt(i, "<!")) {
            end = DeclarationEnd(text, i);
        } else {
            // A tag: its quoted values are passed over to its '>'.
            char quote = 0;
            for (size_t j = i + 1; j < text.size(); ++j) {
                const char c = text[j];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    end = j + 1;
                    break;
                }
            }
        }
        if (end == std::string_view::npos || end > pos) return true;
        i = end;
    }
    return false;
}

// The first `marker` at or after `from` that names a tag: "<name" begins a
// start tag, ":name" ends the prefixed name of one, each followed by XML
// white space (a blank, a TAB, a CR or a line feed) as the attributes of a
// tag follow its name. The same characters inside a comment, a CDATA
// section, a processing instruction, the document type declaration or an
// attribute value are no tag.
size_t FindMarker(std::string_view text, std::string_view marker, size_t from = 0) {
    for (size_t at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1)) {
        const size_t after = at + marker.size();
        if (after >= text.size() || !IsXmlSpace(text[after])) continue;
        size_t open = at;
        if (marker.front() != '<') {
            while (open > 0 && IsNameChar(text[open - 1])) --open;
            if (open == 0 || text[open - 1] != '<' || open == at) continue;
            --open;
        }
        if (!InOtherMarkup(text, open)) return at;
    }
    return std::string_view::npos;
}

// A number as atoi reads it: blanks, a sign, digits; limited to the 32-bit range.
LONG ReadDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) {
            value = INT32_MAX;
            break;
        }
    }
    return static_cast<LONG>(negative ? -value : value);
}

// The attribute text of a start tag with line breaks, tabs and blanks removed
// and single quotes turned into double quotes.
std::string NormalizeAttributes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') continue;
        out += c == '\'' ? '"' : c;
    }
    return out;
}

// Appends the code point as UTF-8; false for one that XML cannot carry.
bool AppendCodePoint(std::string& out, uint32_t c) {
    if (!rechnova::xml::IsXmlChar(c)) return false;
    const wchar_t character = static_cast<wchar_t>(c);
    rechnova::AppendUtf8FromWide(out, std::wstring_view(&character, 1));
    return true;
}

// An attribute value as the parser reads it: character references
// ("&#101;", "&#x65;") and the five predefined entities decoded. Any other
// '&' (a reference to an entity of a document type, or one that is not
// closed) is left as it stands; false then, with the reason in `why`.
bool DecodeReferences(std::string_view text, std::string& out,
                      std::pair<rechnova::ErrorId, std::string>* why = nullptr) {
    static constexpr std::pair<std::string_view, char> kEscapes[] = {
        {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    out.clear();
    bool decoded = true;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        const std::string_view rest = text.substr(i + 1);
        const size_t semicolon = rest.find(';');
        bool done = false;
        for (const auto& [escape, c] : kEscapes) {
            if (rest.substr(0, escape.size()) == escape) {
                out += c;
                i += 1 + escape.size();
                done = true;
                break;
            }
        }
        if (!done && semicolon != std::string_view::npos && rest.size() > 1 && rest[0] == '#') {
            const bool hex = rest[1] == 'x';
            const std::string_view digits = rest.substr(hex ? 2 : 1, semicolon - (hex ? 2 : 1));
            // Any number of digits (leading zeros too), as the parser reads
            // them; a value beyond the last character stays beyond it.
            uint64_t c = 0;
            bool valid = !digits.empty();
            for (const char d : digits) {
                const int v = d >= '0' && d <= '9'                 ? d - '0'
                              : hex && d >= 'a' && d <= 'f'        ? d - 'a' + 10
                              : hex && d >= 'A' && d <= 'F'        ? d - 'A' + 10
                                                                   : -1;
                if (v < 0) valid = false;
                c = std::min<uint64_t>(c * (hex ? 16 : 10) + static_cast<uint64_t>(v < 0 ? 0 : v), 0x110000);
            }
            if (valid && c <= 0x10FFFF && AppendCodePoint(out, static_cast<uint32_t>(c))) {
                i += 2 + semicolon;
                done = true;
            }
        }
        if (done) continue;
        if (decoded && why != nullptr) {
            const std::string reference(text.substr(i, semicolon == std::string_view::npos ? 1 : semicolon + 2));
            *why = {semicolon == std::string_view::npos || rest.empty() || rest[0] == '#'
                        ? rechnova::ErrorId::ScanNoReference
                        : rechnova::ErrorId::ScanEntityReference,
                    reference};
        }
        decoded = false;
        out += text[i++];
    }
    return decoded;
}

// The text with the character references and the five predefined XML
// escapes undone; any other '&' stays.
std::string Unescape(std::string_view text) {
    std::string out;
    DecodeReferences(text, out);
    return out;
}

// The value of `name` (e.g. "from=") in a normalised attribute text: the name,
// a double quote, the value and a closing double quote. False when missing.
bool QuotedValue(const std::string& attributes, const std::string& name, std::wstring& value) {
    const std::string open = name + '"';
    const size_t at = attributes.find(open);
    if (at == std::string::npos) return false;
    const size_t from = at + open.size();
    const size_t close = attributes.find('"', from);
    if (close == std::string::npos) return false;
    value = Wide(Unescape(std::string_view(attributes).substr(from, close - from)));
    return true;
}

// The attribute text of the start tag that begins at `at` with a marker of
// `markLength` characters; false when the tag does not end within the text.
bool TagAttributes(const std::string& text, size_t at, size_t markLength, std::string& attributes) {
    const size_t end = text.find('>', at);
    if (end == std::string::npos) return false;
    attributes = NormalizeAttributes(std::string_view(text).substr(at + markLength, end - at - markLength));
    return true;
}

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The position after the prolog (XML declaration, comments, processing
// instructions, the document type with its internal subset, white space, and
// any stray text, which the parser refuses): where the root start tag begins;
// npos when the text ends first.
size_t SkipProlog(const std::string& text) {
    size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    auto past = [&](size_t from, std::string_view end) {
        const size_t at = text.find(end, from);
        return at == std::string::npos ? at : at + end.size();
    };
    while (i < text.size()) {
        if (IsXmlBlank(text[i])) {
            ++i;
        } else if (text.compare(i, 2, "<?") == 0) {
            i = past(i + 2, "?>");
        } else if (text.compare(i, 4, "<!--") == 0) {
            i = past(i + 4, "-->");
        } else if (text.compare(i, 9, "<!DOCTYPE") == 0) {
            i = DeclarationEnd(text, i);
        } else if (text[i] != '<') {
            i = text.find('<', i);  // text where none may stand: the parser refuses it
        } else {
            return i;
        }
        if (i == std::string::npos) return i;
    }
    return std::string::npos;
}

// The schema file name: the last path segment of the location that the
// root start tag's xsi:schemaLocation pairs with the root element's own
// namespace, the invoice namespace of every version read (an older request's
// own namespace names its version, which the schema check refuses). Values
// are read as the parser reads them: character references and the predefined
// entities decoded, any XML white space separating. Comments, processing
// instructions, the document type and the other attributes never count.
// False with what is missing in `missed`.
bool SchemaFileName(const CInvoiceBase* common, const std::string& text, std::string& name, ScanText& missed,
                    ScanText& cause) {
    static constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
    const auto say = [common](ErrorId id, const std::string& a = {}, const std::string& b = {},
                              const std::string& c = {}) {
        return ScanText{id, TableText(common, id, Wide(a), Wide(b), Wide(c))};
    };
    const size_t start = SkipProlog(text);
    missed = say(ErrorId::ScanRootStartTag);
    if (start == std::string::npos || text[start] != '<') return false;
    size_t i = start + 1;
    while (i < text.size() && !IsXmlBlank(text[i]) && text[i] != '>' && text[i] != '/') ++i;
    const std::string root = text.substr(start + 1, i - start - 1);
    // The attributes as written; the values decoded.
    struct Attribute {
        std::string name;
        std::string value;
        bool decoded;
        std::pair<ErrorId, std::string> why;
    };
    std::vector<Attribute> attributes;
    missed = say(ErrorId::ScanRootStartTagEnd, root);
    for (;;) {
        while (i < text.size() && IsXmlBlank(text[i])) ++i;
        if (i >= text.size()) return false;
        if (text[i] == '>' || text[i] == '/') break;
        const size_t from = i;
        while (i < text.size() && !IsXmlBlank(text[i]) && text[i] != '=' && text[i] != '>') ++i;
        Attribute attribute;
        attribute.name = text.substr(from, i - from);
        while (i < text.size() && IsXmlBlank(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') return false;
        ++i;
        while (i < text.size() && IsXmlBlank(text[i])) ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return false;
        const size_t close = text.find(text[i], i + 1);
        if (close == std::string::npos) return false;
        attribute.decoded =
            DecodeReferences(std::string_view(text).substr(i + 1, close - i - 1), attribute.value, &attribute.why);
        attributes.push_back(std::move(attribute));
        i = close + 1;
    }
    // The root's namespace, by the declaration of its prefix (or the default one).
    const size_t colon = root.find(':');
    const std::string rootDeclaration = colon == std::string::npos ? "xmlns" : "xmlns:" + root.substr(0, colon);
    const Attribute* rootNamespace = nullptr;
    for (const Attribute& attribute : attributes)
        if (attribute.name == rootDeclaration) rootNamespace = &attribute;
    // Without a declaration on the root (a document type may supply one, which is refused later) the invoice namespace.
    const std::string ns = rootNamespace != nullptr && rootNamespace->decoded ? rootNamespace->value
                                                                              : std::string(xmlHandler::kInvoiceNamespace);
    const Attribute* location = nullptr;
    for (const Attribute& declaration : attributes) {
        if (declaration.name.compare(0, 6, "xmlns:") != 0 || declaration.value != kXsiNamespace) continue;
        const std::string wanted = declaration.name.substr(6) + ":schemaLocation";
        for (const Attribute& attribute : attributes)
            if (attribute.name == wanted) location = &attribute;
    }
    missed = say(ErrorId::ScanSchemaLocationMissing, std::string(kXsiNamespace), root);
    if (location == nullptr) return false;
    if (!location->decoded) {
        missed = {ErrorId::ScanSchemaLocationUndecoded,
                  TableText(common, ErrorId::ScanSchemaLocationUndecoded, Wide(location->name),
                            TableText(common, location->why.first, Wide(location->why.second)))};
        return false;
    }
    std::vector<std::string_view> words;
    const std::string_view value = location->value;
    for (size_t k = 0; k < value.size();) {
        while (k < value.size() && IsXmlBlank(value[k])) ++k;
        const size_t from = k;
        while (k < value.size() && !IsXmlBlank(value[k])) ++k;
        if (k > from) words.push_back(value.substr(from, k - from));
    }
    missed = say(ErrorId::ScanNoPairedLocation, ns, location->name);
    std::vector<std::string_view> paired;
    for (size_t k = 0; k + 1 < words.size(); k += 2)
        if (words[k] == ns) paired.push_back(words[k + 1]);
    if (paired.empty()) return false;
    if (paired.size() > 1) {
        // Which one would decide the version and the schema is no choice to make for the sender.
        std::string locations;
        for (const std::string_view one : paired)
            locations += (locations.empty() ? "'" : ", '") + std::string(one) + "'";
        cause = say(ErrorId::ScanLocationsPaired, location->name, locations, ns);
        return false;
    }
    // A location given as a path or URL names its file in its last segment,
    // without a query or a fragment.
    std::string_view path = paired.front();
    path = path.substr(0, path.find_first_of("?#"));
    const size_t separator = path.find_last_of("/\\");
    name = std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
    missed = say(ErrorId::ScanNoXsdName, std::string(paired.front()));
    return name.size() > 4 && rechnova::AsciiFindNoCase(std::string_view(name).substr(name.size() - 4), ".xsd") == 0;
}

// A signature element: "<Signature" or "<prefix:Signature" followed by a blank or the tag's end.
bool HoldsSignature(const std::string& text) {
    static constexpr std::string_view kName = "Signature";
    for (size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + 1)) {
        const size_t after = at + kName.size();
        if (after >= text.size()) break;
        const char next = text[after];
        if (next != ' ' && next != '>' && next != '/' && next != '\t' && next != '\r' && next != '\n') continue;
        if (at == 0) continue;
        if (text[at - 1] == '<') return true;
        if (text[at - 1] != ':') continue;
        size_t k = at - 1;
        while (k > 0 && text[k - 1] != '<' && text[k - 1] != ' ' && text[k - 1] != '>' && text[k - 1] != '\n')
            --k;
        if (k > 0 && k < at - 1 && text[k - 1] == '<') return true;
    }
    return false;
}

// What the scan tells of a file that names a version older than 4.30 and lacks that version's
// parties: the party it lacks ("sender" or "recipient"), and the sender of a transport start tag
// (as 4.30 and later name it) when it has one.
struct OlderVersionLack {
    std::wstring version;  // "4.10"
    std::string party;
    std::wstring transportFrom;
    bool hasTransport = false;
};

// The transport start tag's 'from' and 'to', as 4.30 and later name sender and recipient; false
// with the marker missed when one is not found. `prefixed` is cleared for an unprefixed tag.
bool ReadTransport(const std::string& text, std::wstring& from, std::wstring& to, bool& prefixed,
                   rechnova::ErrorId& missed) {
    std::string attributes;
    missed = rechnova::ErrorId::ScanTransportTag;
    size_t at = FindMarker(text, ":transport");
    if (at == std::string::npos) {
        at = FindMarker(text, "<transport");
        if (at == std::string::npos) return false;
        prefixed = false;
    }
    missed = rechnova::ErrorId::ScanTransportTagEnd;
    if (!TagAttributes(text, at, 10, attributes)) return false;
    missed = rechnova::ErrorId::ScanTransportFrom;
    if (!QuotedValue(attributes, "from=", from)) return false;
    missed = rechnova::ErrorId::ScanTransportTo;
    return QuotedValue(attributes, "to=", to);
}

// Steps of the scan on the first bytes of a file; false when a marker is
// missing, with the marker in `missed` (or, for an older version, what it lacks in `older`).
bool ScanHead(const CInvoiceBase* common, const std::string& text, xmlHandler::XSDInfo& info, ScanText& missed,
              ScanText& remedy, ScanText& cause, OlderVersionLack& older) {
    const auto say = [common](ErrorId id, const std::string& a = {}, const std::string& b = {}) {
        return ScanText{id, TableText(common, id, Wide(a), Wide(b))};
    };
    if (text.empty()) return false;

    std::string name;
    // What a request's root start tag says of its schema, in the form to add.
    remedy = say(ErrorId::ScanAddSchemaLocation, std::string(xmlHandler::kInvoiceNamespace));
    if (!SchemaFileName(common, text, name, missed, cause)) {
        if (missed.id == ErrorId::ScanRootStartTag) remedy = ScanText();
        return false;
    }
    info.schemaFile = Wide(name);
    missed = say(ErrorId::ScanNoVersion, name);

    // The version: between the last "_" and the closing ".xsd".
    const size_t underscore = name.rfind('_');
    const size_t from = underscore == std::string::npos ? 0 : underscore + 1;
    const size_t to = name.size() - 4;
    info.version = from < to ? ReadDecimal(std::string_view(name).substr(from, to - from)) : 0;
    if (info.version == 0) return false;
    remedy = ScanText();

    info.isSigned = HoldsSignature(text);
    std::string attributes;

    if (info.version >= 430) {
        remedy = say(ErrorId::ScanTransportRemedy);
        ErrorId transportMissed{};
        if (!ReadTransport(text, info.sender, info.recipient, info.prefixed, transportMissed)) {
            missed = say(transportMissed);
            return false;
        }
        remedy = ScanText();

        size_t encrypted = FindMarker(text, "<EncryptedData");
        if (encrypted == std::string::npos || encrypted == 0) encrypted = FindMarker(text, "<xenc:EncryptedData");
        if (encrypted != std::string::npos && encrypted > 0) {
            info.encrypted = true;
            size_t open = text.find("<KeyName>", encrypted);
            size_t openLength = 9;
            if (open == std::string::npos) {
                open = text.find("<ds:KeyName>", encrypted);
                openLength = 12;
            }
            missed = say(ErrorId::ScanKeyName);
            if (open == std::string::npos) return false;
            const size_t start = open + openLength;
            size_t close = text.find("</KeyName>", start);
            if (close == std::string::npos) close = text.find("</ds:KeyName>", start);
            missed = say(ErrorId::ScanKeyNameEnd);
            if (close == std::string::npos) return false;
            info.keyName = Wide(Unescape(std::string_view(text).substr(start, close - start)));
        }
        return true;
    }

    // Older versions: sender and recipient with "ean_party" or "gln". A
    // file that lacks them is named by what it truly lacks: a version read.
    struct Party {
        const char* prefixed;
        const char* plain;
        std::wstring* value;
        bool setsPrefixFlag;
    };
    const Party parties[] = {{":sender", "<sender", &info.sender, true},
                             {":recipient", "<recipient", &info.recipient, false}};
    const auto found = [&](const Party& party) {
        const size_t markLength = std::string_view(party.prefixed).size();
        missed = say(ErrorId::ScanPartyTag, party.prefixed, party.plain);
        size_t at = FindMarker(text, party.prefixed);
        if (at == std::string::npos) {
            at = FindMarker(text, party.plain);
            if (at == std::string::npos || at == 0) return false;
            if (party.setsPrefixFlag) info.prefixed = false;
        }
        if (!TagAttributes(text, at, markLength, attributes)) return false;
        return QuotedValue(attributes, "ean_party=", *party.value) || QuotedValue(attributes, "gln=", *party.value);
    };
    for (const Party& party : parties) {
        if (found(party)) continue;
        // Named by what the file has instead: a transport start tag of a later version names
        // the version it is written in.
        older.version = Wide(std::to_string(info.version / 100) + "." + (info.version % 100 < 10 ? "0" : "") +
                             std::to_string(info.version % 100));
        older.party = party.plain + 1;
        std::wstring to;
        bool prefixed = true;
        ErrorId transportMissed{};
        older.hasTransport = ReadTransport(text, older.transportFrom, to, prefixed, transportMissed);
        return false;
    }
    return true;
}

// What a file that names an older version and lacks its parties is, in the module's language:
// the version it names, and the transport that names its sender as a later version does (so
// the remedy names the version to write), else the party it lacks.
std::wstring OlderVersionText(const CInvoiceBase* common, const OlderVersionLack& older) {
    const std::wstring party = Wide(older.party);
    const rechnova::ErrorId id =
        older.hasTransport ? rechnova::ErrorId::OlderVersionWithTransport : rechnova::ErrorId::OlderVersionWithoutParty;
    return TableText(common, id, older.version, older.hasTransport ? older.transportFrom : party);
}

// The text of a path for an XML text node.
std::string EscapeText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// The position that a placeholder names: each pair matched without case
// against its table, a pair that matches no entry counting as 0.
LONG PlaceholderPosition(std::wstring_view placeholder) {
    auto digit = [](std::wstring_view pair, const wchar_t* const (&table)[10]) -> LONG {
        for (LONG d = 0; d < 10; ++d) {
            if (rechnova::AsciiEqualNoCase(pair, std::wstring_view(table[d], 2))) return d;
        }
        return 0;
    };
    return digit(placeholder.substr(0, 2), kTens) * 10 + digit(placeholder.substr(2, 2), kUnits);
}

// A refusal in the form of the reader's parse-error text: the error code in
// hexadecimal, the reason and the line (when known), each item followed by a tab.
std::wstring ParseErrorText(int code, const std::wstring& reason, long line = 0) {
    wchar_t number[32];
    std::swprintf(number, 32, L"0x%08x", static_cast<unsigned>(code));
    std::wstring text = L"errorCode: '" + std::wstring(number) + L"'\treason: '" + reason + L"'\t";
    if (line > 0) text += L"line: '" + std::to_wstring(line) + L"'\t";
    return text;
}

std::wstring CoderFailure(const CInvoiceBase* common, LONG result) {
    switch (result) {
    case CBase64Coder::kNoDestination: return TableText(common, ErrorId::CoderNoStream);
    case CBase64Coder::kNoMemory: return SystemText(common, ENOMEM);
    default: return TableText(common, ErrorId::CoderFailed, std::to_wstring(result));
    }
}

// What makes a text no base64 text, in the module language.
std::wstring Base64FaultText(const CInvoiceBase* common, Base64TextCheck::Fault fault) {
    using Fault = Base64TextCheck::Fault;
    switch (fault) {
    case Fault::kReference: return TableText(common, ErrorId::Base64FaultReference);
    case Fault::kOutsideAlphabet: return TableText(common, ErrorId::Base64FaultAlphabet);
    case Fault::kAfterPadding: return TableText(common, ErrorId::Base64FaultAfterPadding);
    case Fault::kMisplacedPadding: return TableText(common, ErrorId::Base64FaultMisplacedPadding);
    case Fault::kNotCanonical: return TableText(common, ErrorId::Base64FaultNotCanonical);
    case Fault::kNone:
    case Fault::kIncomplete: break;
    }
    return TableText(common, ErrorId::Base64FaultIncomplete);
}

}  // namespace

// ---------------------------------------------------------------- piece reader

// The input file in pieces of kScanBytes: Data() is what is read and not yet
// consumed; ReadMore appends the next piece.
class xmlHandler::PieceReader {
public:
    explicit PieceReader(FILE* file) : m_file(file) {}

    std::string_view Data() const { return std::string_view(m_buffer).substr(m_start); }
    void Consume(size_t n) {
        m_lines += static_cast<long>(std::count(m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start),
                                                m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start + n), '\n'));
        m_start += n;
    }
    // The line (from 1) of the first byte not yet consumed.
    long Line() const { return m_lines + 1; }
    // True once the end of the file was read.
    bool AtEnd() const { return m_atEnd; }
    // False on a read failure.
    bool ReadMore() {
        if (m_atEnd) return true;
        m_buffer.erase(0, m_start);
        m_start = 0;
        const size_t old = m_buffer.size();
        m_buffer.resize(old + kScanBytes);
        const size_t n = std::fread(m_buffer.data() + old, 1, kScanBytes, m_file);
        m_buffer.resize(old + n);
        if (n < kScanBytes) {
            if (std::ferror(m_file)) return false;
            m_atEnd = true;
        }
        return true;
    }

private:
    FILE* m_file;
    std::string m_buffer;
    size_t m_start = 0;
    bool m_atEnd = false;
    long m_lines = 0;  // line feeds consumed
};

// ---------------------------------------------------------------- life cycle

xmlHandler::xmlHandler(const void* manager, std::string workingDir, CInvoiceBase* common)
    : m_pManager(manager), m_workingDir(std::move(workingDir)), m_pCommon(common) {}

xmlHandler::~xmlHandler() {
    CloseFile();
    DropTranscoded();
}

void xmlHandler::DropTranscoded() {
    if (!m_transcoded.empty()) ::unlink(m_transcoded.c_str());
    m_transcoded.clear();
    m_transcodedFrom.clear();
}

LONG xmlHandler::TranscodeUtf16(const std::string& path, bool little) {
    DropTranscoded();
    const std::wstring mark = little ? L"FF FE" : L"FE FF";
    auto refuse = [&](const std::wstring& fault, long line) {
        return Raise(ErrorId::XmlNotWellFormed, std::to_wstring(XML_ERR_INVALID_CHAR),
                     ParseErrorText(XML_ERR_INVALID_CHAR, TableText(m_pCommon, ErrorId::Utf16Fault, mark, fault), line));
    };
    const std::string staged = getTmpFilename(".utf8.xml");
    if (staged.empty()) return Raise(ErrorId::XmlDocumentFailed, L"-201");
    int error = 0;
    FilePtr out(CreateWrite(staged, &error));
    if (!out) {
        ::unlink(staged.c_str());
        return Raise(ErrorId::XmlDocumentFailed, L"-201");
    }
    // From here on the copy is ours to remove.
    m_transcoded = staged;
    m_transcodedFrom = path;
    std::rewind(m_file);
    std::string in(kScanBytes, '\0');
    std::string utf8;
    utf8.reserve(kScanBytes * 2);
    bool first = true;
    uint32_t high = 0;     // a high surrogate waiting for its low one
    int pending = -1;      // a byte waiting for the other byte of its unit
    long line = 1;
    uint64_t offset = 0;   // of the next byte read
    bool markSkipped = false;
    auto flush = [&]() {
        if (first) {
            // The declaration names the encoding the copy is no longer in.
            first = false;
            if (utf8.compare(0, 5, "<?xml") == 0) {
                const size_t end = utf8.find("?>");
                const size_t key = end == std::string::npos ? end : utf8.find("encoding", 5);
                if (key != std::string::npos && key < end) {
                    const size_t open = utf8.find_first_of("\"'", key);
                    const size_t close = open < end ? utf8.find(utf8[open], open + 1) : std::string::npos;
                    if (close != std::string::npos && close < end) utf8.replace(open + 1, close - open - 1, "UTF-8");
                }
            }
        }
        const bool written = WriteBytes(out.get(), utf8);
        utf8.clear();
        return written;
    };
    for (;;) {
        const size_t n = std::fread(in.data(), 1, in.size(), m_file);
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i, ++offset) {
            const auto byte = static_cast<unsigned char>(in[i]);
            if (!markSkipped) {
                if (offset == 1) markSkipped = true;
                continue;
            }
            if (pending < 0) {
                pending = byte;
                continue;
            }
            const uint32_t unit = little ? (static_cast<uint32_t>(byte) << 8) | static_cast<uint32_t>(pending)
                                         : (static_cast<uint32_t>(pending) << 8) | byte;
            pending = -1;
            uint32_t code = unit;
            if (high != 0) {
                if (unit < 0xDC00 || unit > 0xDFFF)
                    return refuse(TableText(m_pCommon, ErrorId::Utf16HighAlone, std::to_wstring(offset - 3)), line);
                code = 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00);
                high = 0;
            } else if (unit >= 0xD800 && unit <= 0xDBFF) {
                high = unit;
                continue;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return refuse(TableText(m_pCommon, ErrorId::Utf16LowAlone, std::to_wstring(offset - 1)), line);
            }
            if (code == '\n') ++line;
            if (code < 0x80) {
                utf8 += static_cast<char>(code);
            } else if (code < 0x800) {
                utf8 += static_cast<char>(0xC0 | (code >> 6));
                utf8 += static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                utf8 += static_cast<char>(0xE0 | (code >> 12));
                utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                utf8 += static_cast<char>(0xF0 | (code >> 18));
                utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (code & 0x3F));
            }
        }
        if (utf8.size() >= kScanBytes && !flush()) return Raise(ErrorId::XmlDocumentFailed, L"-201");
    }
    if (std::ferror(m_file)) return Raise(ErrorId::XmlDocumentFailed, L"-201");
    if (pending >= 0) return refuse(TableText(m_pCommon, ErrorId::Utf16OddBytes), line);
    if (high != 0) return refuse(TableText(m_pCommon, ErrorId::Utf16EndsHigh), line);
    if (!flush() || std::fflush(out.get()) != 0) return Raise(ErrorId::XmlDocumentFailed, L"-201");
    return 0;
}

void xmlHandler::CloseFile() {
    if (m_file) std::fclose(std::exchange(m_file, nullptr));
}

LONG xmlHandler::Raise(rechnova::ErrorId id, const std::wstring& insert1, const std::wstring& insert2) {
    return CInvoiceBase::RaiseOrStatus(m_pCommon, id, m_pManager, insert1.c_str(), insert2.c_str());
}

LONG xmlHandler::RaiseWithCause(rechnova::ErrorId id, int error, const std::wstring& insert1,
                                const std::wstring& insert2) {
    return rechnova::core::RaiseWithCause(m_pCommon, id, m_pManager, error, insert1.c_str(), insert2.c_str());
}

LONG xmlHandler::openFile(const std::string& path) {
    CloseFile();
    int error = 0;
    m_file = OpenRead(path, &error);
    if (!m_file) return Raise(ErrorId::FileMissing, OpenFailure(L"openFile1", error) + Wide(path));
    return 0;
}

// ---------------------------------------------------------------- scan

LONG xmlHandler::GetXSDInfo(const std::string& path, XSDInfo& info) {
    info = XSDInfo();
    if (!Exists(path)) return Raise(ErrorId::FileMissing, L"GetXSDInfo::" + Wide(path));
    // Something that is there but no file says what it is.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const ErrorId kind = S_ISDIR(st.st_mode)    ? ErrorId::PathIsFolder
                             : S_ISFIFO(st.st_mode) ? ErrorId::PathIsPipe
                             : S_ISSOCK(st.st_mode) ? ErrorId::PathIsSocket
                                                    : ErrorId::PathIsDevice;
        return Raise(ErrorId::FileMissing, L"GetXSDInfo::" + Wide(path) + L" " + TableText(m_pCommon, kind));
    }
    const LONG opened = openFile(path);
    if (opened != 0) return opened;
    try {
        std::string head;
        const bool read = ReadHead(m_file, head);
        // Before any parser reads the text: a mark and a declaration that disagree.
        const std::wstring disagree = read ? MarkAndDeclarationDisagree(m_pCommon, head) : std::wstring();
        if (!disagree.empty()) {
            CloseFile();
            return Raise(ErrorId::XmlNotWellFormed, std::to_wstring(XML_ERR_UNSUPPORTED_ENCODING),
                         ParseErrorText(XML_ERR_UNSUPPORTED_ENCODING, disagree, 1));
        }
        if (read && IsUtf32Mark(head)) {
            CloseFile();
            return Raise(ErrorId::XmlNotWellFormed, std::to_wstring(XML_ERR_UNSUPPORTED_ENCODING),
                         ParseErrorText(XML_ERR_UNSUPPORTED_ENCODING,
                                        TableText(m_pCommon, ErrorId::Utf32Mark, Wide(MarkShown(head))), 1));
        }
        if (read && Utf16Mark(head) != 0) {
            // Read as its UTF-8 twin from here on: the scan below and the split.
            const LONG transcoded = TranscodeUtf16(path, Utf16Mark(head) == 1);
            CloseFile();
            if (transcoded != 0) return transcoded;
            const LONG reopened = openFile(m_transcoded);
            if (reopened != 0) {
                DropTranscoded();
                return reopened;
            }
            if (!ReadHead(m_file, head)) {
                CloseFile();
                DropTranscoded();
                return Raise(ErrorId::XmlDocumentFailed, L"-201");
            }
        } else if (read && IsWideEncoding(head)) {
            CloseFile();
            return Raise(ErrorId::XmlNotWellFormed, std::to_wstring(XML_ERR_UNSUPPORTED_ENCODING),
                         ParseErrorText(XML_ERR_UNSUPPORTED_ENCODING, TableText(m_pCommon, ErrorId::WideWithoutMark),
                                        1));
        }
        ScanText missed;
        ScanText remedy;
        ScanText cause;
        OlderVersionLack older;
        const bool scanned = read && ScanHead(m_pCommon, head, info, missed, remedy, cause, older);
        CloseFile();
        if (!scanned) {
            DropTranscoded();
            info = XSDInfo();
            // The cause, and what to write instead where there is something to write.
            std::wstring text =
                L"501: " + TableText(m_pCommon, read && head.empty() ? ErrorId::ScanFileEmpty : ErrorId::ScanFileNotRequest,
                                     Wide(path));
            if (read && !older.party.empty()) {
                text += L": " + OlderVersionText(m_pCommon, older);
            } else if (read && !cause.empty()) {
                text += L" (" + cause.text + L")";
            } else if (read && !missed.empty()) {
                text += L" " + TableText(m_pCommon, remedy.empty() ? ErrorId::ScanNotFound : ErrorId::ScanNotFoundRemedy,
                                         missed.text, std::to_wstring(head.size()), remedy.text);
            }
            return Raise(ErrorId::XmlDocumentFailed, text);
        }
        return 0;
    } catch (...) {
        CloseFile();
        DropTranscoded();
        info = XSDInfo();
        return Raise(ErrorId::XmlDocumentFailed, L"-201");
    }
}

// ---------------------------------------------------------------- split

// The split as one pass over the input with a small lexer: it knows text,
// comments, CDATA sections, processing instructions, the document type
// declaration, start and end tags, and the namespace declarations in force,
// so that only real base64 elements of the invoice namespace are taken out
// and everything else passes byte for byte. It holds one piece of the input
// and one start tag at a time; a document's text goes straight into its
// staged file.
class xmlHandler::Splitter {
public:
    Splitter(xmlHandler& handler, PieceReader& reader, std::string& out)
        : m_handler(handler), m_reader(reader), m_out(out) {}

    LONG Run() {
        for (;;) {
            LONG result = 0;
            const std::string_view data = m_reader.Data();
            const size_t lt = data.find('<');
            if (lt == std::string_view::npos) {
                if ((result = Emit(data)) != 0) return result;
                m_reader.Consume(data.size());
                if (m_reader.AtEnd()) return 0;
                if (!m_reader.ReadMore()) return ReadFailure();
                continue;
            }
            if ((result = Emit(data.substr(0, lt))) != 0) return result;
            m_reader.Consume(lt);
            if (!Want(9)) return ReadFailure();
            const std::string_view markup = m_reader.Data();
            if (markup.substr(0, 4) == "<!--") {
                result = PassUntil("-->", 4);
            } else if (markup.substr(0, 9) == "<![CDATA[") {
                result = PassUntil("]]>", 9);
            } else if (markup.substr(0, 2) == "<?") {
                result = PassUntil("?>", 2);
            } else if (markup.substr(0, 2) == "<!") {
                result = PassDeclaration();
            } else if (markup.substr(0, 2) == "</") {
                result = PassUntil(">", 2);
                Pop();
            } else {
                result = StartTag();
            }
            if (result != 0) return result;
        }
    }

private:
    struct Binding {
        size_t depth;
        std::string prefix;
        bool invoice;  // bound to the invoice namespace
    };

    // Largest start tag that is looked at whole; a longer one (a huge
    // attribute) passes as it comes and is never taken out.
    static constexpr size_t kMaxTag = 65536;
    // Longest namespace name that is compared; the invoice namespace is short.
    static constexpr size_t kMaxNamespace = 1024;
    // Most attributes (namespace declarations included) on one start tag: far
    // above the widest element of the schemas (about 32). libxml2 compares
    // each attribute of a tag with every earlier one, so that a tag with very
    // many of them costs their square before anything else is judged.
    static constexpr size_t kMaxAttributes = 256;
    std::string m_decoded;  // a declaration's value, decoded

    LONG ReadFailure() { return m_handler.Raise(ErrorId::XmlDocumentFailed, L"-205"); }

    // Appends text to the split copy, within the limit.
    LONG Emit(std::string_view bytes) {
        if (bytes.size() > m_handler.m_maxTextBytes - m_out.size()) {
            return m_handler.Raise(ErrorId::XmlDocumentFailed,
                                   L"-210: " + TableText(m_handler.m_pCommon, ErrorId::TextBeyondLimit,
                                                         std::to_wstring(m_handler.m_maxTextBytes)));
        }
        m_out.append(bytes);
        return 0;
    }

    // At least n bytes in view, unless the input ends first; false on a read failure.
    bool Want(size_t n) {
        while (m_reader.Data().size() < n && !m_reader.AtEnd()) {
            if (!m_reader.ReadMore()) return false;
        }
        return true;
    }

    // Passes `skip` bytes and then everything up to and including `end`
    // (or the input's end).
    LONG PassUntil(std::string_view end, size_t skip) {
        LONG result = Emit(m_reader.Data().substr(0, skip));
        if (result != 0) return result;
        m_reader.Consume(skip);
        for (;;) {
            const std::string_view data = m_reader.Data();
            const size_t at = data.find(end);
            if (at != std::string_view::npos) {
                if ((result = Emit(data.substr(0, at + end.size()))) != 0) return result;
                m_reader.Consume(at + end.size());
                return 0;
            }
            if (m_reader.AtEnd()) {
                if ((result = Emit(data)) != 0) return result;
                m_reader.Consume(data.size());
                return 0;
            }
            // Keep what could be the beginning of `end`.
            const size_t keep = std::min(data.size(), end.size() - 1);
            if ((result = Emit(data.substr(0, data.size() - keep))) != 0) return result;
            m_reader.Consume(data.size() - keep);
            if (!m_reader.ReadMore()) return ReadFailure();
        }
    }

    // A markup declaration ("<!DOCTYPE ...>" with its internal subset): up to
    // the '>' that is outside quotes, comments and the brackets.
    LONG PassDeclaration() {
        char quote = 0;
        int depth = 0;
        bool comment = false;
        std::string recent;  // the last bytes, to see "<!--" and "-->"
        for (size_t i = 0;; ++i) {
            if (!Want(i + 1)) return ReadFailure();
            std::string_view data = m_reader.Data();
            if (i >= data.size()) return Pass(i);  // the input ends inside
            const char c = data[i];
            recent = (recent + c).substr(recent.size() >= 4 ? 1 : 0);
            if (comment) {
                if (recent.size() >= 3 && recent.compare(recent.size() - 3, 3, "-->") == 0) comment = false;
            } else if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (recent == "<!--") {
                comment = true;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                depth = std::max(0, depth - 1);
            } else if (c == '>' && depth == 0 && i > 0) {
                return Pass(i + 1);
            }
            // Long declarations pass in pieces.
            if (i + 1 >= kScanBytes) {
                const LONG result = Pass(i + 1);
                if (result != 0) return result;
                i = static_cast<size_t>(-1);
            }
        }
    }

    LONG Pass(size_t n) {
        const LONG result = Emit(m_reader.Data().substr(0, n));
        if (result == 0) m_reader.Consume(n);
        return result;
    }

    // Longest reference looked at in a base64 text ("&#x0000000D;" and longer forms).
    static constexpr size_t kMaxReference = 64;

    // Hands the text up to `end` to `take` and consumes it with `end`; a
    // failure when the input ends first.
    template <class Take>
    LONG Through(std::string_view end, Take&& take) {
        for (;;) {
            const std::string_view data = m_reader.Data();
            const size_t at = data.find(end);
            if (at != std::string_view::npos) {
                if (const LONG result = take(data.substr(0, at)); result != 0) return result;
                m_reader.Consume(at + end.size());
                return 0;
            }
            if (m_reader.AtEnd()) return ReadFailure();
            // Keep what could be the beginning of `end`.
            const size_t keep = std::min(data.size(), end.size() - 1);
            if (const LONG result = take(data.substr(0, data.size() - keep)); result != 0) return result;
            m_reader.Consume(data.size() - keep);
            if (!m_reader.ReadMore()) return ReadFailure();
        }
    }

    // The beginning of a tag as written, up to its name's end (for a refusal's text).
    static std::string_view TagStart(std::string_view data) {
        size_t end = 1;
        while (end < data.size() && end < 64 && !IsSpace(data[end]) && data[end] != '>' && data[end] != '/') ++end;
        return data.substr(0, end);
    }

    void Pop() {
        if (m_depth == 0) return;
        while (!m_bindings.empty() && m_bindings.back().depth == m_depth) m_bindings.pop_back();
        if (!m_documents.empty() && m_documents.back() == m_depth) m_documents.pop_back();
        --m_depth;
    }

    bool IsInvoice(std::string_view prefix) const {
        for (auto it = m_bindings.rbegin(); it != m_bindings.rend(); ++it) {
            if (it->prefix == prefix) return it->invoice;
        }
        return false;
    }

    static bool IsSpace(char c) { return IsXmlSpace(c); }

    // A start tag: its name, its namespace declarations and whether it has
    // other attributes. A base64 element of the invoice namespace without
    // other attributes is taken out; every other tag passes unchanged.
    LONG StartTag() {
        enum class At { Name, Between, AttributeName, AfterName, BeforeValue, Value };
        At at = At::Name;
        char quote = 0;
        // Kept across tags, so that their storage is reused.
        std::string& name = m_name;
        std::string& attribute = m_attribute;
        std::string& value = m_value;
        name.clear();
        attribute.clear();
        value.clear();
        bool valueKept = false;
        bool declaration = false;  // the attribute is a namespace declaration: its value counts
        bool others = false;
        bool closed = false;  // "/>"
        std::vector<std::pair<std::string, bool>> declared;
        auto isDeclaration = [&]() { return attribute == "xmlns" || attribute.rfind("xmlns:", 0) == 0; };
        std::wstring refusal;  // a declaration's value that cannot be compared
        auto endAttribute = [&]() {
            if (isDeclaration()) {
                const std::string prefix = attribute.size() > 6 ? attribute.substr(6) : std::string();
                // Compared as the parser reads it, references decoded.
                std::pair<ErrorId, std::string> why;
                if (valueKept && !DecodeReferences(value, m_decoded, &why) && refusal.empty()) {
                    const CInvoiceBase* common = m_handler.m_pCommon;
                    refusal = TableText(common, ErrorId::ScanNamespaceNotComparable, Wide(attribute),
                                        TableText(common, why.first, Wide(why.second)));
                }
                declared.emplace_back(prefix, valueKept && m_decoded == kInvoiceNamespace);
            } else {
                others = true;
            }
            attribute.clear();
            value.clear();
        };
        bool whole = true;  // the tag is still held whole in view
        const long line = m_reader.Line();
        size_t attributes = 0;  // namespace declarations included
        std::string_view data = m_reader.Data();
        size_t i = 1;
        for (;; ++i) {
            if (whole && i + 1 > data.size()) {
                if (!Want(i + 1)) return ReadFailure();
                data = m_reader.Data();
            }
            if (!whole && m_reader.Data().empty()) {
                if (m_reader.AtEnd()) return 0;
                if (!m_reader.ReadMore()) return ReadFailure();
            }
            if (!whole) data = m_reader.Data();
            const size_t index = whole ? i : 0;
            if (index >= data.size()) return Pass(data.size());  // the input ends inside the tag
            const char c = data[index];
            if (!whole) {
                const LONG result = Pass(1);
                if (result != 0) return result;
            }
            bool end = false;
            switch (at) {
            case At::Name:
                if (IsSpace(c)) {
                    at = At::Between;
                } else if (c == '>') {
                    end = true;
                } else if (c == '/') {
                    closed = true;
                } else if (name.size() < kMaxNamespace) {
                    name += c;
                }
                break;
            case At::Between:
                if (c == '>') {
                    end = true;
                } else if (c == '/') {
                    closed = true;
                } else if (!IsSpace(c)) {
                    closed = false;
                    attribute.assign(1, c);
                    ++attributes;
                    at = At::AttributeName;
                }
                break;
            case At::AttributeName:
                if (c == '=') {
                    at = At::BeforeValue;
                } else if (IsSpace(c)) {
                    at = At::AfterName;
                } else if (c == '>') {
                    others = true;
                    end = true;
                } else if (attribute.size() < kMaxNamespace) {
                    attribute += c;
                }
                break;
            case At::AfterName:
                if (c == '=') at = At::BeforeValue;
                else if (c == '>') end = true, others = true;
                else if (!IsSpace(c)) others = true, attribute.assign(1, c), ++attributes, at = At::AttributeName;
                break;
            case At::BeforeValue:
                if (c == '"' || c == '\'') {
                    quote = c;
                    valueKept = true;
                    declaration = isDeclaration();
                    at = At::Value;
                } else if (c == '>') {
                    others = true;
                    end = true;
                }
                break;
            case At::Value:
                if (c == quote) {
                    endAttribute();
                    at = At::Between;
                } else if (!declaration) {
                    // Only a declaration's value is looked at: the rest of the value at once.
                    if (whole) {
                        const size_t close = data.find(quote, index + 1);
                        if (close != std::string_view::npos && close < kMaxTag - 1) i = close - 1;
                    }
                } else if (value.size() < kMaxNamespace) {
                    value += c;
                } else {
                    valueKept = false;
                }
                break;
            }
            if (end) break;
            if (whole && i + 1 >= kMaxTag) {
                // Too long to look at whole: what was seen passes, the rest follows as it comes.
                const LONG result = Pass(i + 1);
                if (result != 0) return result;
                whole = false;
            }
        }

        if (attributes > kMaxAttributes) {
            const std::wstring reason =
                TableText(m_handler.m_pCommon, ErrorId::ElementOnLine, Wide(name), std::to_wstring(line)) + L": " +
                TableText(m_handler.m_pCommon, ErrorId::TooManyAttributes, std::to_wstring(attributes),
                          std::to_wstring(kMaxAttributes)) +
                L".";
            // The code of the comparison whose cost the bound caps (libxml2
            // looks for a redefined attribute among the earlier ones).
            return m_handler.Raise(ErrorId::XmlNotWellFormed, std::to_wstring(XML_ERR_ATTRIBUTE_REDEFINED),
                                   ParseErrorText(XML_ERR_ATTRIBUTE_REDEFINED, reason, line));
        }
        if (!refusal.empty()) {
            return m_handler.Raise(ErrorId::XmlNotWellFormed, std::to_wstring(XML_ERR_ENTITY_PROCESSING),
                                   ParseErrorText(XML_ERR_ENTITY_PROCESSING, refusal));
        }
        const size_t colon = name.find(':');
        const std::string_view prefix = colon == std::string::npos ? std::string_view() : std::string_view(name).substr(0, colon);
        const std::string_view local = colon == std::string::npos ? std::string_view(name) : std::string_view(name).substr(colon + 1);
        bool invoice = false;
        bool bound = false;
        for (const auto& [p, isInvoice] : declared) {
            if (p == prefix) invoice = isInvoice, bound = true;
        }
        if (!bound) invoice = IsInvoice(prefix);
        // Only where the schema has a base64 element, as the child of a document
        // element, is one taken out; elsewhere the schema judges it in place.
        const bool inDocument = !m_documents.empty() && m_documents.back() == m_depth;
        if (!closed) {
            ++m_depth;
            for (auto& [p, isInvoice] : declared) m_bindings.push_back({m_depth, std::move(p), isInvoice});
            if (invoice && local == "document") m_documents.push_back(m_depth);
        }
        if (invoice && local == "document") ++m_documentNumber;
        if (!whole) return 0;
        const size_t length = i + 1;
        if (local != "base64" || !invoice || others || !inDocument) return Pass(length);

        const std::string tag(m_reader.Data().substr(0, length));
        m_reader.Consume(length);
        LONG result = TakeOut(tag, name, closed);
        if (!closed) Pop();
        return result;
    }

    // Moves the text of one base64 element (its start tag `tag` already
    // consumed) into a new staged file and writes the url element in its place.
    LONG TakeOut(const std::string& tag, const std::string& name, bool closed) {
        const LONG number = static_cast<LONG>(m_handler.m_staged.size()) + 1;
        if (number > m_handler.m_maxDocuments) {
            return m_handler.Raise(ErrorId::DocumentExtract, std::to_wstring(number),
                                   TableText(m_handler.m_pCommon, ErrorId::TooManyDocuments,
                                             std::to_wstring(m_handler.m_maxDocuments)));
        }
        const std::string staged = m_handler.getTmpFilename(".b64");
        int error = 0;
        FilePtr file(CreateWrite(staged, &error));
        if (!file) {
            if (!staged.empty()) ::unlink(staged.c_str());
            return m_handler.Raise(ErrorId::FileMissing, OpenFailure(L"writeBase64File1", error) + Wide(staged));
        }
        m_handler.m_staged.push_back(staged);
        auto failed = [&]() { return m_handler.Raise(ErrorId::DocumentExtract, std::to_wstring(number), Wide(staged)); };
        // A write the disk or a limit refused: the text names the system's reason.
        auto unwritten = [&]() {
            const int error = errno;
            return m_handler.RaiseWithCause(ErrorId::DocumentExtract, error, std::to_wstring(number), Wide(staged));
        };
        // Text that the schema would refuse in place is refused as the schema's verdict
        // (error 113), naming the document by its place among the document elements;
        // a reference cannot be taken out (247).
        Base64TextCheck check;
        const CInvoiceBase* common = m_handler.m_pCommon;
        const std::wstring element = L"{" + Wide(kInvoiceNamespace) + L"}base64";
        auto refusedFor = [&](const std::wstring& what) {
            const long line = m_reader.Line();
            const std::wstring reason = TableText(common, ErrorId::ElementOfDocumentOnLine, element,
                                                  std::to_wstring(m_documentNumber), std::to_wstring(line)) +
                                        L": " + what + L".";
            return m_handler.Raise(ErrorId::XmlNotWellFormed, std::to_wstring(XML_SCHEMAV_CVC_DATATYPE_VALID_1_2_1),
                                   ParseErrorText(XML_SCHEMAV_CVC_DATATYPE_VALID_1_2_1, reason, line));
        };
        auto refused = [&]() {
            return refusedFor(TableText(common, ErrorId::Base64Invalid, Base64FaultText(common, check.GetFault())));
        };
        // Character data as the parser hands it on: checked and staged.
        auto stage = [&](std::string_view text) -> LONG {
            if (text.find('&') != std::string_view::npos) {
                return refusedFor(
                    TableText(common, ErrorId::Base64Invalid, TableText(common, ErrorId::Base64Found, L"&")));
            }
            if (!check.Feed(text)) return refused();
            if (!WriteBytes(file.get(), text)) return unwritten();
            return 0;
        };

        // The element's character data as XML reads it: text, character
        // references and the predefined entities decoded, CDATA sections'
        // text; comments and processing instructions between the pieces are
        // passed over. Only the decoded characters are staged; they must be
        // base64 text followed by the element's own end tag. Anything else
        // (an element, a reference to an entity of a document type) is refused.
        if (!closed) {
            for (;;) {
                std::string_view data = m_reader.Data();
                const size_t stop = data.find_first_of("<&");
                const std::string_view text = data.substr(0, stop == std::string_view::npos ? data.size() : stop);
                if (!text.empty()) {
                    if (const LONG result = stage(text); result != 0) return result;
                    m_reader.Consume(text.size());
                }
                if (stop == std::string_view::npos) {
                    if (m_reader.AtEnd() || !m_reader.ReadMore()) return failed();
                    continue;
                }
                if (data[stop] == '&') {
                    if (!Want(kMaxReference)) return ReadFailure();
                    data = m_reader.Data();
                    const size_t semicolon = data.substr(0, kMaxReference).find(';');
                    const std::string_view reference =
                        data.substr(0, semicolon == std::string_view::npos ? std::min<size_t>(data.size(), 16) : semicolon + 1);
                    std::string decoded;
                    if (semicolon == std::string_view::npos || !DecodeReferences(reference, decoded)) {
                        return refusedFor(
                            TableText(common, ErrorId::Base64FoundReference, Wide(std::string(reference))));
                    }
                    if (decoded == "&") {
                        return refusedFor(TableText(common, ErrorId::Base64Invalid,
                                                    TableText(common, ErrorId::Base64Found,
                                                              Wide(std::string(reference)))));
                    }
                    if (const LONG result = stage(decoded); result != 0) return result;
                    m_reader.Consume(reference.size());
                    continue;
                }
                if (!Want(9)) return ReadFailure();
                data = m_reader.Data();
                LONG result = 0;
                if (data.substr(0, 9) == "<![CDATA[") {
                    m_reader.Consume(9);
                    result = Through("]]>", stage);
                } else if (data.substr(0, 4) == "<!--") {
                    m_reader.Consume(4);
                    result = Through("-->", [](std::string_view) -> LONG { return 0; });
                } else if (data.substr(0, 2) == "<?") {
                    m_reader.Consume(2);
                    result = Through("?>", [](std::string_view) -> LONG { return 0; });
                } else if (data.substr(0, 2) == "</") {
                    break;
                } else {
                    return refusedFor(
                        TableText(common, ErrorId::Base64FoundStartTag, Wide(std::string(TagStart(data)))));
                }
                if (result != 0) return result;
            }
            const std::string endTag = "</" + name;
            if (!Want(endTag.size() + 1)) return failed();
            std::string_view data = m_reader.Data();
            if (data.substr(0, endTag.size()) != endTag) return failed();
            size_t k = endTag.size();
            for (;; ++k) {
                if (!Want(k + 1)) return failed();
                data = m_reader.Data();
                if (k >= data.size() || k > kScanBytes) return failed();
                if (data[k] == '>') break;
                if (!IsSpace(data[k])) return failed();
            }
            m_reader.Consume(k + 1);
        }
        if (!check.Complete()) return refused();
        if (std::fclose(file.release()) != 0) return unwritten();

        // The url element keeps the prefix and the declarations of the start tag.
        const size_t colon = name.find(':');
        const std::string urlName = (colon == std::string::npos ? std::string() : name.substr(0, colon + 1)) + "url";
        std::string rest = tag.substr(1 + name.size());
        rest.pop_back();  // '>'
        if (closed) {
            while (!rest.empty() && (IsSpace(rest.back()) || rest.back() == '/')) rest.pop_back();
        }
        return Emit("<" + urlName + rest + ">kavrin://" + EscapeText(staged) + "</" + urlName + ">");
    }

    xmlHandler& m_handler;
    PieceReader& m_reader;
    std::string& m_out;
    std::vector<Binding> m_bindings;  // namespace declarations in force, innermost last
    size_t m_depth = 0;
    std::vector<size_t> m_documents;  // depths of the open document elements of the invoice namespace
    LONG m_documentNumber = 0;        // document elements of the invoice namespace so far
    std::string m_name, m_attribute, m_value;  // of the start tag being read
};

LONG xmlHandler::SplitXMLFile(const std::string& path, std::wstring prefix, std::string& text) {
    text.clear();
    RemoveStagedFiles();
    m_staged.clear();
    try {
        if (!prefix.empty() && prefix.back() != L':') prefix += L':';
        // A UTF-16 file is split from the UTF-8 copy that the scan made of it.
        const std::string source = !m_transcoded.empty() && path == m_transcodedFrom ? m_transcoded : path;
        struct DropCopy {
            xmlHandler& handler;
            ~DropCopy() { handler.DropTranscoded(); }
        } dropCopy{*this};
        if (!Exists(source)) return Raise(ErrorId::FileMissing, L"SplitXMLFile1::" + Wide(path));
        LONG result = openFile(source);
        if (result != 0) return result;

        // This system cannot decrypt a request, with or without the "xenc" prefix.
        std::string head;
        if (!ReadHead(m_file, head)) return Raise(ErrorId::XmlDocumentFailed, L"-203");
        if (FindMarker(head, "<EncryptedData") != std::string::npos ||
            FindMarker(head, "<xenc:EncryptedData") != std::string::npos)
            return Raise(ErrorId::XmlEncrypted, Wide(path));

        std::rewind(m_file);
        // The copy is at most about as large as the file (within the limit):
        // made that large at once, it is not copied again as it grows, and
        // room that it does not reach is never touched.
        struct stat st;
        if (::fstat(::fileno(m_file), &st) == 0 && st.st_size > 0) {
            text.reserve(std::min(static_cast<size_t>(st.st_size), m_maxTextBytes) + kScanBytes);
        }
        PieceReader reader(m_file);
        if (!reader.ReadMore()) {
            result = Raise(ErrorId::XmlDocumentFailed, L"-205");
        } else {
            Splitter splitter(*this, reader, text);
            result = splitter.Run();
        }
        CloseFile();
        if (result == 0 && text.empty()) result = Raise(ErrorId::XmlDocumentFailed, L"-209");
        if (result != 0) {
            text.clear();
            text.shrink_to_fit();
            RemoveStagedFiles();
        }
        return result;
    } catch (...) {
        text.clear();
        RemoveStagedFiles();
        return Raise(ErrorId::XmlDocumentFailed, L"-203");
    }
}

void xmlHandler::RemoveStagedFiles() {
    for (const std::string& staged : m_staged) ::unlink(staged.c_str());
    m_staged.clear();
}

// ---------------------------------------------------------------- merge

LONG xmlHandler::MergeXMLFile(std::string_view xml, std::string prefix, const RecordList<DocumentRecord>& documents,
                              const std::string& outputFile) {
    const std::wstring path = Wide(outputFile);
    int error = 0;
    FilePtr out(CreateWrite(outputFile, &error));
    if (!out) return Raise(ErrorId::XmlWriteFailed, path, SystemText(m_pCommon, error));
    try {
        // The file must hold well-formed UTF-8, as the text the writers produce does.
        if (!rechnova::IsWellFormedUtf8(xml)) {
            std::fclose(out.release());
            return Raise(ErrorId::XmlWriteFailed, path, SystemText(m_pCommon, EILSEQ));
        }
        if (!prefix.empty() && prefix.back() != ':') prefix += ':';
        const std::string startTag = "<" + prefix + "base64>";

        bool anyFile = false;
        for (const DocumentRecord& document : documents) anyFile = anyFile || !document.bIsURL;

        auto writeText = [&](size_t from, size_t to) -> LONG {
            if (!WriteBytes(out.get(), xml.substr(from, to - from))) return Raise(ErrorId::XmlWriteFailed, path, SystemText(m_pCommon, errno));
            return 0;
        };

        LONG result = 0;
        size_t tag = anyFile ? xml.find(startTag) : std::string_view::npos;
        if (tag == std::string_view::npos) {
            result = writeText(0, xml.size());
        } else {
            size_t pos = tag + startTag.size();
            result = writeText(0, pos);
            while (result == 0) {
                std::wstring cause;
                if (MergeDocumentAt(out.get(), xml, pos, documents, cause) != 0) {
                    result = Raise(ErrorId::XmlWriteFailed, path, cause);
                    break;
                }
                // The next start tag may follow the placeholder at once.
                const size_t next = xml.find(startTag, pos + 4);
                if (next == std::string_view::npos) {
                    result = writeText(pos + 4, xml.size());
                    break;
                }
                result = writeText(pos + 4, next + startTag.size());
                pos = next + startTag.size();
            }
        }
        if (std::fclose(out.release()) != 0 && result == 0) result = Raise(ErrorId::XmlWriteFailed, path, SystemText(m_pCommon, errno));
        return result;
    } catch (...) {
        return Raise(ErrorId::XmlWriteFailed, path, L"-111");
    }
}

LONG xmlHandler::MergeDocumentAt(FILE* out, std::string_view xml, size_t pos,
                                 const RecordList<DocumentRecord>& documents, std::wstring& cause) {
    // A failed step raises 250 first; its text becomes the cause of the merge's error.
    auto refuse = [&](LONG position, const std::wstring& name) {
        const LONG status = Raise(ErrorId::DocumentInsert, std::to_wstring(position), name);
        cause = m_pCommon ? m_pCommon->GetAbortInfo(m_pManager).str() : std::to_wstring(status);
        return status;
    };
    // The text after the start tag always holds the placeholder and the end tag;
    // one that ends sooner was not made by the writers.
    if (pos + 4 > xml.size()) return refuse(0, rechnova::WideFromUtf8(xml.substr(pos)));
    const std::wstring placeholder = rechnova::WideFromUtf8(xml.substr(pos, 4));
    const LONG position = PlaceholderPosition(placeholder);

    const DocumentRecord* document = documents.At(position);
    if (!document) return refuse(position, placeholder);  // no such document in the list
    if (document->bIsURL) return refuse(position, document->bstrStagedName.str());

    const std::string staged = document->bstrBase64File.Utf8();
    if (!staged.empty() && Exists(staged)) {
        if (!InsideWorkingFolder(staged, m_workingDir)) return refuse(position, Wide(staged));
        int error = 0;
        FilePtr in(OpenRead(staged, &error));
        if (!in) return refuse(position, Wide(staged));
        // Only base64 text goes into the request file: anything else would
        // make a file that is not what was validated.
        Base64TextCheck check;
        const auto piece = std::make_unique_for_overwrite<char[]>(kScanBytes);
        for (;;) {
            const size_t n = std::fread(piece.get(), 1, kScanBytes, in.get());
            if (!check.Feed(std::string_view(piece.get(), n))) return refuse(position, Wide(staged));
            if (!WriteBytes(out, std::string_view(piece.get(), n))) {
                cause = SystemText(m_pCommon, errno);
                return 1;
            }
            if (n < kScanBytes) break;
        }
        if (std::ferror(in.get()) || !check.Complete()) return refuse(position, Wide(staged));
        return 0;
    }

    // No staged text: encode the source on the fly. A source that cannot be
    // read fails the document; the element is never left empty.
    const std::string source = document->bstrFile.Utf8();
    int error = 0;
    FilePtr probe(OpenRead(source, &error));
    if (!probe) return refuse(position, source.empty() ? document->bstrStagedName.str() : Wide(source));
    probe.reset();
    CBase64Coder coder;
    const LONG coded = coder.EncodeFileToStream(source, out);
    if (coded != CBase64Coder::kDone) {
        cause = CoderFailure(m_pCommon, coded);
        return coded;
    }
    return 0;
}

// ---------------------------------------------------------------- names

std::string xmlHandler::getTmpFilename(const std::string& suffix) {
    auto trace = [&](const std::wstring& text, LONG number) {
        if (m_pCommon) m_pCommon->Trace(text, number, 0);
    };
    if (m_workingDir.empty() || !Exists(m_workingDir)) {
        trace(L"xmlHandler::getTmpFilename: workDir [" + Wide(m_workingDir) + L"] empty or not accesssible", 201);
        return std::string();
    }
    std::string emergency;
    std::string name = rechnova::core::CreateTickName(m_workingDir, suffix, &emergency);
    if (!emergency.empty()) trace(L"xmlHandler::getTmpFilename: emergencyName=[" + Wide(emergency) + L"]", 202);
    return name;
}

// ---------------------------------------------------------------- placeholders and staged references

std::wstring xmlHandler::DocumentPlaceholder(LONG position) {
    if (position < 0 || position >= kMaxDocuments) return std::wstring();
    std::wstring placeholder = L"MDA=";
    placeholder.replace(0, 2, kTens[position / 10]);
    placeholder.replace(2, 2, kUnits[position % 10]);
    return placeholder;
}

bool xmlHandler::StagedFileFromUrl(std::wstring_view url, const std::string& workingDir, std::string* path) {
    const std::wstring_view scheme(kStagedScheme);
    if (url.substr(0, scheme.size()) != scheme) return false;
    if (url.find(L".b64") == std::wstring_view::npos) return false;
    std::string candidate;
    if (!rechnova::StrictUtf8FromWide(url.substr(scheme.size()), candidate)) return false;
    if (!InsideWorkingFolder(candidate, workingDir)) return false;
    if (path) *path = candidate;
    return true;
}
