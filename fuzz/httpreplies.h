// The judge of what the REST server sent on one connection (fuzz_http, fuzz_endpoint):
// whole HTTP/1.1 replies framed as the server frames them. Needs nothing of the server,
// so that its own test (fuzz/tests/httpreplies_test.cpp) builds in the test tree.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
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

// One reply the server sent: its status and its body.
struct HttpReply {
    int status = 0;
    std::string_view body;
};

// Checks that `received` is a run of whole HTTP/1.1 replies, each with a status line
// "HTTP/1.1 <status of the server's> ...", exactly one Content-Length of digits that
// frames its body (none at all for a 204), no transfer coding, and at most one
// "100 Continue" directly before it; the replies, without the interim ones. What is not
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
        replies.push_back({status, rest.substr(end + 4, body)});
        at += end + 4 + body;
    }
    if (interim) FailExchange("an interim reply without its reply", sent, received);
    return replies;
}

}  // namespace rechnova::fuzz
