// The judge of what the REST server sent on one connection (fuzz_http, fuzz_endpoint):
// whole HTTP/1.1 replies framed as the server frames them. Needs nothing of the server,
// so that its own test (fuzz/tests/httpreplies_test.cpp) builds in the test tree.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rechnova::fuzz {

[[noreturn]] inline void FailExchange(const char* what, std::string_view sent, std::string_view received) {
    std::fprintf(stderr, "%s\n-- sent (%zu bytes):\n%.*s\n-- received (%zu bytes):\n%.*s\n", what, sent.size(),
                 static_cast<int>(std::min<size_t>(sent.size(), 2000)), sent.data(), received.size(),
                 static_cast<int>(std::min<size_t>(received.size(), 2000)), received.data());
    std::abort();
}

// One reply the server sent: its status, its body, and whether it says the connection
// ends after it ("Connection: close").
struct HttpReply {
    int status = 0;
    std::string_view body;
    bool close = false;
};

// The requests a client's bytes hold, read as HTTP/1.1 frames them: `whole` requests
// whose head ends (CRLF CRLF, lines ended by CRLF, not inside the request line's
// version) and whose body is framed plainly (no body, one Content-Length of digits, or
// one Transfer-Encoding "chunked" with well-formed chunks and trailer), all there; then
// `tail` when bytes follow that end inside a request or are framed otherwise (the
// server may refuse them once).
struct SentRequests {
    size_t whole = 0;
    bool tail = false;
    std::vector<std::string_view> requests;  // the whole ones, head and body as sent
};
inline SentRequests RequestsIn(std::string_view bytes);

// Checks that `received` is a run of whole HTTP/1.1 replies, each with a status line
// "HTTP/1.1 <status of the server's> ...", exactly one Content-Length of digits that
// frames its body (none at all for a 204), no transfer coding, and at most one
// "100 Continue" directly before it (one last without its reply only where the bytes
// sent end inside a request); the replies, without the interim ones. What is not
// ends the run.
inline std::vector<HttpReply> CheckReplies(std::string_view sent, std::string_view received) {
    static const int kStatuses[] = {100, 200, 204, 400, 401, 403, 404, 405, 407, 408, 411, 413, 414,
                                    415, 417, 431, 500, 501, 503, 505};
    std::vector<HttpReply> replies;
    bool interim = false;  // a "100 Continue" came and its reply has not
    for (size_t at = 0; at < received.size();) {
        const std::string_view rest = received.substr(at);
        if (rest.size() < 13 || rest.substr(0, 9) != "HTTP/1.1 " || !std::isdigit(static_cast<unsigned char>(rest[9])) ||
            !std::isdigit(static_cast<unsigned char>(rest[10])) || !std::isdigit(static_cast<unsigned char>(rest[11])) ||
            rest[12] != ' ')
            FailExchange("bytes that begin no HTTP/1.1 reply", sent, rest);
        const int status = std::atoi(std::string(rest.substr(9, 3)).c_str());
        if (std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses))
            FailExchange("a status the server does not answer", sent, rest);
        const size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) FailExchange("a reply cut within its header", sent, rest);
        if (status == 100) {
            // The interim answer to "Expect: 100-continue": a head alone, once, before the reply.
            if (rest.substr(0, end + 4) != "HTTP/1.1 100 Continue\r\n\r\n") FailExchange("an odd interim reply", sent, rest);
            if (interim) FailExchange("a second interim reply before the reply", sent, rest);
            interim = true;
            at += end + 4;
            continue;
        }
        interim = false;
        std::string header(rest.substr(0, end + 2));
        for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (header.find("\r\ntransfer-encoding:") != std::string::npos)
            FailExchange("a reply with a transfer coding", sent, rest);
        const size_t length = header.find("\r\ncontent-length:");
        size_t body = 0;
        if (length == std::string::npos) {
            if (status != 204) FailExchange("a reply without Content-Length", sent, rest);
        } else {
            if (status == 204) FailExchange("a 204 reply with Content-Length", sent, rest);
            if (header.find("\r\ncontent-length:", length + 2) != std::string::npos)
                FailExchange("a reply with two Content-Length fields", sent, rest);
            size_t digits = header.find_first_not_of(" \t", length + 17);
            const size_t lineEnd = header.find("\r\n", length + 2);
            size_t last = header.find_last_not_of(" \t", lineEnd - 1);
            if (digits == std::string::npos || last == std::string::npos || last < digits || last - digits >= 15 ||
                header.find_first_not_of("0123456789", digits) <= last)
                FailExchange("a Content-Length that is no number", sent, rest);
            body = std::strtoul(header.c_str() + digits, nullptr, 10);
        }
        if (rest.size() - (end + 4) < body) FailExchange("a reply cut within its body", sent, rest);
        replies.push_back({status, rest.substr(end + 4, body), header.find("\r\nconnection: close\r\n") != std::string::npos});
        at += end + 4 + body;
    }
    // An interim reply last is the server's leave to send a body that never came whole:
    // the connection then ends without the reply.
    if (interim && !RequestsIn(sent).tail) FailExchange("an interim reply without its reply", sent, received);
    return replies;
}


namespace detail {

inline std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

inline bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether every line feed of the text ends a CRLF.
inline bool CrLfOnly(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    return true;
}

// Whether a head (request line to its empty line) ends inside the version it names. A
// parser reads the eight characters after the target before judging them, so when fewer
// follow within the head it waits for the bytes after it: when they end there, the
// server may close without a word. A head whose version is there is answered, if only by
// a refusal.
inline bool VersionCut(std::string_view head) {
    const size_t line = head.find("\r\n"), method = head.find(' ');
    if (method >= line) return false;
    const size_t target = head.find(' ', method + 1);
    return target < line && head.size() - (target + 1) < 8;
}

// The end of a chunked body that begins at `at`; npos when the bytes end inside it,
// `bytes.size() + 1` when it is framed otherwise.
inline size_t ChunkedEnd(std::string_view bytes, size_t at) {
    const size_t odd = bytes.size() + 1;
    for (;;) {
        const size_t line = bytes.find("\r\n", at);
        if (line == std::string_view::npos) return std::string_view::npos;
        const std::string_view sizeLine = bytes.substr(at, line - at);
        if (!CrLfOnly(sizeLine)) return odd;
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < sizeLine.size() && std::isxdigit(static_cast<unsigned char>(sizeLine[digits]))) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(sizeLine[digits])));
            size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            ++digits;
        }
        if (digits == 0 || digits > 16 || (digits < sizeLine.size() && sizeLine[digits] != ';')) return odd;
        at = line + 2;
        if (size == 0) {
            // The trailer: field lines up to an empty line.
            if (bytes.size() - at >= 2 && bytes.substr(at, 2) == "\r\n") return at + 2;
            const size_t end = bytes.find("\r\n\r\n", at);
            if (end == std::string_view::npos) return std::string_view::npos;
            return CrLfOnly(bytes.substr(at, end - at)) ? end + 4 : odd;
        }
        if (bytes.size() - at < size + 2) return std::string_view::npos;
        if (bytes.substr(at + size, 2) != "\r\n") return odd;
        at += size + 2;
    }
}

}  // namespace detail

inline SentRequests RequestsIn(std::string_view bytes) {
    SentRequests sent;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string_view::npos) break;
        const std::string_view head = bytes.substr(at, end + 2 - at);
        if (!detail::CrLfOnly(head) || head.starts_with("\r\n") || detail::VersionCut(bytes.substr(at, end + 4 - at))) break;
        size_t lengths = 0, codings = 0;
        std::string_view length, coding;
        for (size_t line = head.find("\r\n") + 2; line < head.size();) {
            const size_t next = head.find("\r\n", line);
            const std::string_view field = head.substr(line, next - line);
            line = next + 2;
            const size_t colon = field.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view name = field.substr(0, colon), value = detail::TrimBlanks(field.substr(colon + 1));
            if (detail::SameLetters(name, "Content-Length")) {
                ++lengths;
                length = value;
            }
            if (detail::SameLetters(name, "Transfer-Encoding")) {
                ++codings;
                coding = value;
            }
        }
        size_t next = end + 4;
        if (codings == 1 && lengths == 0 && detail::SameLetters(coding, "chunked")) {
            next = detail::ChunkedEnd(bytes, next);
            if (next == std::string_view::npos || next > bytes.size()) break;
        } else if (codings == 0 && lengths == 1) {
            if (length.empty() || length.size() > 15 || length.find_first_not_of("0123456789") != std::string_view::npos)
                break;
            const size_t body = std::strtoull(std::string(length).c_str(), nullptr, 10);
            if (bytes.size() - next < body) break;
            next += body;
        } else if (codings != 0 || lengths != 0) {
            break;
        }
        ++sent.whole;
        sent.requests.push_back(bytes.substr(at, next - at));
        at = next;
    }
    sent.tail = at < bytes.size();
    return sent;
}

// Checks that the replies answer the requests the server took, in order: one reply to
// each whole request until a reply that says the connection ends ("Connection: close",
// after which nothing more comes), and beyond the whole requests at most one refusal
// (a status of 400 or above), where the bytes end inside a request or are framed
// otherwise. Interim replies ("100 Continue") are not counted. What is not ends the run.
inline void CheckRepliesAnswerRequests(std::string_view sent, std::string_view received,
                                       const std::vector<HttpReply>& replies) {
    const SentRequests requests = RequestsIn(sent);
    for (size_t i = 0; i + 1 < replies.size(); ++i)
        if (replies[i].close) FailExchange("a reply after one that ended the connection", sent, received);
    if (replies.size() > requests.whole + (requests.tail ? 1 : 0))
        FailExchange("more replies than requests", sent, received);
    if (replies.size() == requests.whole + 1 && replies.back().status < 400)
        FailExchange("a reply beyond the whole requests that is no refusal", sent, received);
    if (replies.size() < requests.whole && (replies.empty() || !replies.back().close))
        FailExchange("a request left unanswered on a connection the server did not say it ends", sent, received);
}

// The parameters that a whole request of the method "Echo" of the REST targets' dispatch
// (fuzzrest.h) hands it, by name, each as the JSON text of its value, when they are plain
// enough to be told from the request alone: a GET of "/rechnovaServer450/IRechnova/Echo"
// without a body whose query holds only letters, digits and "_.-=&" (its pairs split at '&',
// a part without '=' no pair, a later pair of a name winning; every value a text), or a
// POST or PUT of it without a query whose body, of type "application/json" and framed by
// its Content-Length, is a flat object of distinct names (letters, digits, '_') with texts
// of such characters and "_.-", whole numbers of up to 18 digits (a JSON reader keeps them
// whole) and true or false (blanks between).
// Empty for any other request: its parameters are not judged.
using EchoParams = std::map<std::string, std::string>;

namespace detail {

inline bool PlainText(std::string_view text, std::string_view more) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || more.find(c) != std::string_view::npos;
    });
}

// A flat JSON object as EchoParameters takes it; false for anything else.
inline bool FlatObject(std::string_view body, EchoParams& params) {
    size_t at = 0;
    const auto blanks = [&] {
        while (at < body.size() && body[at] == ' ') ++at;
    };
    const auto text = [&](std::string& out) {
        if (at >= body.size() || body[at] != '"') return false;
        const size_t end = body.find('"', at + 1);
        if (end == std::string_view::npos) return false;
        out = std::string(body.substr(at + 1, end - at - 1));
        at = end + 1;
        return true;
    };
    blanks();
    if (at >= body.size() || body[at++] != '{') return false;
    blanks();
    if (at < body.size() && body[at] == '}') return body.size() == at + 1;
    for (;;) {
        std::string name, value;
        blanks();
        if (!text(name) || name.empty() || !PlainText(name, "_") || params.count(name)) return false;
        blanks();
        if (at >= body.size() || body[at++] != ':') return false;
        blanks();
        if (at < body.size() && body[at] == '"') {
            if (!text(value) || !PlainText(value, "_.-")) return false;
            value = '"' + value + '"';
        } else {
            const size_t end = body.find_first_of(" ,}", at);
            if (end == std::string_view::npos) return false;
            value = std::string(body.substr(at, end - at));
            at = end;
            const std::string_view digits = std::string_view(value).substr(!value.empty() && value[0] == '-' ? 1 : 0);
            const bool number = !digits.empty() && digits.size() <= 18 && PlainText(digits, "") &&
                                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                                (digits[0] != '0' || (digits.size() == 1 && value[0] != '-'));
            if (!number && value != "true" && value != "false") return false;
        }
        params[name] = value;
        blanks();
        if (at >= body.size()) return false;
        const char next = body[at++];
        if (next == '}') return at == body.size();
        if (next != ',') return false;
    }
}

}  // namespace detail

// The request line of a request as sent (verb, target, version) and where the line and the
// head end; none for a request without a whole head or a line of three parts.
struct RequestLine {
    std::string_view verb, target, version;
    size_t lineEnd = 0, headEnd = 0;
};
inline std::optional<RequestLine> ReadRequestLine(std::string_view request) {
    RequestLine r;
    r.lineEnd = request.find("\r\n");
    r.headEnd = request.find("\r\n\r\n");
    if (r.lineEnd == std::string_view::npos || r.headEnd == std::string_view::npos) return std::nullopt;
    const std::string_view line = request.substr(0, r.lineEnd);
    const size_t space = line.find(' '), last = line.rfind(' ');
    if (space == std::string_view::npos || last == space) return std::nullopt;
    r.verb = line.substr(0, space);
    r.target = line.substr(space + 1, last - space - 1);
    r.version = line.substr(last + 1);
    return r;
}

inline std::optional<EchoParams> EchoParameters(std::string_view request) {
    static constexpr std::string_view kEcho = "/rechnovaServer450/IRechnova/Echo";
    const std::optional<RequestLine> read = ReadRequestLine(request);
    if (!read) return std::nullopt;
    const auto [verb, target, version, lineEnd, headEnd] = *read;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
    std::string_view type, length;
    size_t types = 0, lengths = 0;
    for (size_t at = lineEnd + 2; at < headEnd + 2;) {
        const size_t next = request.find("\r\n", at);
        const std::string_view field = request.substr(at, next - at);
        at = next + 2;
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = field.substr(0, colon), value = detail::TrimBlanks(field.substr(colon + 1));
        if (detail::SameLetters(name, "Transfer-Encoding")) return std::nullopt;
        if (detail::SameLetters(name, "Content-Type")) ++types, type = value;
        if (detail::SameLetters(name, "Content-Length")) ++lengths, length = value;
    }
    if (types > 1 || lengths > 1) return std::nullopt;
    const std::string_view body = request.substr(headEnd + 4);
    EchoParams params;
    if (verb == "GET") {
        if (!body.empty() || (lengths == 1 && length != "0")) return std::nullopt;
        if (target.substr(0, kEcho.size()) != kEcho) return std::nullopt;
        std::string_view query = target.substr(kEcho.size());
        if (!query.empty() && query[0] != '?') return std::nullopt;
        if (!query.empty()) query.remove_prefix(1);
        if (!detail::PlainText(query, "_.-=&")) return std::nullopt;
        for (size_t at = 0; at <= query.size();) {
            size_t end = query.find('&', at);
            if (end == std::string_view::npos) end = query.size();
            const std::string_view part = query.substr(at, end - at);
            const size_t equals = part.find('=');
            if (equals != std::string_view::npos)
                params[std::string(part.substr(0, equals))] = '"' + std::string(part.substr(equals + 1)) + '"';
            at = end + 1;
        }
        return params;
    }
    if (verb != "POST" && verb != "PUT") return std::nullopt;
    if (target != kEcho || types != 1 || type != "application/json" || lengths != 1) return std::nullopt;
    if (!detail::FlatObject(body, params)) return std::nullopt;
    return params;
}

}  // namespace rechnova::fuzz
