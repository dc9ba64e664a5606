// xmlHandler: scan, split and merge of request files on the text level.
#include "xml/xmlhandler.h"

#include "xml/base64coder.h"

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <memory>
#include <thread>
#include <utility>

namespace {

// Error ids of this file.
constexpr LONG kErrFileMissing = 245;   // a file is missing or cannot be opened or created
constexpr LONG kErrExtract = 247;       // a document's text cannot be moved out of a file
constexpr LONG kErrInsert = 250;        // a document's text cannot be written into a file
constexpr LONG kErrDocument = 501;      // the text cannot be scanned, split or read back
constexpr LONG kErrWrite = 507;         // the request file cannot be written
constexpr LONG kErrEncrypted = 508;     // the file is encrypted

constexpr int kTmpAttempts = 100;
constexpr auto kTmpRetryWait = std::chrono::milliseconds(150);

// The two halves of a placeholder: the tens digit gives characters 1-2, the units digit 3-4.
constexpr const wchar_t* kTens[10] = {L"MD", L"MT", L"Mj", L"Mz", L"ND", L"NT", L"Nj", L"Nz", L"OD", L"OT"};
constexpr const wchar_t* kUnits[10] = {L"A=", L"E=", L"I=", L"M=", L"Q=", L"U=", L"Y=", L"c=", L"g=", L"k="};

struct FileCloser {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

std::wstring Wide(const std::string& utf8) { return rechnova::sys::FromUtf8(utf8); }

std::wstring SystemText(int error) { return Wide(rechnova::sys::SystemErrorText(error)); }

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

// The canonical form of a folder; empty when it does not resolve.
std::string Canonical(const std::string& folder) {
    if (folder.empty()) return std::string();
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// True when path names an existing regular file (not a link) directly inside
// the working folder.
bool InsideWorkingFolder(const std::string& path, const std::string& workingDir) {
    if (path.find('\0') != std::string::npos) return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    const std::string folder = Canonical(slash == 0 ? std::string("/") : path.substr(0, slash));
    if (folder.empty() || folder != Canonical(workingDir)) return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// UTF-8 of a wide text; false when it holds a value that is no Unicode scalar value.
bool StrictUtf8(std::wstring_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (wchar_t w : text) {
        const auto c = static_cast<uint32_t>(w);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) return false;
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c <= 0x10FFFF) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- scan helpers

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t FindNoCase(std::string_view text, std::string_view what) {
    if (what.size() > text.size()) return std::string_view::npos;
    for (size_t i = 0; i + what.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < what.size() && LowerAscii(text[i + k]) == LowerAscii(what[k])) ++k;
        if (k == what.size()) return i;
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

// The text with the five predefined XML escapes undone.
std::string Unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEscapes[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool done = false;
        if (text[i] == '&') {
            for (const auto& [escape, c] : kEscapes) {
                if (text.substr(i, escape.size()) == escape) {
                    out += c;
                    i += escape.size();
                    done = true;
                    break;
                }
            }
        }
        if (!done) out += text[i++];
    }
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

// The schema file name: the first tag (ended by a '>' that does not follow '-')
// that mentions ".xsd", up to that ".xsd", after its last blank.
bool SchemaFileName(const std::string& text, std::string& name) {
    size_t start = 0;
    for (size_t end = text.find('>'); end != std::string::npos; end = text.find('>', start)) {
        if (!(end > 0 && text[end - 1] == '-')) {
            const std::string_view piece = std::string_view(text).substr(start, end + 1 - start);
            const size_t xsd = FindNoCase(piece, ".xsd");
            if (xsd != std::string_view::npos) {
                std::string cut;
                for (char c : piece.substr(0, xsd + 4)) {
                    if (c == '\n') continue;
                    cut += (c == '\r' || c == '\t') ? ' ' : c;
                }
                const size_t blank = cut.rfind(' ');
                name = blank == std::string::npos ? cut : cut.substr(blank + 1);
                return true;
            }
        }
        start = end + 1;
    }
    return false;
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

// Steps of the scan on the first bytes of a file; false when a marker is missing.
bool ScanHead(const std::string& text, xmlHandler::XSDInfo& info) {
    if (text.empty()) return false;

    std::string name;
    if (!SchemaFileName(text, name)) return false;
    info.schemaFile = Wide(name);

    // The version: between the last "_" and the closing ".xsd".
    const size_t underscore = name.rfind('_');
    const size_t from = underscore == std::string::npos ? 0 : underscore + 1;
    const size_t to = name.size() - 4;
    info.version = from < to ? ReadDecimal(std::string_view(name).substr(from, to - from)) : 0;
    if (info.version == 0) return false;

    info.isSigned = HoldsSignature(text);
    std::string attributes;

    if (info.version >= 430) {
        size_t at = text.find(":transport ");
        if (at == std::string::npos) {
            at = text.find("<transport ");
            if (at == std::string::npos) return false;
            info.prefixed = false;
        }
        if (!TagAttributes(text, at, 10, attributes)) return false;
        if (!QuotedValue(attributes, "from=", info.sender) || !QuotedValue(attributes, "to=", info.recipient))
            return false;

        size_t encrypted = text.find("<EncryptedData ");
        if (encrypted == std::string::npos || encrypted == 0) encrypted = text.find("<xenc:EncryptedData ");
        if (encrypted != std::string::npos && encrypted > 0) {
            info.encrypted = true;
            size_t open = text.find("<KeyName>", encrypted);
            size_t openLength = 9;
            if (open == std::string::npos) {
                open = text.find("<ds:KeyName>", encrypted);
                openLength = 12;
            }
            if (open == std::string::npos) return false;
            const size_t start = open + openLength;
            size_t close = text.find("</KeyName>", start);
            if (close == std::string::npos) close = text.find("</ds:KeyName>", start);
            if (close == std::string::npos) return false;
            info.keyName = Wide(Unescape(std::string_view(text).substr(start, close - start)));
        }
        return true;
    }

    // Older versions: sender and recipient with "ean_party" or "gln".
    struct Party {
        const char* prefixed;
        const char* plain;
        std::wstring* value;
        bool setsPrefixFlag;
    };
    const Party parties[] = {{":sender ", "<sender ", &info.sender, true},
                             {":recipient ", "<recipient ", &info.recipient, false}};
    for (const Party& party : parties) {
        const size_t markLength = std::string_view(party.prefixed).size() - 1;
        size_t at = text.find(party.prefixed);
        if (at == std::string::npos) {
            at = text.find(party.plain);
            if (at == std::string::npos || at == 0) return false;
            if (party.setsPrefixFlag) info.prefixed = false;
        }
        if (!TagAttributes(text, at, markLength, attributes)) return false;
        if (!QuotedValue(attributes, "ean_party=", *party.value) && !QuotedValue(attributes, "gln=", *party.value))
            return false;
    }
    return true;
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
            if (std::towlower(pair[0]) == std::towlower(table[d][0]) &&
                std::towlower(pair[1]) == std::towlower(table[d][1]))
                return d;
        }
        return 0;
    };
    return digit(placeholder.substr(0, 2), kTens) * 10 + digit(placeholder.substr(2, 2), kUnits);
}

std::wstring CoderFailure(LONG result) {
    switch (result) {
    case CBase64Coder::kNoDestination: return L"no output stream";
    case CBase64Coder::kNoMemory: return SystemText(ENOMEM);
    default: return L"base64 encoding failed (" + std::to_wstring(result) + L")";
    }
}

}  // namespace

// ---------------------------------------------------------------- piece reader

// The input file in pieces of kScanBytes: Data() is what is read and not yet
// consumed; ReadMore appends the next piece.
class xmlHandler::PieceReader {
public:
    explicit PieceReader(FILE* file) : m_file(file) {}

    std::string_view Data() const { return std::string_view(m_buffer).substr(m_start); }
    void Consume(size_t n) { m_start += n; }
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
};

// ---------------------------------------------------------------- life cycle

xmlHandler::xmlHandler(const void* manager, std::string workingDir, CInvoiceBase* common)
    : m_pManager(manager), m_workingDir(std::move(workingDir)), m_pCommon(common) {}

xmlHandler::~xmlHandler() { CloseFile(); }

void xmlHandler::CloseFile() {
    if (m_file) std::fclose(std::exchange(m_file, nullptr));
}

LONG xmlHandler::Raise(LONG id, const std::wstring& insert1, const std::wstring& insert2) {
    if (!m_pCommon) return id + 513;
    return m_pCommon->RaiseError(FALSE, id, m_pManager, insert1.c_str(), insert2.c_str());
}

LONG xmlHandler::openFile(const std::string& path) {
    CloseFile();
    int error = 0;
    m_file = OpenRead(path, &error);
    if (!m_file) return Raise(kErrFileMissing, OpenFailure(L"openFile1", error) + Wide(path));
    return 0;
}

// ---------------------------------------------------------------- scan

LONG xmlHandler::GetXSDInfo(const std::string& path, XSDInfo& info) {
    info = XSDInfo();
    if (!Exists(path)) return Raise(kErrFileMissing, L"GetXSDInfo::" + Wide(path));
    const LONG opened = openFile(path);
    if (opened != 0) return opened;
    try {
        std::string head;
        const bool scanned = ReadHead(m_file, head) && ScanHead(head, info);
        CloseFile();
        if (!scanned) {
            info = XSDInfo();
            return Raise(kErrDocument, L"501");
        }
        return 0;
    } catch (...) {
        CloseFile();
        info = XSDInfo();
        return Raise(kErrDocument, L"-201");
    }
}

// ---------------------------------------------------------------- split

LONG xmlHandler::SplitXMLFile(const std::string& path, std::wstring prefix, std::wstring& text) {
    text.clear();
    try {
        if (!prefix.empty() && prefix.back() != L':') prefix += L':';
        if (!Exists(path)) return Raise(kErrFileMissing, L"SplitXMLFile1::" + Wide(path));
        LONG result = openFile(path);
        if (result != 0) return result;

        // This system cannot decrypt a request, with or without the "xenc" prefix.
        std::string head;
        if (!ReadHead(m_file, head)) return Raise(kErrDocument, L"-203");
        if (head.find("<EncryptedData ") != std::string::npos ||
            head.find("<xenc:EncryptedData ") != std::string::npos)
            return Raise(kErrEncrypted, Wide(path));

        const std::string tmpPath = getTmpFilename(".xml");
        result = splitXMLFile(rechnova::sys::ToUtf8(prefix), tmpPath);
        CloseFile();
        if (result != 0) return result;  // the split copy stays for inspection
        result = ReadBack(tmpPath, text);
        ::unlink(tmpPath.c_str());
        return result;
    } catch (...) {
        text.clear();
        return Raise(kErrDocument, L"-203");
    }
}

LONG xmlHandler::splitXMLFile(const std::string& prefix, const std::string& tmpPath) {
    int error = 0;
    FilePtr out(CreateWrite(tmpPath, &error));
    if (!out) return Raise(kErrFileMissing, OpenFailure(L"splitXMLFile8", error) + Wide(tmpPath));
    try {
        std::rewind(m_file);
        const std::string startTag = "<" + prefix + "base64>";
        const std::string endTag = "</" + prefix + "base64>";
        PieceReader reader(m_file);
        LONG number = 0;
        for (;;) {
            const std::string_view data = reader.Data();
            const size_t at = data.find(startTag);
            if (at != std::string_view::npos) {
                if (!WriteBytes(out.get(), data.substr(0, at))) return Raise(kErrDocument, L"-205");
                reader.Consume(at + startTag.size());
                const std::string staged = getTmpFilename(".b64");
                const LONG result = writeBase64File(reader, staged, endTag, ++number);
                if (result != 0) return result;
                const std::string url =
                    "<" + prefix + "url>kavrin://" + EscapeText(staged) + "</" + prefix + "url>";
                if (!WriteBytes(out.get(), url)) return Raise(kErrDocument, L"-205");
                continue;
            }
            if (reader.AtEnd()) {
                if (!WriteBytes(out.get(), data)) return Raise(kErrDocument, L"-205");
                break;
            }
            // Keep what could be the beginning of a start tag cut by the piece's end.
            const size_t keep = std::min(data.size(), startTag.size() - 1);
            if (!WriteBytes(out.get(), data.substr(0, data.size() - keep))) return Raise(kErrDocument, L"-205");
            reader.Consume(data.size() - keep);
            if (!reader.ReadMore()) return Raise(kErrDocument, L"-205");
        }
        if (std::fclose(out.release()) != 0) return Raise(kErrDocument, L"-205");
        return 0;
    } catch (...) {
        return Raise(kErrDocument, L"-205");
    }
}

LONG xmlHandler::writeBase64File(PieceReader& reader, const std::string& stagedPath, const std::string& endTag,
                                 LONG number) {
    int error = 0;
    FilePtr staged(CreateWrite(stagedPath, &error));
    if (!staged) return Raise(kErrFileMissing, OpenFailure(L"writeBase64File1", error) + Wide(stagedPath));
    auto failed = [&]() { return Raise(kErrExtract, std::to_wstring(number), Wide(stagedPath)); };
    try {
        // The element's text, byte for byte, up to the first '<'.
        for (;;) {
            const std::string_view data = reader.Data();
            const size_t lt = data.find('<');
            const size_t n = lt == std::string_view::npos ? data.size() : lt;
            if (!WriteBytes(staged.get(), data.substr(0, n))) return failed();
            reader.Consume(n);
            if (lt != std::string_view::npos) break;
            if (reader.AtEnd() || !reader.ReadMore()) return failed();
        }
        if (std::fclose(staged.release()) != 0) return failed();
        // That '<' must begin the element's end tag: a comment or CDATA section
        // inside the text is not taken apart.
        while (reader.Data().size() < endTag.size() && !reader.AtEnd()) {
            if (!reader.ReadMore()) return failed();
        }
        if (reader.Data().substr(0, endTag.size()) != endTag) return failed();
        reader.Consume(endTag.size());
        return 0;
    } catch (...) {
        return failed();
    }
}

LONG xmlHandler::ReadBack(const std::string& tmpPath, std::wstring& text) {
    struct stat st;
    if (::stat(tmpPath.c_str(), &st) != 0) return Raise(kErrDocument, L"-206");
    try {
        int error = 0;
        FilePtr in(OpenRead(tmpPath, &error));
        if (!in) return Raise(kErrDocument, OpenFailure(L"-207", error));
        std::string bytes;
        bytes.reserve(static_cast<size_t>(st.st_size));
        std::unique_ptr<char[]> piece(new char[kScanBytes]);
        for (;;) {
            const size_t n = std::fread(piece.get(), 1, kScanBytes, in.get());
            bytes.append(piece.get(), n);
            if (n < kScanBytes) break;
        }
        if (std::ferror(in.get())) return Raise(kErrDocument, L"-208");
        if (bytes.empty()) return Raise(kErrDocument, L"-209");
        // UTF-8 straight into the text: every character of the file survives.
        std::wstring decoded = rechnova::sys::FromUtf8(bytes);
        const size_t declaration = decoded.find(L"<?xml");
        if (declaration != std::wstring::npos && declaration > 0) decoded.erase(0, declaration);
        text = std::move(decoded);
        return 0;
    } catch (...) {
        text.clear();
        return Raise(kErrDocument, L"-208");
    }
}

// ---------------------------------------------------------------- merge

LONG xmlHandler::MergeXMLFile(std::string_view xml, std::string prefix, const RecordList<DocumentRecord>& documents,
                              const std::string& outputFile) {
    const std::wstring path = Wide(outputFile);
    int error = 0;
    FilePtr out(CreateWrite(outputFile, &error));
    if (!out) return Raise(kErrWrite, path, SystemText(error));
    try {
        // The file must hold well-formed UTF-8, as the text the writers produce does.
        if (!rechnova::IsWellFormedUtf8(xml)) {
            std::fclose(out.release());
            return Raise(kErrWrite, path, SystemText(EILSEQ));
        }
        if (!prefix.empty() && prefix.back() != ':') prefix += ':';
        const std::string startTag = "<" + prefix + "base64>";

        bool anyFile = false;
        for (const DocumentRecord& document : documents) anyFile = anyFile || !document.bIsURL;

        auto writeText = [&](size_t from, size_t to) -> LONG {
            if (!WriteBytes(out.get(), xml.substr(from, to - from))) return Raise(kErrWrite, path, SystemText(errno));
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
                    result = Raise(kErrWrite, path, cause);
                    break;
                }
                const size_t next = xml.find(startTag, pos + 5);
                if (next == std::string_view::npos) {
                    result = writeText(pos + 4, xml.size());
                    break;
                }
                result = writeText(pos + 4, next + startTag.size());
                pos = next + startTag.size();
            }
        }
        if (std::fclose(out.release()) != 0 && result == 0) result = Raise(kErrWrite, path, SystemText(errno));
        return result;
    } catch (...) {
        return Raise(kErrWrite, path, L"-111");
    }
}

LONG xmlHandler::MergeDocumentAt(FILE* out, std::string_view xml, size_t pos,
                                 const RecordList<DocumentRecord>& documents, std::wstring& cause) {
    // A failed step raises 250 first; its text becomes the cause of the merge's error.
    auto refuse = [&](LONG position, const std::wstring& name) {
        const LONG status = Raise(kErrInsert, std::to_wstring(position), name);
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
        std::unique_ptr<char[]> piece(new char[kScanBytes]);
        for (;;) {
            const size_t n = std::fread(piece.get(), 1, kScanBytes, in.get());
            if (!WriteBytes(out, std::string_view(piece.get(), n))) {
                cause = SystemText(errno);
                return 1;
            }
            if (n < kScanBytes) break;
        }
        if (std::ferror(in.get())) return refuse(position, Wide(staged));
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
        cause = CoderFailure(coded);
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
    auto tick = []() {
        const int64_t t = static_cast<int32_t>(rechnova::sys::GetTickCount());
        return std::to_string(t < 0 ? -t : t);
    };
    // The name is created here, exclusively, so that nobody else can take it
    // between this call and the caller's first write.
    auto create = [](const std::string& name) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    };
    for (int attempt = 0; attempt < kTmpAttempts; ++attempt) {
        const std::string name = m_workingDir + tick() + suffix;
        const int error = create(name);
        if (error == 0) return name;
        if (error != EEXIST) return std::string();
        std::this_thread::sleep_for(kTmpRetryWait);
    }
    const std::string name = m_workingDir + tick() + "_" + std::to_string(static_cast<long long>(::time(nullptr))) +
                             suffix;
    trace(L"xmlHandler::getTmpFilename: emergencyName=[" + Wide(name) + L"]", 202);
    return create(name) == 0 ? name : std::string();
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
    if (!StrictUtf8(url.substr(scheme.size()), candidate)) return false;
    if (!InsideWorkingFolder(candidate, workingDir)) return false;
    if (path) *path = candidate;
    return true;
}
