// What the targets of the REST server share: the method dispatch with an echo
// method, and a connection to a server of the process over loopback.
#pragma once

#include "httpreplies.h"
#include "methoddispatch.h"
#include "resterrors.h"

#include <cpprest/json.h>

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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rechnova::fuzz {

// The method dispatch of the server; the method "Echo" answers the parameters it is
// given. New managers are answered that way too (making one is slow), unless the target
// makes them (`Managers::kMade`: it serves the core's manager class, ServeManagerClass).
class FuzzDispatch : public rest::CMethodDispatch {
public:
    using Host = rest::CDispatchHost;
    using Request = rest::RestRequest;
    enum class Managers { kEchoed, kMade };
    explicit FuzzDispatch(Managers managers = Managers::kEchoed) : m_managers(managers) {}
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
    bool Echoed(const std::string& method) const {
        return method == "Echo" ||
               (m_managers == Managers::kEchoed && method.find("CreateRechnova") != std::string::npos);
    }
    static int Echo(web::json::value& params, const Request& request) {
        rest::SendReply(request, web::http::status_codes::OK, params);
        return 200;
    }

    Managers m_managers;
};

// The handles that a reply's members "pI..." hand out, each once, in their order (at most
// 64): the reply read as JSON, as a client reads it; handles are numbers of up to 53 bits.
inline void CollectHandles(const web::json::value& reply, std::vector<long>& handles) {
    if (!reply.is_object()) return;
    for (const auto& member : reply.as_object()) {
        if (member.first.rfind("pI", 0) != 0 || !member.second.is_integer() || handles.size() >= 64) continue;
        const long handle = static_cast<long>(member.second.as_number().to_int64());
        if (std::find(handles.begin(), handles.end(), handle) == handles.end()) handles.push_back(handle);
    }
}

// A reply's body as JSON; null when it is none.
inline web::json::value ReadJson(std::string_view body) {
    try {
        return web::json::value::parse(std::string(body));
    } catch (...) {
        return web::json::value::null();
    }
}

// Whether a reply's body is exactly the Echo of `params` (EchoParameters): a JSON object of
// those members, each with that JSON text, and no other.
inline bool EchoesParams(std::string_view body, const EchoParams& params) {
    const web::json::value json = ReadJson(body);
    if (!json.is_object() || json.as_object().size() != params.size()) return false;
    for (const auto& [name, text] : params)
        if (!json.has_field(name) || json.at(name).serialize() != text) return false;
    return true;
}

// Matches each answered whole request of a connection (`sent`, answered in order by
// `replies`) that is an Echo with parameters the judge can tell to its reply: a 200 must
// carry exactly its own parameters (another request's reply would not). With `scripted`
// (the seeds, whose Echo requests name the live manager) each such request must be
// answered 200 with them. What is not ends the run; the number of Echo requests judged.
inline size_t CheckEchoes(std::string_view sent, std::string_view received, const std::vector<HttpReply>& replies,
                          bool scripted) {
    const SentRequests requests = RequestsIn(sent);
    size_t judged = 0;
    for (size_t i = 0; i < requests.requests.size(); ++i) {
        const std::optional<EchoParams> params = EchoParameters(requests.requests[i]);
        if (!params) continue;
        ++judged;
        if (i >= replies.size()) {
            if (scripted) FailExchange("a seed's Echo request was not answered", sent, received);
            continue;
        }
        if (replies[i].status == 200 && !EchoesParams(replies[i].body, *params))
            FailExchange(("the reply to request " + std::to_string(i + 1) + ", an Echo, is not the echo of its parameters").c_str(),
                         requests.requests[i], replies[i].body);
        if (scripted && replies[i].status != 200)
            FailExchange(("a seed's Echo request (request " + std::to_string(i + 1) + ") was not answered 200").c_str(),
                         requests.requests[i], replies[i].body);
    }
    return judged;
}

// Whether a reply's JSON says "pbStatus": true.
inline bool StatusTrue(const web::json::value& reply) {
    return reply.is_object() && reply.has_field("pbStatus") && reply.at("pbStatus").is_boolean() &&
           reply.at("pbStatus").as_bool();
}

// With RECHNOVA_FUZZ_SCRIPTED set, each input is a seed's script (an invoice built or
// loaded, then finalized): one in which Finalize never answered 200 with "pbStatus" true
// ends the run, so that a smoke test fails when its scripts no longer reach the objects.
class ScriptedInput {
public:
    void Saw(std::string_view method, int status, bool succeeded) {
        if (method == "Finalize" && status == 200 && succeeded) m_finalized = true;
    }
    ~ScriptedInput() {
        static const bool scripted = std::getenv("RECHNOVA_FUZZ_SCRIPTED") != nullptr;
        if (!scripted || m_finalized) return;
        std::fprintf(stderr, "a scripted seed did not reach Finalize with 200 and pbStatus true\n");
        std::abort();
    }

private:
    bool m_finalized = false;
};

// The loopback addresses that connections come from, in turn (127.0.0.2 to 127.0.0.251):
// the server closes first, and tens of thousands of its closed connections wait out their
// time per address and port; reusing one of those would meet such a connection.
inline uint32_t NextLoopbackSource() {
    static uint32_t connections = 0;
    return INADDR_LOOPBACK + 1 + (connections++ % 250);
}
// An address of those as the server names a client ("127.0.0.5").
inline std::string LoopbackText(uint32_t address) {
    in_addr in{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &in, text, sizeof text) ? text : "";
}

// A connection to `port` on loopback from `from`; a connection that fails ends the run.
inline int ConnectLoopback(int port, uint32_t from = NextLoopbackSource()) {
    const int fd = rechnova::test::ConnectToLoopback(port, from);
    if (fd < 0) std::abort();
    return fd;
}

}  // namespace rechnova::fuzz
