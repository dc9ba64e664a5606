// The REST endpoint handler with any request: method, address, content type,
// body and its framing come from the input and go over loopback as one HTTP
// request. Every request gets exactly one reply (the connection ends with it),
// within its time; the handler, its body limits and the module log take any
// bytes. The dispatch behind it answers the parameters it is given.
#include "fuzzenv.h"

#include "endpointhandler.h"
#include "modulelogfile.h"
#include "resterrors.h"

#include <rechnova/test/freeport.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

using rechnova::rest::CDispatchHost;
using web::json::value;

class EchoDispatch : public rechnova::rest::CRestDispatch {
public:
    int dispatch_get(CDispatchHost&, std::string&, std::string&, long, value& params,
                     const web::http::http_request& request) override {
        return Echo(params, request);
    }
    int dispatch_post(CDispatchHost&, std::string&, std::string&, long, value& params,
                      const web::http::http_request& request) override {
        return Echo(params, request);
    }
    int dispatch_put(CDispatchHost&, std::string&, std::string&, long, value& params,
                     const web::http::http_request& request) override {
        return Echo(params, request);
    }

private:
    static int Echo(value& params, const web::http::http_request& request) {
        rechnova::rest::SendReply(request, web::http::status_codes::OK, params);
        return 200;
    }
};

struct Server {
    Server() {
        const std::string ini = folders.root() + "/RechnovaServer450.ini";
        rechnova::fuzz::WriteFile(ini, "[Settings]\r\nMaxJsonBytes=4096\r\nMaxUploadBytes=4096\r\n[PARAMS]\r\nTMPDIR_CSIDL=" +
                                           folders.Work() + "\r\n");
        rechnova::rest::ModuleLog().Open(1, folders.root() + "/RechnovaServer450.log.txt");
        port = rechnova::test::FreePort();
        handler = std::make_unique<rechnova::rest::CEndpointHandler>(
            web::uri("http://127.0.0.1:" + std::to_string(port) + "/rechnovaServer450"), ini,
            std::make_unique<EchoDispatch>());
        handler->open().wait();
    }
    rechnova::fuzz::FuzzFolders folders;
    int port = 0;
    std::unique_ptr<rechnova::rest::CEndpointHandler> handler;
};

Server& TheServer() {
    static Server* server = new Server();  // serves until the process ends
    return *server;
}

// Bytes that cannot stand in a request line are sent percent-encoded; '%'
// itself stays, so broken escapes reach the handler.
std::string Target(const std::string& raw) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "/rechnovaServer450/";
    for (unsigned char c : raw) {
        if (c <= 0x20 || c >= 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A header value of printable ASCII: the library's reading of the header
// block stops at other bytes, before the handler is reached.
std::string HeaderValue(std::string text) {
    for (char& c : text)
        if (c < 0x20 || c > 0x7e) c = '?';
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server& server = TheServer();
    FuzzedDataProvider input(data, size);
    static const char* const kMethods[] = {"GET", "POST", "PUT"};
    const char* method = kMethods[input.ConsumeIntegralInRange<int>(0, 2)];
    const bool chunked = input.ConsumeBool();
    static const char* const kTypes[] = {"application/json", "application/octet-stream", "multipart/form-data",
                                         "application/json; charset=utf-16", ""};
    std::string type = input.ConsumeBool() ? kTypes[input.ConsumeIntegralInRange<int>(0, 4)]
                                           : HeaderValue(input.ConsumeRandomLengthString(64));
    const std::string target = Target(input.ConsumeRandomLengthString(256));
    const std::string body = input.ConsumeRemainingBytesAsString();

    std::string request = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!type.empty()) request += "Content-Type: " + type + "\r\n";
    if (chunked) {
        request += "Transfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += 1000) {
            const std::string piece = body.substr(at, 1000);
            char head[32];
            std::snprintf(head, sizeof head, "%zx\r\n", piece.size());
            request += head + piece + "\r\n";
        }
        request += "0\r\n\r\n";
    } else {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each connection from another loopback address: the server closes first,
    // and tens of thousands of its closed connections wait out their time per
    // address and port; reusing one of those would meet such a connection.
    static uint32_t connections = 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (connections++ % 250));
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);  // a refused body may end the connection early
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    const bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(fd);
    // One reply, and the connection ended with it (no second request was sent).
    if (timedOut) {
        std::fprintf(stderr, "no end of the reply within 20 s\n");
        std::abort();
    }
    if (reply.rfind("HTTP/1.1 ", 0) != 0 && !(n < 0 && errno == ECONNRESET)) {
        std::fprintf(stderr, "no reply: [%s] to the request:\n", reply.c_str());
        std::fwrite(request.data(), 1, std::min<size_t>(request.size(), 2000), stderr);
        std::fputc('\n', stderr);
        std::abort();
    }
    return 0;
}
