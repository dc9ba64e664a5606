// What the targets of the REST server share: the method dispatch with an echo
// method, and a connection to a server of the process over loopback.
#pragma once

#include "httpreplies.h"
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

}  // namespace rechnova::fuzz
