// Endpoint handler of the REST server: routing, uploads, downloads, errors,
// request log entries, the idle sweep and the shutdown.
#include "endpointhandler.h"

#include "modulelogfile.h"
#include "requestparams.h"
#include "resterrors.h"

#include <rechnova/asciicase.h>
#include <rechnova/logtext.h>
#include <rechnova/sysutil.h>
#include <rechnova/workfolder.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <future>
#include <dirent.h>
#include <malloc.h>
#include <optional>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace rechnova::rest {

using web::json::value;

namespace {

// The non-empty segments of a path between its slashes, as sent ("/a//b/" gives "a", "b").
std::vector<std::string> SplitPath(std::string_view path) {
    std::vector<std::string> segments;
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// CR and LF removed: the form of JSON inside log lines (its quotes stay, escaped where the
// line writes them as an attribute).
std::string FlatQuotes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        out += c;
    }
    return out;
}

bool NamesPassword(std::string_view key) { return AsciiContainsNoCase(key, "password"); }

// A JSON key as sent, quotes and escapes included, read as the parser reads it
// ("pass\u0077ord" names a password too); a key that does not parse is read as sent.
bool JsonKeyNamesPassword(std::string_view key) {
    if (key.find('\\') == std::string_view::npos) return NamesPassword(key);
    try {
        return NamesPassword(value::parse(std::string(key)).as_string());
    } catch (...) {
        return NamesPassword(key);
    }
}

value MaskSecrets(const value& input) {
    if (input.is_object()) {
        value masked = value::object();
        for (const auto& member : input.as_object()) {
            const bool secret = NamesPassword(member.first);
            const bool empty = member.second.is_string() && member.second.as_string().empty();
            masked[member.first] = secret && !member.second.is_null() && !empty ? value::string("####")
                                                                                : MaskSecrets(member.second);
        }
        return masked;
    }
    if (input.is_array()) {
        value masked = value::array(input.size());
        for (size_t i = 0; i < input.size(); ++i) masked[i] = MaskSecrets(input.at(i));
        return masked;
    }
    return input;
}

// Percent-decodes a part of an address; a part that does not decode stays as sent.
std::string Decoded(const std::string& text) {
    try {
        return web::uri::decode(text);
    } catch (...) {
        return text;
    }
}

// The pairs of a query as sent: split at '&' and ';' first, then each key and
// value decoded, so that an encoded '&', ';' or '=' stays inside its value. A
// part without '=' is no pair.
std::vector<std::pair<std::string, std::string>> SplitQuery(const std::string& rawQuery) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t start = 0; start <= rawQuery.size();) {
        size_t end = rawQuery.find_first_of("&;", start);
        if (end == std::string::npos) end = rawQuery.size();
        const std::string part = rawQuery.substr(start, end - start);
        const size_t equals = part.find('=');
        if (equals != std::string::npos) pairs.emplace_back(Decoded(part.substr(0, equals)), Decoded(part.substr(equals + 1)));
        start = end + 1;
    }
    return pairs;
}

// The query's pairs: every value a JSON string; a later pair of the same name wins.
value QueryParams(const std::string& rawQuery) {
    value params = value::object();
    for (const auto& pair : SplitQuery(rawQuery)) params[pair.first] = value::string(pair.second);
    return params;
}

// A request's address below the endpoint path: the path decoded, the query and
// the fragment as sent. Read from the address as sent, so that no decoding comes
// before the query is split and no decoded character can make it unreadable.
struct RelativeAddress {
    std::string full;  // the whole path, decoded
    std::string path;
    std::string query;
    std::string fragment;

    // `prefix`: the endpoint's path, decoded.
    RelativeAddress(const RestRequest& request, const std::string& prefix) {
        const web::uri address(request.target());
        full = Decoded(address.path());
        path = full;
        if (prefix != "/" && path.size() >= prefix.size() && EqualsNoCase(std::string_view(path).substr(0, prefix.size()), prefix))
            path.erase(0, prefix.size());
        if (path.empty()) path = "/";
        query = address.query();
        fragment = address.fragment();
    }
    // As sent after the path: "?query#fragment" or less.
    std::string Tail() const {
        return (query.empty() ? "" : "?" + query) + (fragment.empty() ? "" : "#" + fragment);
    }
};

bool IsEmptyObject(const value& params) { return !params.is_object() || params.as_object().size() == 0; }

// An upload keeps the client's extension only when it is a plain one.
std::string UploadExtension(const std::string& fileName) {
    size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return ".xml";
    const std::string extension = fileName.substr(dot);
    if (extension.size() < 2 || extension.size() > 17) return ".xml";
    for (size_t i = 1; i < extension.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(extension[i]))) return ".xml";
    return extension;
}

// Opens a plain name of the folder for reading, its letter case aside (names
// compare without case, as clients expect), never through a link, and without
// waiting: a FIFO or a device is opened non-blocking (and then refused by the
// caller's type check), so that no open hangs on a missing peer. -1 with errno.
int OpenInFolder(const std::string& folder, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open((folder + name).c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return -1;
    std::string match;
    while (struct dirent* entry = ::readdir(dir)) {
        if (AsciiEqualNoCase(entry->d_name, name)) {
            match = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    if (match.empty()) {
        errno = ENOENT;
        return -1;
    }
    return ::open((folder + match).c_str(), kFlags);
}

const char* VerbLabel(int verb) {
    static const char* const kLabels[] = {"handle_get", "handle_post", "handle_put"};
    return kLabels[verb];
}

// A console shows each request; a log (a file, the journal) is spared a line per request.
void ShowOnConsole(int verb) {
    static const bool console = ::isatty(STDOUT_FILENO) == 1;
    if (!console) return;
    static const char* const kHandles[] = {"\nhandle GET\n", "\nhandle POST\n", "\nhandle PUT\n"};
    std::cout << kHandles[verb] << std::flush;
}

}  // namespace

namespace {

// A text of printable ASCII that JSON needs no escape for: serialize() writes it in quotes as it is.
bool PlainJsonText(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

void AppendSerializedText(std::string& out, const std::string& text) {
    if (PlainJsonText(text))
        out.append(1, '"').append(text).append(1, '"');
    else
        out += value::string(text).serialize();
}

// Appends a value as serialize() writes it; a plain text and a whole number
// without building a JSON text.
void AppendSerialized(std::string& out, const value& item) {
    if (item.is_string()) {
        AppendSerializedText(out, item.as_string());
    } else if (item.is_integer() && item.as_number().is_int64()) {
        AppendNumber(out, item.as_number().to_int64());
    } else {
        out += item.serialize();
    }
}

}  // namespace

std::string LogText(const value& params, size_t limit) {
    if (!params.is_object()) return FlatQuotes(MaskSecrets(params).serialize().substr(0, limit));
    // Member by member, each value cut, until the limit is passed; a long text is
    // never copied whole.
    std::string text = "{";
    for (const auto& member : params.as_object()) {
        if (IsServerMark(member.first)) continue;
        if (text.size() > limit) {
            text += "...";
            break;
        }
        const value& given = member.second;
        const bool emptyText = given.is_string() && given.as_string().empty();
        value item;
        if (NamesPassword(member.first) && !given.is_null() && !emptyText) {
            item = value::string("####");
        } else if (given.is_string() && given.as_string().size() > limit) {
            std::string cut = given.as_string().substr(0, limit);
            while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
            if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
            item = value::string(cut + "...");
        } else if (given.is_object() || given.is_array()) {
            item = MaskSecrets(given);
        }
        if (text.size() > 1) text += ',';
        AppendSerializedText(text, member.first);
        text += ':';
        AppendSerialized(text, item.is_null() ? given : item);
    }
    return FlatQuotes(text + "}");
}

std::string MaskQueryPasswords(const std::string& address) {
    const size_t question = address.find('?');
    if (question == std::string::npos) return Decoded(address);
    // Pair by pair as sent, the fragment's pairs too: each decoded, a password's value masked.
    std::string masked = Decoded(address.substr(0, question + 1));
    size_t start = question + 1;
    while (start <= address.size()) {
        size_t end = address.find_first_of("&;#", start);
        if (end == std::string::npos) end = address.size();
        const std::string part = address.substr(start, end - start);
        const size_t equals = part.find('=');
        const std::string key = Decoded(part.substr(0, equals));
        if (equals != std::string::npos && equals + 1 < part.size() && NamesPassword(key))
            masked += key + "=####";
        else
            masked += Decoded(part);
        if (end < address.size()) masked += address[end];
        start = end + 1;
    }
    return masked;
}

struct CEndpointHandler::Call : std::enable_shared_from_this<CEndpointHandler::Call> {
    std::string interfaceName;
    std::string methodName;
    value params = value::object();
    long handle = 0;
    bool logEntry = true;
    const char* label = "";
    // The body that is read before the dispatch: a JSON text, or an upload's file.
    BodyUse body = BodyUse::kNone;
    int64_t bodyLimit = 0;
    int64_t readLimit = -1;  // what the body reader keeps: bodyLimit, or 0 for a body refused by its length
    BodyEnd bodyEnd = BodyEnd::kFailed;
    int status = 0;
    std::string json;
    int64_t bodyBytes = 0;  // of a JSON body, as received
    int64_t jsonCharge = 0;  // what it holds of the budget of JSON bodies in flight
    Verb verb = Verb::kGet;
    std::optional<RestRequest> request;
    std::string uploadKey;
    std::string uploadPath;
    std::string uploadName;   // the client's name of the file
    int uploadFd = -1;
    bool uploadWritten = true;
    int uploadError = 0;          // why the file could not be written (errno)
    bool uploadChunked = false;   // its reservation grows with each piece received
    bool uploadRefused = false;   // a piece did not fit the working folder's bound
    int64_t uploadBytes = 0;      // received so far
    CRestFiles* files = nullptr;  // where the upload's bytes are held
    std::function<void()> uploadSlot;  // ends the count of the upload's descriptor under the cap
    std::atomic<bool> running{false};  // the call is invoked (on one thread at a time)

    ~Call() { CloseUpload(); }
    // Closes the upload's file; true when it was written out.
    bool CloseUpload() {
        const bool closed = uploadFd < 0 || ::close(uploadFd) == 0;
        if (!closed && uploadError == 0) uploadError = errno;
        uploadFd = -1;
        if (uploadSlot) std::exchange(uploadSlot, nullptr)();
        return closed;
    }
    // The upload's file, half written, goes.
    void DropUpload() {
        if (uploadFd < 0) return;
        CloseUpload();
        ::unlink(uploadPath.c_str());
    }
};

namespace {

// The Content-Length a request declares; -1 when it declares none.
int64_t DeclaredLength(const RestRequest& request) {
    const std::string* found = request.headers().Find("Content-Length");
    if (!found) return -1;
    return static_cast<int64_t>(std::strtoll(found->c_str(), nullptr, 10));
}

// A refused body of at most this much beyond its limit is still read (and
// dropped), so that the client, still sending, gets the refusal on an intact
// connection; a larger one is cut off and the connection closed.
constexpr int64_t kDrainBytes = 1024 * 1024;

// How often the calls that wait for a manager's lock look at it (besides being
// woken when a call of this handler lets go of it).

// The character sets a JSON body may come in: UTF-8 (also ASCII or none named),
// Latin-1 and UTF-16, which are read as UTF-8; any other is refused.
enum class JsonCharset { kUtf8, kLatin1, kUtf16, kUtf16Le, kUtf16Be, kRefused };

// The charset of a JSON body by its media type; kRefused for another media type.
JsonCharset JsonBodyCharset(const std::string& contentType) {
    const std::string lower = AsciiLower(contentType);
    auto trim = [](std::string text) {
        const size_t begin = text.find_first_not_of(" \t");
        const size_t end = text.find_last_not_of(" \t");
        return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    };
    const size_t semicolon = lower.find(';');
    if (trim(lower.substr(0, semicolon)) != "application/json") return JsonCharset::kRefused;
    if (semicolon == std::string::npos) return JsonCharset::kUtf8;
    const size_t charset = lower.find("charset=", semicolon);
    if (charset == std::string::npos) return JsonCharset::kUtf8;
    std::string name = trim(lower.substr(charset + 8, lower.find(';', charset) - charset - 8));
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    if (name == "utf-8" || name == "utf8" || name == "us-ascii") return JsonCharset::kUtf8;
    if (name == "iso-8859-1" || name == "iso_8859-1" || name == "latin1" || name == "latin-1")
        return JsonCharset::kLatin1;
    if (name == "utf-16") return JsonCharset::kUtf16;
    if (name == "utf-16le") return JsonCharset::kUtf16Le;
    if (name == "utf-16be") return JsonCharset::kUtf16Be;
    return JsonCharset::kRefused;
}

// A body's text in UTF-8: ISO-8859-1 as the web reads that label (windows-1252,
// so 0x80-0x9F are "€", "–", "’" and their kind); UTF-16 in the byte order of its
// byte-order mark (little-endian without one, the order its Windows clients
// write), its mark dropped. False when the text does not decode (an odd length,
// a lone surrogate).
bool BodyToUtf8(std::string& text, JsonCharset charset) {
    if (charset == JsonCharset::kUtf8) return true;
    if (charset == JsonCharset::kLatin1) {
        text = Utf8FromCp1252(text);
        return true;
    }
    std::string_view units = text;
    bool big = charset == JsonCharset::kUtf16Be;
    if (charset == JsonCharset::kUtf16 && units.size() >= 2) {
        if (units.substr(0, 2) == "\xFE\xFF") big = true, units.remove_prefix(2);
        else if (units.substr(0, 2) == "\xFF\xFE") units.remove_prefix(2);
    }
    std::string out;
    if (!Utf8FromUtf16Bytes(units, big, out)) return false;
    text.swap(out);
    return true;
}

// Whether a text of the body holds a NUL (written "\u0000"), which no parameter can carry.
bool HoldsNul(const value& item) {
    if (item.is_string()) return item.as_string().find('\0') != std::string::npos;
    if (item.is_array()) {
        for (size_t i = 0; i < item.size(); ++i)
            if (HoldsNul(item.at(i))) return true;
    } else if (item.is_object()) {
        for (const auto& member : item.as_object())
            if (member.first.find('\0') != std::string::npos || HoldsNul(member.second)) return true;
    }
    return false;
}

// Whether a parameter, from a body or a query, cannot be taken: its name or a text
// of its value no well-formed UTF-8, or holding a NUL (a name opening with one
// would pass for a mark of the server's own).
bool Undecodable(const std::string& name, const value& item) {
    return !IsWellFormedUtf8(name) || name.find('\0') != std::string::npos || !IsWellFormedJson(item) || HoldsNul(item);
}

// The 409 of such a parameter, named when its name can be shown (a name that is no text is not).
// Answers the text sent.
std::wstring RefuseUndecodable(const RestRequest& request, const std::string& name) {
    const bool named = IsWellFormedUtf8(name) && name.find('\0') == std::string::npos;
    const std::wstring text =
        GetRestErrorText(1, kErrJsonUndecodable) +
        (named ? L" - " + sys::FromUtf8(name) + L" (a text that is no well-formed UTF-8, or holds NUL)" : std::wstring());
    SendReply(request, web::http::status_codes::BadRequest, RestErrorJson(kErrJsonUndecodable, text));
    return text;
}

// Whether a query's parameter holds a NUL in its name or value (`name`: the first such),
// refused as a body's is; a query's bytes that are no UTF-8 are refused where read.
bool HoldsNulMember(const value& params, std::string* name) {
    for (const auto& member : params.as_object())
        if (member.first.find('\0') != std::string::npos || HoldsNul(member.second)) return *name = member.first, true;
    return false;
}

// A JSON text read without building its values: whether it is well formed (a
// lenient reading: the parser decides on an object), the type of its top level
// (numbered as "JSONDump" writes it), and whether it stays within the budget of
// values and nesting (the scan stops at the first value past it). It also marks
// the values that follow a key naming a password, so that a dump of the text
// shows them masked.
class JsonScan {
public:
    JsonScan(std::string_view text, size_t maxValues, size_t maxDepth)
        : m_text(text), m_maxValues(maxValues), m_maxDepth(maxDepth) {
        Space();
        if (m_pos == m_text.size()) {
            wellFormed = true;  // an empty body reads as null
            return;
        }
        type = TypeAt(m_text[m_pos]);
        wellFormed = Value(0) && (Space(), m_pos == m_text.size());
    }

    bool wellFormed = false;
    bool overBudget = false;
    size_t stop() const { return m_pos; }  // where the reading ended (the text's end when well formed)
    int type = 5;  // number 0, boolean 1, string 2, object 3, array 4, null 5
    std::vector<std::pair<size_t, size_t>> secrets;  // [begin, end) of values to mask
    // The top-level object's members as sent: each key (quotes and escapes included) and its value.
    std::vector<std::pair<std::string_view, std::string_view>> members;

private:
    static int TypeAt(char c) {
        switch (c) {
            case '{': return 3;
            case '[': return 4;
            case '"': return 2;
            case 't':
            case 'f': return 1;
            case 'n': return 5;
            default: return 0;
        }
    }
    void Space() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' ||
                                         m_text[m_pos] == '\r'))
            ++m_pos;
    }
    bool Take(char c) {
        Space();
        if (m_pos >= m_text.size() || m_text[m_pos] != c) return false;
        ++m_pos;
        return true;
    }
    bool Value(size_t depth) {
        // Every value counts its level, an array's as an object's: the top one is the first.
        if (++m_values > m_maxValues || depth >= m_maxDepth) {
            overBudget = true;
            return false;
        }
        Space();
        if (m_pos >= m_text.size()) return false;
        switch (m_text[m_pos]) {
            case '{': return Members(depth, '}');
            case '[': return Members(depth, ']');
            case '"': return String();
            case 't': return Literal("true");
            case 'f': return Literal("false");
            case 'n': return Literal("null");
            default: return Number();
        }
    }
    // An object's members or an array's items, up to `close`.
    bool Members(size_t depth, char close) {
        ++m_pos;
        if (Take(close)) return true;
        for (;;) {
            Space();
            std::string_view key;
            if (close == '}') {
                const size_t keyBegin = m_pos;
                if (m_pos >= m_text.size() || m_text[m_pos] != '"' || !String()) return false;
                key = m_text.substr(keyBegin, m_pos - keyBegin);
                if (!Take(':')) return false;
                Space();
            }
            const size_t begin = m_pos;
            if (!Value(depth + 1)) return false;
            const std::string_view item = m_text.substr(begin, m_pos - begin);
            if (depth == 0 && close == '}') members.emplace_back(key, item);
            if (!key.empty() && JsonKeyNamesPassword(key) && item != "null" && item != "\"\"")
                secrets.emplace_back(begin, m_pos);
            if (Take(',')) continue;
            return Take(close);
        }
    }
    bool String() {
        for (++m_pos; m_pos < m_text.size(); ++m_pos) {
            if (m_text[m_pos] == '\\') ++m_pos;
            else if (m_text[m_pos] == '"') return ++m_pos, true;
        }
        return false;
    }
    bool Literal(std::string_view word) {
        if (m_text.substr(m_pos, word.size()) != word) return false;
        m_pos += word.size();
        return true;
    }
    bool Number() {
        const size_t begin = m_pos;
        while (m_pos < m_text.size() && (std::isdigit(static_cast<unsigned char>(m_text[m_pos])) ||
                                         std::strchr("+-.eE", m_text[m_pos]) != nullptr))
            ++m_pos;
        return m_pos > begin;
    }

    std::string_view m_text;
    size_t m_maxValues;
    size_t m_maxDepth;
    size_t m_pos = 0;
    size_t m_values = 0;
};

// The text of a JSON body for the log: the values of password keys "####",
// line breaks removed, at most `limit` characters; only that much is copied.
std::string DumpText(std::string_view text, const JsonScan& scan, size_t limit) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "null";
    std::string out;
    size_t secret = 0;
    for (size_t i = 0; i < text.size() && out.size() < limit;) {
        if (secret < scan.secrets.size() && i == scan.secrets[secret].first) {
            out += "\"####\"";
            i = scan.secrets[secret++].second;
            continue;
        }
        if (text[i] != '\r' && text[i] != '\n') out += text[i];
        ++i;
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

// The 409 of a well-formed body that the parser cannot read (a text with an escaped
// surrogate whose other half is missing): named by the first member that does not read
// on its own, as a text that is no UTF-8 is. The empty text (nothing sent) when no member
// is to blame or its key is the one that does not read; else the text sent.
std::wstring RefuseUnparsed(const RestRequest& request, const JsonScan& scan) {
    for (const auto& [key, item] : scan.members) {
        std::string name;
        try {
            name = value::parse(std::string(key)).as_string();
        } catch (...) {
            break;
        }
        try {
            value::parse(std::string(item));
        } catch (...) {
            return RefuseUndecodable(request, name);
        }
    }
    return std::wstring();
}

// A JSON body refused as one that does not decode (409) goes into the log as a comment with
// its refusal (which names the member to blame) and the body as sent, up to where its reading
// stopped (what follows was never looked at, so no password in it could be masked); the values
// of password keys "####". Without a scan (a body not in its charset) the body is not shown.
void LogUndecodableBody(const char* label, const std::string& iface, const std::string& method,
                        const std::wstring& refusal, const std::string& json, const JsonScan* scan) {
    std::string line = std::string(label) + ": " + iface + "::" + method + " refused: " + sys::ToUtf8(refusal);
    if (scan) {
        const size_t shown = std::min(scan->stop(), json.size());
        line += " - body [" +
                DumpText(std::string_view(json).substr(0, shown), *scan, CModuleLogFile::kMaxCommentLength) +
                (shown < json.size() ? "…" : "") + "]";
    }
    ModuleLog().WriteComment(0, line);
}

}  // namespace

namespace {

// The folder in which the core makes each manager's folder, chosen as the core
// chooses it (its settings file, its product folder name).
std::string CoreProductFolder() {
    return sys::ChooseWorkFolder(sys::DataFolder() + "/Rechnova450.ini", sys::PracticeLeaf("Fakturo450"),
                                 sys::IsRunAsService());
}

}  // namespace

CEndpointHandler::CEndpointHandler(const web::uri& address, const std::string& iniPath,
                                   std::unique_ptr<CRestDispatch> dispatch, EndpointOptions options)
    : m_iniPath(iniPath),
      m_settings(iniPath),
      m_options(std::move(options)),
      m_dispatch(std::move(dispatch)),
      m_files(iniPath, address.path()),
      m_objects([this] { return Now(); }, [this] { return static_cast<int64_t>(CurrentLimits().maxInactivitySec); }),
      m_address(address),
      m_path(address.path()),
      m_prefix(Decoded(m_path)) {
    ReloadSettings();
    m_objects.Configure(ReadKeptLimits(m_settings), [this] { return m_files.GetWorkingFolder(); });
    // The server serves only from a working folder it holds (locked) and can
    // write: without one it does not start. What a killed server left is not
    // served: the first server on the folder removes it.
    const std::string setting = "[PARAMS] TMPDIR_CSIDL in " + m_iniPath;
    const std::string folder = m_files.GetWorkingFolder();
    if (folder.empty()) {
        const sys::FolderFault fault = m_files.Fault();
        throw std::runtime_error("no working folder can be had: " + fault.folder + " is refused (" + fault.why +
                                 "): name a folder of this user's own that the server may write with " + setting);
    }
    // A folder that stands in for the setting's says so, and why the setting's is refused.
    const std::string settingRefused = m_files.SettingRefused();
    const std::string named = folder + (settingRefused.empty() ? std::string()
                                                        : " (the user's temporary folder: the folder of [PARAMS] "
                                                          "TMPDIR_CSIDL is refused, " + settingRefused + ")");
    std::string why;
    switch (m_objects.OutputFiles().TakeFolder(CoreProductFolder(), &why)) {
        case CRestFiles::Take::kTaken: break;
        case CRestFiles::Take::kHeld:
            throw std::runtime_error("the working folder " + named +
                                     " is used by another running server: give each server of this machine a folder "
                                     "of its own with " + setting);
        case CRestFiles::Take::kUnusable:
            throw std::runtime_error("the working folder " + named + " cannot be used (" + why +
                                     "): name a folder of this user's own that the server may write with " + setting);
    }
    const std::string refused = m_objects.OutputFiles().NotesRefused();
    if (!refused.empty()) ModuleLog().WriteComment(0, "**** CAUTION the notes of the managers' folders are not used: " + refused);
    const std::string product = m_objects.OutputFiles().ProductFolderRefused();
    if (!product.empty())
        ModuleLog().WriteComment(0, "**** CAUTION the managers' folders a stopped server left are not removed: " + product);
    m_server = std::make_unique<CHttpServer>(static_cast<IHttpHandler&>(*this), m_options.connections);
    // Each manager holds a descriptor (its folder's lock) under the connection
    // cap and its client's limit: managers keep at most half of either, so
    // connections and call files keep room.
    KeptLimits limits = m_objects.Limits();
    const size_t share = static_cast<size_t>(std::max(1, m_server->MaxConnections() / 2));
    const size_t peerShare = static_cast<size_t>(std::max(1, m_server->MaxPerPeer() / 2));
    if (limits.maxManagers > share || limits.maxManagersPerPeer > peerShare) {
        ModuleLog().WriteComment(0, "**** MaxManagers=" + std::to_string(limits.maxManagers) + " and MaxManagersPerClient=" +
                                        std::to_string(limits.maxManagersPerPeer) + " are taken as " +
                                        std::to_string(std::min(limits.maxManagers, share)) + " and " +
                                        std::to_string(std::min(limits.maxManagersPerPeer, peerShare)) +
                                        ": half of the server's " + std::to_string(m_server->MaxConnections()) +
                                        " connections (the open-file limit less 128) and of a client's " +
                                        std::to_string(m_server->MaxPerPeer()) + " at most");
        limits.maxManagers = std::min(limits.maxManagers, share);
        limits.maxManagersPerPeer = std::min(limits.maxManagersPerPeer, peerShare);
        m_objects.Configure(limits, [this] { return m_files.GetWorkingFolder(); });
    }
    std::cout << "\nstart listening on [GET],[PUT],[POST] methods...\n" << std::flush;
}

CEndpointHandler::~CEndpointHandler() {
    // Requests still in progress end before the handler does; the server goes
    // first, with its connections and workers.
    {
        std::unique_lock<std::mutex> guard(m_pendingLock);
        m_pendingDone.wait(guard, [this] { return m_pending == 0; });
    }
    m_server.reset();
}

pplx::task<void> CEndpointHandler::open() {
    const bool tls = AsciiLower(m_address.scheme()) == "https";
    const int port = m_address.port() > 0 ? m_address.port() : tls ? 443 : 80;
    TlsFiles files{m_settings.GetTlsCertificateFile(), m_settings.GetTlsKeyFile()};
    m_server->Open(m_address.host(), static_cast<uint16_t>(port), tls ? &files : nullptr);
    return pplx::task_from_result();
}

pplx::task<void> CEndpointHandler::close() {
    CloseWithin(std::chrono::hours(24 * 365));
    return pplx::task_from_result();
}

int64_t CEndpointHandler::Now() const {
    return m_options.now ? m_options.now() : static_cast<int64_t>(time(nullptr));
}

void CEndpointHandler::ReloadSettings() {
    // A reload reads only; a key it cannot find (a file empty, cut off, garbage
    // or a folder) keeps the value in force. The first reading (the start)
    // writes the defaults of missing keys, for an administrator to edit.
    std::unique_lock<std::mutex> guard(m_limitsLock);
    const bool first = !m_limitsRead;
    Limits limits = m_limits;
    guard.unlock();
    CServerSettings reading(m_iniPath, /*readOnly=*/!first);
    CServerSettings& settings = first ? m_settings : reading;
    // A number the settings' grammar refuses is not taken: the value in force stays.
    if (!first)
        for (const std::string& refusal : settings.NumberRefusals())
            ModuleLog().WriteComment(0, "**** CAUTION " + refusal + ": the value in force stays");
    if (first || settings.HasSetting(L"MaxJsonBytes")) limits.maxJsonBytes = settings.GetMaxJsonBytes();
    if (first || settings.HasSetting(L"MaxUploadBytes")) limits.maxUploadBytes = settings.GetMaxUploadBytes();
    if (first || settings.HasSetting(L"Interface_Max_Inactivity_Sec"))
        limits.maxInactivitySec = settings.GetMaxInactivitySec();
    guard.lock();
    m_limits = limits;
    m_limitsRead = true;
}

CEndpointHandler::Limits CEndpointHandler::CurrentLimits() {
    // The file is read again only when it changed; a file that cannot be looked
    // at now (no descriptor left, say) leaves the values as they were.
    struct stat info {};
    if (::stat(m_iniPath.c_str(), &info) == 0) {
        const std::string stamp = std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
                                  std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
        bool changed = false;
        {
            std::lock_guard<std::mutex> guard(m_limitsLock);
            changed = stamp != m_iniStamp;
            m_iniStamp = stamp;
        }
        if (changed) {
            // Readable now: else a key would read as missing and its default be written over it.
            const int fd = ::open(m_iniPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                ReloadSettings();
            } else {
                std::lock_guard<std::mutex> guard(m_limitsLock);
                m_iniStamp.clear();
            }
        }
    }
    std::lock_guard<std::mutex> guard(m_limitsLock);
    return m_limits;
}

bool CEndpointHandler::CloseWithin(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The calls that wait for a lock are answered at once (503): the service
    // stops. One handed its lock meanwhile, or queued later, sees the stop itself.
    std::vector<std::shared_ptr<Call>> parked;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        m_closing = true;
        for (auto& entry : m_parked) parked.push_back(entry.second.call);
    }
    for (auto& call : parked) WaitEnded(call);
    const bool served = m_server->Close(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    std::unique_lock<std::mutex> guard(m_pendingLock);
    return m_pendingDone.wait_until(guard, deadline, [this] { return m_pending == 0; }) && served;
}

int CEndpointHandler::Fail(const RestRequest& request, int id, const char* insert1, const char* insert2,
                           const char* insert3) {
    ReplyRestError(request, id, insert1, insert2, insert3);
    return id;
}

int CEndpointHandler::ReadTarget(const RestRequest& request, Call& call) {
    std::string badKey;
    call.handle = GetAddressFromJson(call.interfaceName, call.params, &badKey);
    if (!badKey.empty()) {
        const std::wstring text =
            GetRestErrorText(1, kErrFatal, call.interfaceName.c_str(), call.methodName.c_str()) + L" - " +
            sys::FromUtf8(RefusedValueText(badKey, "a handle (a whole number of 1 to 53 bits)", call.params, true));
        SendReply(request, web::http::status_codes::BadRequest, RestErrorJson(kErrFatal, text));
        return kErrFatal;
    }
    if (call.handle == 0) return Fail(request, kErrNoHandle, call.interfaceName.c_str());
    return 0;
}

int CEndpointHandler::Guarded(const RestRequest& request, const std::function<int()>& step) {
    try {
        return step();
    } catch (...) {
        // Nothing of the request could be carried out: one reply all the same.
        try {
            SendReply(request, web::http::status_codes::InternalError);
        } catch (...) {
        }
        return 500;
    }
}

void CEndpointHandler::Complete(Call& call, int status) {
    try {
        LogEntry(call, status);
    } catch (...) {
    }
    // The reply was held back until the call's entry was in the log: a client that
    // saw an answer finds its call in the log, even when the server is killed next.
    if (call.request) call.request->ReleaseReply();
    try {
        // An upload that no call kept goes once its call has ended (also one that waited for its manager).
        if (call.body == BodyUse::kUpload && !call.uploadPath.empty())
            m_objects.OutputFiles().RemoveUnclaimed(call.uploadPath);
    } catch (...) {
    }
    call.params = value();
    std::string().swap(call.json);
    std::lock_guard<std::mutex> guard(m_pendingLock);
    m_jsonInFlight -= call.jsonCharge;
    call.jsonCharge = 0;
    if (--m_pending == 0) m_pendingDone.notify_all();
}

std::optional<BodyPlan> CEndpointHandler::OnRequest(const RestRequest& request) {
    Verb verb = Verb::kGet;
    if (request.method() == "POST") verb = Verb::kPost;
    else if (request.method() == "PUT") verb = Verb::kPut;
    ShowOnConsole(static_cast<int>(verb));
    {
        // Only addresses below the endpoint's path are served.
        std::string path;
        try {
            path = Decoded(web::uri(request.target()).path());
        } catch (...) {
            SendReply(request, web::http::status_codes::BadRequest);
            return std::nullopt;
        }
        if (!BelowEndpoint(path)) {
            SendReply(request, web::http::status_codes::NotFound);
            return std::nullopt;
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        ++m_pending;
    }
    auto call = std::make_shared<Call>();
    call->label = VerbLabel(static_cast<int>(verb));
    call->verb = verb;
    call->request = request;
    request.HoldReply();  // sent once the call's log entry is written (Complete)
    const int status = Guarded(request, [&] { return Route(verb, request, *call); });
    if (status == kParked) return std::nullopt;
    if (status != kReadBody) {
        // Answered before its body was read: the HTTP layer drops the rest of it.
        Complete(*call, status);
        return std::nullopt;
    }
    BodyPlan plan;
    plan.keep = call->readLimit < 0 ? call->bodyLimit : call->readLimit;
    plan.cutAt = call->bodyLimit + kDrainBytes;
    if (call->body == BodyUse::kUpload) {
        plan.sink = [call](const char* data, size_t count) {
            // A chunked upload holds what it received and the piece that comes, no more.
            if (call->uploadChunked) {
                const int64_t held = call->uploadBytes + static_cast<int64_t>(count);
                if (!call->files->Reserve(call->uploadPath, held, call->request->remote_address())) {
                    call->uploadRefused = true;
                    return call->uploadWritten = false;
                }
            }
            call->uploadBytes += static_cast<int64_t>(count);
            for (size_t done = 0; done < count;) {
                const ssize_t n = ::write(call->uploadFd, data + done, count - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    call->uploadError = n < 0 ? errno : EIO;
                    return call->uploadWritten = false;
                }
                done += static_cast<size_t>(n);
            }
            return true;
        };
    } else {
        plan.sink = [call](const char* data, size_t count) {
            call->json.append(data, count);
            call->bodyBytes += static_cast<int64_t>(count);
            return true;
        };
    }
    plan.done = [this, call](BodyEnd end) {
        call->bodyEnd = end;
        // Refused for want of a worker (answered 503 by then): the call lets go of what it holds.
        if (end == BodyEnd::kRefused) {
            call->DropUpload();
            return Complete(*call, 503);
        }
        const RestRequest request = *call->request;
        const int status = Guarded(request, [&] { return AfterBody(call->verb, request, *call); });
        if (status != kParked) Complete(*call, status);
    };
    return plan;
}

bool CEndpointHandler::BelowEndpoint(const std::string& path) const {
    const std::string& prefix = m_prefix;
    return prefix == "/" || (path.size() >= prefix.size() && EqualsNoCase(std::string_view(path).substr(0, prefix.size()), prefix) &&
                             (path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.back() == '/'));
}

bool CEndpointHandler::AnswerAtOnce(const RestRequest& request) {
    // Only the GET of a property (work on objects in memory) of a kept object
    // whose manager is free runs here; anything else, or anything the full way
    // answers with an error, goes to a worker (nothing here needs undoing).
    if (request.method() != "GET") return false;
    auto call = std::make_shared<Call>();
    try {
        const RelativeAddress relative(request, m_prefix);
        if (!BelowEndpoint(relative.full)) return false;
        const std::vector<std::string> segments = SplitPath(relative.path);
        if (segments.size() < 2) return false;
        call->interfaceName = segments[segments.size() - 2];
        call->methodName = segments[segments.size() - 1];
        if (!m_dispatch->IsPropertyGet(call->interfaceName, call->methodName)) return false;
        call->params = QueryParams(relative.query);
        std::string nul;
        if (IsEmptyObject(call->params) || HoldsNulMember(call->params, &nul)) return false;
        call->handle = GetAddressFromJson(call->interfaceName, call->params);
    } catch (...) {
        return false;
    }
    int wait = 0;
    if (call->handle == 0 || m_objects.Slowed(request.remote_address(), &wait) ||
        m_objects.Validate(call->interfaceName, call->methodName, call->handle, request.remote_address()) != 0)
        return false;
    std::shared_ptr<ManagerLock> lock = m_objects.GetLock(call->handle);
    if (!lock || !lock->try_lock()) return false;  // a call that must wait parks from a worker
    bool closing = false;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        closing = m_closing;
        if (!closing) ++m_pending;
    }
    if (closing) {
        lock->unlock();
        return false;
    }
    ShowOnConsole(static_cast<int>(Verb::kGet));
    call->label = VerbLabel(static_cast<int>(Verb::kGet));
    call->request = request;
    request.HoldReply();  // sent once the call's log entry is written (Complete)
    const int status = Guarded(request, [&] { return Invoke(Verb::kGet, request, *call); });
    lock->unlock();  // handed to the first call in line, if any
    Complete(*call, status);
    return true;
}

void CEndpointHandler::LogEntry(const Call& call, int status) {
    if (!call.logEntry) return;
    const int logged = status == 200 ? 0 : status == 204 ? 1 : status;
    const std::string handle = call.label == std::string("handle_files") ? "99999" : std::to_string(call.handle);
    const std::string params = call.params.is_string() ? call.params.as_string() : LogText(call.params);
    ModuleLog().WriteEntry(logged, call.label, call.interfaceName, call.methodName, params, handle);
}

int CEndpointHandler::Route(Verb verb, const RestRequest& request, Call& call) {
    const RelativeAddress relative(request, m_prefix);
    const std::vector<std::string> segments = SplitPath(relative.path);
    if (segments.size() < 2) {
        const std::string address = relative.path + Decoded(relative.Tail());
        const int language = 1;
        const value reply = RestErrorJson(kErrUriPath, GetRestErrorText(language, kErrUriPath, address.c_str()));
        SendReply(request, web::http::status_codes::BadRequest, reply);
        // The log shows the address with the values of password parameters masked.
        const value logged =
            RestErrorJson(kErrUriPath, GetRestErrorText(language, kErrUriPath,
                                                        (relative.path + MaskQueryPasswords(relative.Tail())).c_str()));
        static const char* const kPrefixes[] = {"handle_get01: ", "handle_post01: ", "handle_put01: "};
        ModuleLog().WriteComment(0, kPrefixes[static_cast<int>(verb)] + FlatQuotes(logged.serialize()));
        call.logEntry = false;
        return kErrUriPath;
    }
    if (verb == Verb::kGet && EqualsNoCase(segments[0], "files")) return Download(request, call, segments);

    call.interfaceName = segments[segments.size() - 2];
    call.methodName = segments[segments.size() - 1];

    if (verb == Verb::kGet) {
        call.params = QueryParams(relative.query);
        std::string nul;
        if (HoldsNulMember(call.params, &nul)) {
            RefuseUndecodable(request, nul);
            return kErrJsonUndecodable;
        }
        if (!IsEmptyObject(call.params)) {
            if (int error = ReadTarget(request, call)) return error;
        }
        return Dispatch(verb, request, call);
    }
    const std::string contentType = AsciiLower(request.headers().content_type());
    if (verb == Verb::kPost) {
        if (contentType.rfind("application/json", 0) == 0) return ExpectJsonBody(request, call);
        if (contentType.rfind("application/octet-stream", 0) == 0) return Upload(request, call);
        const bool takesFile = TakesFile(call.interfaceName, call.methodName);
        // A form (multipart/form-data) is no upload the server reads: refused by its type, with
        // what to send instead.
        const bool form = contentType.rfind("multipart/form-data", 0) == 0;
        if (takesFile || form) {
            std::wstring text = GetRestErrorText(1, kErrContentType, contentType.c_str());
            if (takesFile) {
                // The file itself goes as application/octet-stream: the text says so.
                const std::wstring json = L"<application/json>";
                const size_t at = text.rfind(json);
                if (at != std::wstring::npos)
                    text.replace(at, json.size(), L"<application/octet-stream> (the file) or <application/json>");
            }
            if (form)
                text += takesFile ? L" - a form is not read: send the file itself as the body with Content-Type: "
                                    L"application/octet-stream and the method's parameters in the query"
                                  : L" - a form is not read: send the method's parameters as a JSON object";
            SendReply(request, web::http::status_codes::BadRequest, RestErrorJson(kErrContentType, text));
            return kErrContentType;
        }
        return Fail(request, kErrContentType, contentType.c_str());
    }
    if (contentType.find("application/json") == std::string::npos)
        return Fail(request, kErrContentType, contentType.c_str());
    return ExpectJsonBody(request, call);
}

int CEndpointHandler::ExpectJsonBody(const RestRequest& request, Call& call) {
    call.body = BodyUse::kJson;
    call.bodyLimit = CurrentLimits().maxJsonBytes;
    if (RefuseByLength(request, call)) return call.status;
    const int64_t declared = DeclaredLength(request);
    if (call.readLimit != 0) {
        // The bytes it may bring (and the values parsed from them) are held
        // against the budget of JSON bodies in flight before any arrives; past
        // it the call is refused at once (503), so that memory follows the
        // settings, not the number of clients.
        const int64_t charge = declared >= 0 ? declared : call.bodyLimit;
        {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            if (m_jsonInFlight == 0 || m_jsonInFlight + charge <= kJsonBudgetBodies * call.bodyLimit) {
                m_jsonInFlight += charge;
                call.jsonCharge = charge;
            }
        }
        if (call.jsonCharge == 0 && charge > 0) return Busy(request);
    }
    // The text is taken in once, at its declared size.
    if (declared > 0 && declared <= call.bodyLimit) call.json.reserve(static_cast<size_t>(declared));
    return kReadBody;
}

bool CEndpointHandler::RefuseByLength(const RestRequest& request, Call& call) {
    const int64_t declared = DeclaredLength(request);
    if (declared <= call.bodyLimit) return false;
    if (declared > call.bodyLimit + kDrainBytes) {
        // Refused before any of it is read.
        call.status = RefuseTooLarge(request, call, true);
        return true;
    }
    // A little over the limit: read and dropped, then refused.
    call.readLimit = 0;
    return false;
}

int CEndpointHandler::RefuseTooLarge(const RestRequest& request, Call& call, bool cut) {
    call.DropUpload();
    const std::string limit = std::to_string(call.bodyLimit);
    const int language = 1;
    std::wstring text = GetRestErrorText(language, kErrUploadTooLarge, limit.c_str());
    // The same limit for a JSON body: the text names what was sent.
    const std::wstring file = L"The uploaded file";
    if (call.body == BodyUse::kJson && text.compare(0, file.size(), file) == 0)
        text.replace(0, file.size(), L"The JSON body");
    // A body within the limit by its bytes passed it by the count of its chunks: said so.
    const int64_t came = call.body == BodyUse::kUpload ? call.uploadBytes : call.bodyBytes;
    if (DeclaredLength(request) < 0 && came > 0 && came < call.bodyLimit)
        text += sys::FromUtf8(" - each chunk counts at least " + std::to_string(kMinChunkCharge) +
                              " bytes toward it: " + std::to_string(came) +
                              " bytes came in chunks that count more; send larger chunks");
    RestReply response(web::http::status_codes::BadRequest);
    response.SetBody(SerializeReply(RestErrorJson(kErrUploadTooLarge, text)), "application/json");
    // The rest of the body is not read: the reply goes out at once (also to a
    // client that waits for "100 Continue") and the connection ends with it.
    response.close = cut;
    SendReply(request, std::move(response));
    return kErrUploadTooLarge;
}

int CEndpointHandler::RefuseLate(const RestRequest& request, Call& call) {
    call.DropUpload();
    const ConnectionLimits& limits = m_server->Limits();
    const int64_t came = call.body == BodyUse::kUpload ? call.uploadBytes : call.bodyBytes;
    const std::string why =
        "a body must come within " + std::to_string(limits.bodyTimeout.count() / 1000) + " s plus one second per " +
        std::to_string(limits.bodyMinRate) + " bytes received (after its first " +
        std::to_string(limits.bodyTimeout.count() / 1000) + " s, " + std::to_string(limits.bodyMinRate) +
        " bytes/s on average), with no pause over " + std::to_string(limits.idleTimeout.count() / 1000) + " s; " +
        std::to_string(came) + " bytes came";
    const std::wstring text = GetRestErrorText(1, kErrBodyTooSlow, why.c_str());
    RestReply response(web::http::status_codes::BadRequest);
    response.SetBody(SerializeReply(RestErrorJson(kErrBodyTooSlow, text)), "application/json");
    response.close = true;  // the rest of the body is not read
    SendReply(request, std::move(response));
    return kErrBodyTooSlow;
}

int CEndpointHandler::AfterBody(Verb verb, const RestRequest& request, Call& call) {
    if (call.bodyEnd == BodyEnd::kMalformed) {
        // Framing that broke the rules: 400, and the connection ends with it.
        call.DropUpload();
        RestReply refused(web::http::status_codes::BadRequest);
        refused.close = true;
        SendReply(request, std::move(refused));
        return 400;
    }
    if (call.bodyEnd == BodyEnd::kTooLarge || call.bodyEnd == BodyEnd::kCut)
        return RefuseTooLarge(request, call, call.bodyEnd == BodyEnd::kCut);
    if (call.bodyEnd == BodyEnd::kLate) return RefuseLate(request, call);
    if (call.body == BodyUse::kUpload) {
        if (int error = StoreUpload(request, call)) return error;
    } else {
        if (int error = ReadJsonBody(request, call)) return error;
    }
    if (call.handle == 0) {
        if (int error = ReadTarget(request, call)) return error;
    }
    return Dispatch(verb, request, call);
}

int CEndpointHandler::ReadJsonBody(const RestRequest& request, Call& call) {
    const JsonCharset charset = JsonBodyCharset(request.headers().content_type());
    // A 409: refused as one that does not decode, and logged with its refusal.
    auto undecodable = [&](const std::wstring& refusal, const JsonScan* scan) {
        LogUndecodableBody(call.label, call.interfaceName, call.methodName, refusal, call.json, scan);
        return kErrJsonUndecodable;
    };
    auto failUndecodable = [&](const std::wstring& why, const JsonScan* scan) {
        Fail(request, kErrJsonUndecodable);
        return undecodable(GetRestErrorText(1, kErrJsonUndecodable) + L" - " + why, scan);
    };
    if (call.bodyEnd != BodyEnd::kComplete || charset == JsonCharset::kRefused || !BodyToUtf8(call.json, charset))
        return failUndecodable(L"the body is not in the charset its content type names", nullptr);
    // The text is looked at before any value is built: its values and nesting
    // within their budget, its top level an object. So the values parsed from a
    // body stay a small multiple of its bytes, and no other body is parsed at all.
    const JsonScan scan(call.json, kMaxJsonValues, kMaxJsonDepth);
    if (scan.overBudget) {
        const int language = 1;
        const std::wstring text = GetRestErrorText(language, kErrJsonNotObject) + L" - it holds more than " +
                                  std::to_wstring(kMaxJsonValues) + L" values or is nested deeper than " +
                                  std::to_wstring(kMaxJsonDepth) + L" levels";
        SendReply(request, web::http::status_codes::BadRequest, RestErrorJson(kErrJsonNotObject, text));
        return kErrJsonNotObject;
    }
    if (!scan.wellFormed) {
        // Named by the last member read before the reading stopped.
        std::wstring why = L"the body is no well-formed JSON";
        if (!scan.members.empty())
            why += L" after its member " + sys::FromUtf8(std::string(scan.members.back().first));
        return failUndecodable(why + L" (at byte " + std::to_wstring(scan.stop()) + L")", &scan);
    }
    if (scan.type != 3) {
        char head[32];
        std::snprintf(head, sizeof head, "JSONDump: [%d] - [", scan.type);
        // From the text held, masked and cut to what a log line keeps: never a copy of the whole body.
        ModuleLog().WriteComment(0, head + DumpText(call.json, scan, CModuleLogFile::kMaxCommentLength) + "]");
        return Fail(request, kErrJsonNotObject);
    }
    value body;
    try {
        body = value::parse(call.json);
    } catch (...) {
        const std::wstring refused = RefuseUnparsed(request, scan);
        return refused.empty() ? failUndecodable(L"a member's name does not decode", &scan)
                               : undecodable(refused, &scan);
    }
    if (!body.is_object()) return Fail(request, kErrJsonNotObject);
    // The members are moved, not copied, and the parameter object is made in one
    // step (inserting member by member would cost time in the square of their number).
    std::vector<std::pair<std::string, value>> kept;
    for (auto& member : body.as_object()) {
        value& item = member.second;
        // Text that is no UTF-8 (overlong forms, surrogates, escaped lone surrogates) cannot be decoded.
        if (Undecodable(member.first, item)) return undecodable(RefuseUndecodable(request, member.first), &scan);
        if (!item.is_number() && !item.is_boolean() && !item.is_string()) continue;
        // Members come sorted by name; of one name twice the later is kept.
        if (!kept.empty() && kept.back().first == member.first) kept.pop_back();
        kept.emplace_back(member.first, std::move(item));
    }
    body = value();
    call.params = value::object(std::move(kept));
    MarkInexactWholeNumbers(call.json, call.params);
    std::string().swap(call.json);
    return 0;
}

int CEndpointHandler::Upload(const RestRequest& request, Call& call) {
    const char* iface = call.interfaceName.c_str();
    call.params = QueryParams(RelativeAddress(request, m_prefix).query);
    std::string nul;
    if (HoldsNulMember(call.params, &nul)) {
        RefuseUndecodable(request, nul);
        return kErrJsonUndecodable;
    }
    if (IsEmptyObject(call.params)) return Fail(request, kErrNoHandle, iface);
    if (int error = ReadTarget(request, call)) return error;
    // Another client's manager, or no kept object, is refused before a byte of the file is taken.
    if (int error = CheckTarget(request, call)) return error;

    const long manager = m_objects.ManagerOf(call.handle);
    const std::string key =
        UploadParameter(call.interfaceName, call.methodName, call.params, m_files.GetWorkingFolder(),
                        [&](const std::string& path) {
                            return m_objects.OutputFiles().Serves(path, manager, request.remote_address());
                        });
    if (!call.params.has_field(key))
        return Fail(request, kErrMissingParam, iface, call.methodName.c_str(), key.c_str());
    // The client's name is a text as every other: no UTF-8, or a NUL in it, is refused (409) before
    // a byte of the file is taken.
    // The refusal names the parameter, as a body's or a query's other parameters are named.
    if (!IsWellFormedJson(call.params.at(key)) || HoldsNul(call.params.at(key))) {
        RefuseUndecodable(request, key);
        return kErrJsonUndecodable;
    }
    // Only the extension of the client's name counts (and only a plain one), whatever its bytes.
    const std::string fileName = CWorkingFolder::FileNameOf(call.params.at(key).as_string());

    call.body = BodyUse::kUpload;
    call.bodyLimit = CurrentLimits().maxUploadBytes;
    if (RefuseByLength(request, call)) return call.status;
    if (call.readLimit == 0) return kReadBody;  // no file for a body refused by its length

    // The file's descriptor counts under the connection cap: past it 503, as a connection would get.
    call.uploadSlot = m_server->HoldDescriptor(request.remote_address());
    if (!call.uploadSlot) return Busy(request);
    const std::string path = m_files.MakeUniqueFileName(UploadExtension(fileName), static_cast<int64_t>(time(nullptr)));
    const int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A folder removed (or taken by another server) while this one runs is named as such.
        if (!m_objects.OutputFiles().HoldsFolder()) return UploadDoesNotFit(request, call);
        return Fail(request, kErrFatal, iface, call.methodName.c_str());
    }
    call.uploadKey = key;
    call.uploadPath = path;
    call.uploadName = fileName;
    call.uploadFd = fd;
    call.files = &m_objects.OutputFiles();
    // The bytes it brings are held against the working folder's bound before
    // they are written: uploads in progress never sum beyond it. A declared
    // length is held at once; a chunked body holds what arrived and grows.
    const int64_t declared = DeclaredLength(request);
    call.uploadChunked = declared < 0;
    if (!m_objects.OutputFiles().Reserve(path, std::max<int64_t>(declared, 0), request.remote_address())) {
        call.DropUpload();
        return UploadDoesNotFit(request, call);
    }
    // An upload that the call did not keep is gone before the call is answered.
    request.BeforeReply([files = &m_objects.OutputFiles(), path] { files->RemoveUnclaimed(path); });
    // The body is streamed into the file as it arrives (Handle), then StoreUpload.
    return kReadBody;
}

int CEndpointHandler::StoreUpload(const RestRequest& request, Call& call) {
    const bool closed = call.CloseUpload();
    if (call.bodyEnd != BodyEnd::kComplete || !call.uploadWritten || !closed) {
        ::unlink(call.uploadPath.c_str());
        if (call.uploadRefused) return UploadDoesNotFit(request, call);
        if (const char* want = WantOfSpace(call.uploadError)) return UploadDoesNotFit(request, call, want);
        return Fail(request, kErrFatal, call.interfaceName.c_str(), call.methodName.c_str());
    }
    // Error texts name the upload by the client's own file name.
    m_objects.OutputFiles().NameUpload(call.uploadPath,
                                       CWorkingFolder::FileNameOf(call.params.at(call.uploadKey).as_string()));
    call.params[call.uploadKey] = value::string(call.uploadPath);
    return 0;
}

int CEndpointHandler::Download(const RestRequest& request, Call& call, const std::vector<std::string>& segments) {
    call.label = "handle_files";
    call.interfaceName = segments[0];
    call.methodName = segments[1];
    const std::string name = AsciiLower(segments[1]);
    call.params = value::string(name);

    // Only a plain name of the working folder, a regular file, opened without following links.
    const std::string folder = m_files.GetWorkingFolder();
    if (segments.size() != 2 || !IsPlainFileName(name) || folder.empty()) {
        SendReply(request, web::http::status_codes::NotFound);
        return 404;
    }
    // The file's descriptor counts under the connection cap: past it 503, as a connection would get.
    std::function<void()> slot = m_server->HoldDescriptor(request.remote_address());
    if (!slot) return Busy(request);
    const int fd = OpenInFolder(folder, name);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int status = fd < 0 && errno == EACCES ? 403 : 404;
        if (fd >= 0) ::close(fd);
        slot();
        SendReply(request, static_cast<web::http::status_code>(status));
        return status;
    }
    // A manager's file is served to the client that made the manager only (any
    // other gets what a missing file gets); one of a released manager is fetched
    // once: it goes now, the descriptor still serves it.
    if (!m_objects.OutputFiles().Fetched(folder + name, static_cast<uint64_t>(info.st_dev),
                                         static_cast<uint64_t>(info.st_ino), request.remote_address())) {
        ::close(fd);
        slot();
        SendReply(request, web::http::status_codes::NotFound);
        return 404;
    }
    // The descriptor that was checked is the one served, so a file swapped in meanwhile is never served.
    RestReply response(web::http::status_codes::OK);
    response.headers.Add("Content-Disposition", "attachment; filename=\"" + name + "\"");
    response.headers.Add("Cache-Control", "no-cache");
    response.headers.set_content_type("application/octet-stream");
    response.SetFile(fd, static_cast<int64_t>(info.st_size), std::move(slot));
    SendReply(request, std::move(response));
    return 0;
}

int CEndpointHandler::CheckTarget(const RestRequest& request, const Call& call) {
    // A client that drew many unknown handles waits before it may name one again.
    if (int wait = 0; m_objects.Slowed(request.remote_address(), &wait)) return Busy(request, wait);
    if (m_objects.Validate(call.interfaceName, call.methodName, call.handle, request.remote_address()) != 0) {
        m_objects.Strike(request.remote_address());
        const std::string handleText = std::to_string(call.handle);
        return Fail(request, kErrUnknownInstance, call.interfaceName.c_str(), handleText.c_str());
    }
    return 0;
}

int CEndpointHandler::Dispatch(Verb verb, const RestRequest& request, Call& call) {
    if (int error = CheckTarget(request, call)) return error;

    bool closing = false;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        closing = m_closing;
    }
    // Once the stop began no call begins.
    if (closing) return Busy(request);
    std::shared_ptr<ManagerLock> lock = m_objects.GetLock(call.handle);
    // Destructions release each object under its manager's lock themselves.
    if (verb == Verb::kPut && AsciiContainsNoCase(call.methodName, "PutDestruct")) lock.reset();
    if (!lock) return Invoke(verb, request, call);
    if (!lock->try_lock()) return Park(call, std::move(lock));
    const int status = Invoke(verb, request, call);
    lock->unlock();  // handed to the first call in line, if any
    return status;
}

int CEndpointHandler::Invoke(Verb verb, const RestRequest& request, Call& call) {
    [[maybe_unused]] const bool twice = call.running.exchange(true);
    assert(!twice);
    struct Ended {
        std::atomic<bool>& running;
        ~Ended() { running = false; }
    } ended{call.running};
    try {
        switch (verb) {
            case Verb::kGet:
                return m_dispatch->dispatch_get(*this, call.interfaceName, call.methodName, call.handle, call.params,
                                                request);
            case Verb::kPost:
                return m_dispatch->dispatch_post(*this, call.interfaceName, call.methodName, call.handle,
                                                 call.params, request);
            case Verb::kPut:
                return m_dispatch->dispatch_put(*this, call.interfaceName, call.methodName, call.handle, call.params,
                                                request);
        }
    } catch (...) {
    }
    try {
        ReplyRestError(request, kErrFatal, call.interfaceName.c_str(), call.methodName.c_str());
    } catch (...) {
        // The dispatcher had answered before it failed.
    }
    return kErrFatal;
}

int CEndpointHandler::UploadDoesNotFit(const RestRequest& request, const Call& call, const char* want) {
    // The cause comes first: a disk or limit that refused the bytes is no bound of the working folder.
    std::wstring text;
    if (want) {
        text = L"The upload [" + sys::FromUtf8(call.uploadName) + L"] could not be written: " + sys::FromUtf8(want);
    } else {
        text = sys::FromUtf8(
            m_objects.OutputFiles().Refusal(request.remote_address(), "the upload [" + call.uploadName + "]"));
    }
    SendReply(request, web::http::status_codes::BadRequest, RestErrorJson(kErrFilesTooLarge, text));
    return kErrFilesTooLarge;
}

int CEndpointHandler::Busy(const RestRequest& request, int retryAfterSec) {
    try {
        RestReply busy(503);
        busy.headers.Add("Retry-After", std::to_string(retryAfterSec));
        SendReply(request, std::move(busy));
    } catch (...) {
        // Answered before.
    }
    return 503;
}

int CEndpointHandler::Park(Call& call, std::shared_ptr<ManagerLock> lock) {
    Call* key = &call;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        if (m_closing) return Busy(*call.request);
        m_parked[key] = Parked{call.shared_from_this(), lock, 0};
    }
    const uint64_t ticket = lock->Enqueue([this, key] { Granted(key); });
    bool closing = false;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        if (ticket == 0) {
            // Let go meanwhile: the lock is this call's now.
            m_parked.erase(key);
        } else {
            auto found = m_parked.find(key);
            if (found != m_parked.end()) found->second.ticket = ticket;
            closing = m_closing;
        }
    }
    if (ticket == 0) {
        const int status = Invoke(call.verb, *call.request, call);
        lock->unlock();
        return status;
    }
    // The stop began while the call was queued: it stops waiting (unless the lock is its own by now).
    if (closing) {
        WaitEnded(call.shared_from_this());
        return kParked;
    }
    std::weak_ptr<Call> parked = call.shared_from_this();
    m_server->After(m_options.lockWait, [this, parked] {
        if (auto waiting = parked.lock()) WaitEnded(waiting);
    });
    return kParked;
}

void CEndpointHandler::WaitEnded(const std::shared_ptr<Call>& call) {
    Parked parked;
    bool closing = false;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        auto found = m_parked.find(call.get());
        if (found == m_parked.end() || found->second.ticket == 0) return;  // handed the lock, or answered
        parked = found->second;
        closing = m_closing;
    }
    // Handed the lock meanwhile: Granted goes on with the call.
    if (!parked.lock->Cancel(parked.ticket)) return;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        m_parked.erase(call.get());
    }
    const auto answer = [this, call, closing] {
        if (closing) return Complete(*call, Busy(*call->request));
        const std::string handleText = std::to_string(call->handle);
        const std::string seconds =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_options.lockWait).count());
        const int status = Guarded(*call->request, [&] {
            return Fail(*call->request, kErrLockTimeout, call->interfaceName.c_str(), handleText.c_str(),
                        seconds.c_str());
        });
        Complete(*call, status);
    };
    // The stop answers on its own thread; a time-out (on an I/O thread) on a worker.
    if (closing || !m_server->RunOnWorker(answer)) answer();
}

void CEndpointHandler::Granted(Call* key) {
    Parked parked;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        auto found = m_parked.find(key);
        assert(found != m_parked.end());
        parked = std::move(found->second);
        m_parked.erase(found);
    }
    const auto run = [this, parked] {
        bool closing = false;
        {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            closing = m_closing;
        }
        Call& call = *parked.call;
        const RestRequest request = *call.request;
        // Once the stop began no parked call begins.
        const int status = closing ? Busy(request) : Guarded(request, [&] { return Invoke(call.verb, request, call); });
        parked.lock->unlock();
        Complete(call, status);
    };
    // Run on a worker: the thread that handed the lock over goes on with its own call.
    if (m_server->RunOnWorker(run)) return;
    // No worker takes it (the queue is full): answered 503, and the lock goes on to the next in line.
    const int status = Busy(*parked.call->request);
    parked.lock->unlock();
    Complete(*parked.call, status);
}

void CEndpointHandler::RunSanityChecks(bool deleteMode) {
    // A folder that is no longer this server's (made again, another server's now) is not swept.
    if (!deleteMode && m_objects.OutputFiles().HoldsFolder())
        CWorkingFolder::CleanWorkingFolder(m_files.GetWorkingFolder(), static_cast<time_t>(Now()));
    const char* mode = deleteMode ? "doDelete" : "doCheck";
    char line[128];
    std::snprintf(line, sizeof line, "Start of CEndpointHandler::RunSanityChecks(%s) = (0,0)", mode);
    ModuleLog().WriteComment(0, line);
    const int released = m_objects.ReleaseIdle(deleteMode);
    // What the released objects held goes back to the system; not on the way out, where it would only cost time.
    if (!deleteMode) ::malloc_trim(0);
    std::snprintf(line, sizeof line, "End   of CEndpointHandler::RunSanityChecks(%s) = (%d,%d)", mode, released, 0);
    ModuleLog().WriteComment(0, line);
}

void CEndpointHandler::Shutdown() {
    RunSanityChecks(true);
    m_objects.ReleaseRemaining();
}

std::vector<long> CEndpointHandler::ReleaseUnused() {
    {
        // No call begins once the stop began: a manager lock found free stays free.
        std::lock_guard<std::mutex> guard(m_pendingLock);
        assert(m_closing);
    }
    std::vector<long> left;
    const int released = m_objects.ReleaseUnused(&left);
    std::string line = "CEndpointHandler::Shutdown: released " + std::to_string(released) +
                       " objects; left in use by calls still running:";
    for (long handle : left) line += " IRechnova[" + std::to_string(handle) + "]";
    if (left.empty()) line += " none";
    ModuleLog().WriteComment(0, line);
    return left;
}

}  // namespace rechnova::rest
