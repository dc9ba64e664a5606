// Idle connections: one peer (a child process) opens N connections (default
// 10,000) that send nothing, as fast as it can, while a second peer asks for a small reply every
// 20 ms. Prints the server process's resident memory before and with the idle
// connections open (per connection in KiB), what stays once they closed, and
// the second peer's longest and median wait for its reply during the burst.
// The load average is printed with the figures.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DRECHNOVA_TESTS=OFF &&
//     cmake --build build-rel --target rest_idle_bench
//   build-rel/bin/rest_idle_bench [connections]
#include "restbenchserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;


// One small request of the second peer: the time until its whole reply came.
double AskOnce(int port) {
    const auto start = Clock::now();
    const int fd = rechnova::test::ConnectToLoopback(port, INADDR_LOOPBACK + 1);
    if (fd < 0) return -1;
    static const std::string request =
        "GET /rechnovaServer450/IRechnova/NoSuch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    const int connections = argc > 1 ? std::atoi(argv[1]) : 10000;
    // The server's end of every connection in this process; the peer's in a child.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(connections) + 1024);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(connections) + 256) {
        std::fprintf(stderr, "the descriptor limit %lu is too low for %d connections\n",
                     static_cast<unsigned long>(limit.rlim_cur), connections);
        return 1;
    }
    rechnova::bench::RestBenchServer server;
    if (!server.Start()) return 1;
    // One peer may hold them all.
    rechnova::rest::EndpointOptions options;
    options.connections.maxPerPeer = connections + 16;
    server.handler.reset();
    server.handler = std::make_unique<rechnova::rest::CEndpointHandler>(
        web::uri(server.base), server.ini, std::make_unique<rechnova::rest::CMethodDispatch>(), options);
    server.handler->open().wait();
    const int port = std::atoi(server.base.c_str() + server.base.rfind(':') + 1);
    AskOnce(port);  // the server's first request is behind it
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = rechnova::bench::StatusKb("VmRSS:");

    std::atomic<bool> bursting{true};
    std::vector<double> waits;
    std::thread asker([&] {
        while (bursting.load()) {
            waits.push_back(AskOnce(port));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The idle peer: a child that opens the connections, says so, and closes them when told.
    int opened[2], release[2];
    if (::pipe(opened) != 0 || ::pipe(release) != 0) return 1;
    const auto burstStart = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit own{};
        ::getrlimit(RLIMIT_NOFILE, &own);
        own.rlim_cur = own.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &own);
        std::vector<int> idle;
        for (int i = 0; i < connections; ++i) {
            const int fd = rechnova::test::ConnectToLoopback(port, INADDR_LOOPBACK);
            if (fd >= 0) idle.push_back(fd);
        }
        const int count = static_cast<int>(idle.size());
        [[maybe_unused]] ssize_t n = ::write(opened[1], &count, sizeof count);
        char go = 0;
        n = ::read(release[0], &go, 1);
        for (int fd : idle) ::close(fd);
        ::_exit(0);
    }
    int count = 0;
    [[maybe_unused]] ssize_t n = ::read(opened[0], &count, sizeof count);
    // The server has taken them all (or 15 s passed).
    while (rechnova::rest::CHttpServer::LiveConnections() < count && Clock::now() - burstStart < std::chrono::seconds(15))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double burst = std::chrono::duration<double>(Clock::now() - burstStart).count();
    bursting = false;
    asker.join();
    const long open = rechnova::bench::StatusKb("VmRSS:");
    const int live = rechnova::rest::CHttpServer::LiveConnections();
    n = ::write(release[1], "x", 1);
    ::waitpid(child, nullptr, 0);
    while (rechnova::rest::CHttpServer::LiveConnections() > 0 && Clock::now() - burstStart < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = rechnova::bench::StatusKb("VmRSS:");

    std::sort(waits.begin(), waits.end());
    const double longest = waits.empty() ? 0 : waits.back();
    const double median = waits.empty() ? 0 : waits[waits.size() / 2];
    std::printf("%d idle connections of one peer (%d opened, %d taken by the server in %.2f s), load average %.1f\n",
                connections, count, live, burst, LoadAverage());
    std::printf("resident MB: before %.1f, with them open %.1f (%.1f KiB per connection), after they closed %.1f\n",
                before / 1024.0, open / 1024.0, live > 0 ? double(open - before) / live : 0.0, after / 1024.0);
    std::printf("a second peer's reply during the burst: %zu asked, median %.3f s, longest %.3f s\n", waits.size(),
                median, longest);
    server.handler->close().wait();
    server.handler->Shutdown();
    return 0;
}
