// Memory of large JSON requests: 16 clients, each with its own manager, send at
// once a valid 4 MiB JSON body (PutModus with the body filled up), in two forms:
// one long text member, and many small members. Prints the server process's
// resident memory before, its peak during the requests (the peak counter is
// reset before each round) and what stays resident after the managers are
// released and the sweep has run, in MB; the peak also per MiB of body sent.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target rest_memory_bench
//   build-rel/bin/rest_memory_bench [clients] [MiB]
#include "restbenchserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One request over its own loopback connection; the reply's status line and body.
std::string Exchange(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

std::string Request(const char* verb, const std::string& path, const std::string& body) {
    return std::string(verb) + " /rechnovaServer450" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           (body.empty() ? std::string() : "Content-Type: application/json\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Handle(const std::string& reply, const std::string& key) {
    const size_t at = reply.find("\"" + key + "\":");
    return at == std::string::npos ? std::string() : std::to_string(std::atol(reply.c_str() + at + key.size() + 3));
}

// A valid JSON body of about `bytes` for PutModus on the manager.
std::string Body(const std::string& manager, size_t bytes, bool manyMembers) {
    std::string body = "{\"pIRechnova\":" + manager + ",\"eModusType\":1";
    if (manyMembers) {
        char member[32];
        for (long i = 0; body.size() + 24 < bytes; ++i) {
            std::snprintf(member, sizeof member, ",\"k%010ld\":%ld", i, i % 1000);
            body += member;
        }
    } else {
        body += ",\"bstrFill\":\"" + std::string(bytes - body.size() - 16, 'x') + "\"";
    }
    return body + "}";
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 16;
    const size_t mib = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 4;
    rechnova::bench::RestBenchServer server;
    // Large enough for the bodies of the run.
    if (!server.Start()) return 1;
    rechnova::test::WriteFileText(server.ini, "[Settings]\r\nMaxJsonBytes=" + std::to_string((mib + 1) << 20) +
                                                  "\r\n[PARAMS]\r\nTMPDIR_CSIDL=" + server.folders.WorkDir() + "\r\n");
    server.handler.reset();
    server.handler = std::make_unique<rechnova::rest::CEndpointHandler>(web::uri(server.base), server.ini,
                                                                        std::make_unique<rechnova::rest::CMethodDispatch>());
    server.handler->open().wait();
    const int port = std::atoi(server.base.c_str() + server.base.rfind(':') + 1);

    std::printf("%d clients, a %zu MiB JSON body each (MB: resident before, peak, after release; peak per MiB sent)\n",
                clients, mib);
    for (const bool many : {false, true}) {
        std::vector<std::string> managers, bodies;
        for (int i = 0; i < clients; ++i) {
            managers.push_back(Handle(Exchange(port, Request("GET", "/IRechnova/GetCreateRechnova", "")), "pIRechnova"));
            bodies.push_back(Request("PUT", "/IRechnova/PutModus", Body(managers.back(), mib << 20, many)));
        }
        const long before = rechnova::bench::StatusKb("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak counter starts from here
        std::vector<std::thread> threads;
        std::vector<std::string> replies(static_cast<size_t>(clients));
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] { replies[size_t(i)] = Exchange(port, bodies[size_t(i)]); });
        for (std::thread& t : threads) t.join();
        const long peak = rechnova::bench::StatusKb("VmHWM:");
        int ok = 0;
        for (const std::string& reply : replies) ok += reply.rfind("HTTP/1.1 200", 0) == 0;
        bodies.clear();
        bodies.shrink_to_fit();
        for (const std::string& m : managers)
            Exchange(port, Request("PUT", "/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + m + "}"));
        server.handler->RunSanityChecks(false);
        // The server gives freed memory back shortly after the requests' connections end.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long after = rechnova::bench::StatusKb("VmRSS:");
        // The bodies the clients hold are part of the process: 'before' counts them.
        std::printf("%-22s %d/%d answered 200: %6.1f %7.1f %6.1f   %.1f MB per MiB\n",
                    many ? "many small members" : "one long text", ok, clients, before / 1024.0, peak / 1024.0,
                    after / 1024.0, (peak - before) / 1024.0 / double(clients * mib));
    }
    server.handler->close().wait();
    server.handler->Shutdown();
    return 0;
}
