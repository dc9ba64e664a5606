// What the targets of the REST server share: the method dispatch with an echo
// method, and a connection to a server of the process over loopback.
#pragma once

#include "methoddispatch.h"
#include "resterrors.h"

#include <rechnova/test/freeport.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace rechnova::fuzz {

// The method dispatch of the server; the method "Echo" answers the parameters it is
// given, and new managers are answered that way too (making one is slow).
class FuzzDispatch : public rest::CMethodDispatch {
public:
    using Host = rest::CDispatchHost;
    using Request = rest::RestRequest;
    int dispatch_get(Host& host, std::string& iface, std::string& method, long handle, web::json::value& params,
                     const Request& request) override {
        if (Echoed(method)) return Echo(params, request);
        return CMethodDispatch::dispatch_get(host, iface, method, handle, params, request);
    }
    int dispatch_post(Host& host, std::string& iface, std::string& method, long handle, web::json::value& params,
                      const Request& request) override {
        if (Echoed(method)) return Echo(params, request);
        return CMethodDispatch::dispatch_post(host, iface, method, handle, params, request);
    }
    int dispatch_put(Host& host, std::string& iface, std::string& method, long handle, web::json::value& params,
                     const Request& request) override {
        if (Echoed(method)) return Echo(params, request);
        return CMethodDispatch::dispatch_put(host, iface, method, handle, params, request);
    }

private:
    static bool Echoed(const std::string& method) {
        return method == "Echo" || method.find("CreateRechnova") != std::string::npos;
    }
    static int Echo(web::json::value& params, const Request& request) {
        rest::SendReply(request, web::http::status_codes::OK, params);
        return 200;
    }
};

// A connection to `port` on loopback; a connection that fails ends the run.
inline int ConnectLoopback(int port) {
    // Each connection from another loopback address: the server closes first,
    // and tens of thousands of its closed connections wait out their time per
    // address and port; reusing one of those would meet such a connection.
    static uint32_t connections = 0;
    const int fd = rechnova::test::ConnectToLoopback(port, INADDR_LOOPBACK + 1 + (connections++ % 250));
    if (fd < 0) std::abort();
    return fd;
}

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

// Checks that `received` is a run of whole HTTP/1.1 replies (a "100 Continue" before one
// besides), each with a status of the server's and a Content-Length that frames its body
// (none for a 204); the replies, without the interim ones. What is not ends the run.
inline std::vector<HttpReply> CheckReplies(std::string_view sent, std::string_view received) {
    static const int kStatuses[] = {100, 200, 204, 400, 401, 403, 404, 405, 407, 408, 411, 413, 414,
                                    415, 417, 431, 500, 501, 503, 505};
    std::vector<HttpReply> replies;
    for (size_t at = 0; at < received.size();) {
        const std::string_view rest = received.substr(at);
        if (rest.substr(0, 9) != "HTTP/1.1 " || rest.size() < 13) FailExchange("bytes that begin no HTTP/1.1 reply", sent, rest);
        const int status = std::atoi(std::string(rest.substr(9, 3)).c_str());
        if (std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses))
            FailExchange("a status the server does not answer", sent, rest);
        const size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) FailExchange("a reply cut within its header", sent, rest);
        if (status == 100) {
            // The interim answer to "Expect: 100-continue": a head alone, before the reply.
            if (rest.substr(0, end + 4) != "HTTP/1.1 100 Continue\r\n\r\n") FailExchange("an odd interim reply", sent, rest);
            at += end + 4;
            continue;
        }
        std::string header(rest.substr(0, end + 2));
        for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t length = header.find("\r\ncontent-length:");
        if (header.find("\r\ntransfer-encoding:") != std::string::npos)
            FailExchange("a reply with a transfer coding", sent, rest);
        size_t body = 0;
        if (length != std::string::npos) body = std::strtoul(header.c_str() + length + 17, nullptr, 10);
        else if (status != 204) FailExchange("a reply without Content-Length", sent, rest);
        if (status == 204 && body != 0) FailExchange("a 204 reply with a body", sent, rest);
        if (rest.size() < end + 4 + body) FailExchange("a reply cut within its body", sent, rest);
        replies.push_back({status, rest.substr(end + 4, body)});
        at += end + 4 + body;
    }
    return replies;
}

}  // namespace rechnova::fuzz
