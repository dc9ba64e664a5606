// Calls through the out-of-process server against their floor and against
// the same calls in process:
// - the floor: a bare request and reply of the simple call's sizes (197 and
//   23 bytes with their headers) between two processes over a Unix socket
//   pair (blocking write and read, nothing else);
// - simple calls (an address setter) through the server, in rounds that
//   alternate with rounds of the floor, so that both see the same load; each
//   pair of rounds gives a ratio (server / floor), printed per round with the
//   median; beside the time, the CPU time per call of both processes (the
//   client and the server, the client and the echoing process);
// - the same simple calls in process, and complete invoices (every block,
//   Finalize, GetXML) in process and through the server.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target oop_bench
//   build-rel/bin/oop_bench [calls per round] [invoices] [rounds]
#include <rechnova/OOPProxyRechnova450.h>
#include <rechnova/Rechnova450.h>
#include <rechnova/rpc.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/shell.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using rechnova::ComPtr;
using rechnova::test::Arg;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The server's interfaces have the core's layout; one timing code serves both.
template <class Manager>
::IRechnova* AsCore(Manager* manager) {
    return reinterpret_cast<::IRechnova*>(manager);
}

// Reads or writes all of `size` bytes; false at the end of the socket.
template <class Io>
bool Whole(Io io, int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = io(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}
bool ReadAll(int fd, char* data, size_t size) {
    return Whole([](int f, char* d, size_t n) { return ::read(f, d, n); }, fd, data, size);
}
bool WriteAll(int fd, char* data, size_t size) {
    return Whole([](int f, char* d, size_t n) { return ::write(f, d, n); }, fd, data, size);
}

// The sizes of the simple call's frames: a 16-byte header each; the request
// carries object id, IID, slot, two texts (17 and 18 characters of 4 bytes)
// and the status's place, the reply the result, no error information and the status.
constexpr size_t kRequestSize = 16 + 8 + 16 + 4 + (1 + 4 + 17 * 4) + (1 + 4 + 18 * 4) + 3;
constexpr size_t kReplySize = 16 + 4 + 1 + 2;

// CPU time (s) of a process, all its threads: the sum of their run times.
double ProcessCpu(pid_t pid) {
    double sum = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (stat >> ns) sum += double(ns) * 1e-9;
    }
    return sum;
}

struct Round {
    double seconds = -1;  // wall time of the calls
    double cpu = 0;       // CPU time of both processes
    double ownCpu = 0;    // of them, the calling process's (the client's)
};

// The load average of the last minute, printed beside each round.
double Load() {
    double load[1] = {-1};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The floor: a second process answers each request with a reply of the
// simple call's sizes over a Unix socket pair; `calls` round trips.
Round BareRoundTrips(int calls) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    const pid_t echo = ::fork();
    if (echo < 0) return {};
    if (echo == 0) {
        ::close(pair[0]);
        char request[kRequestSize], reply[kReplySize] = {};
        while (ReadAll(pair[1], request, sizeof request) && WriteAll(pair[1], reply, sizeof reply)) {
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    char request[kRequestSize] = {}, reply[kReplySize];
    const double echoBefore = ProcessCpu(echo), selfBefore = ProcessCpu(::getpid());
    const auto start = Clock::now();
    bool ok = true;
    for (int i = 0; i < calls && ok; ++i)
        ok = WriteAll(pair[0], request, sizeof request) && ReadAll(pair[0], reply, sizeof reply);
    Round round;
    round.seconds = Seconds(Clock::now() - start);
    round.ownCpu = ProcessCpu(::getpid()) - selfBefore;
    round.cpu = ProcessCpu(echo) - echoBefore + round.ownCpu;
    ::close(pair[0]);
    ::waitpid(echo, nullptr, 0);
    if (!ok) round.seconds = -1;
    return round;
}

// `calls` address setters on a new address of the manager's request; the CPU
// time of the client and of the server `server` (0: none) meanwhile.
Round SimpleCalls(::IRechnova* manager, int calls, pid_t server = 0) {
    ComPtr<::IGeneralInvoiceRequest> request;
    manager->get_GeneralInvoiceRequest(request.put());
    ComPtr<::IAddress> address;
    request->get_CreateAddress(address.put());
    Arg mail(L"praxis@example.ch"), url(L"https://example.ch");
    VARIANT_BOOL status = VARIANT_FALSE;
    const double serverBefore = server ? ProcessCpu(server) : 0, selfBefore = ProcessCpu(::getpid());
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) address->SetOnline(mail, url, &status);
    Round round;
    round.seconds = Seconds(Clock::now() - start);
    round.ownCpu = ProcessCpu(::getpid()) - selfBefore;
    round.cpu = (server ? ProcessCpu(server) - serverBefore : 0) + round.ownCpu;
    return round;
}

double Median(std::vector<double> values);

// The median time of `count` complete invoices.
double Invoices(::IRechnova* manager, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        ComPtr<::IGeneralInvoiceRequest> request;
        manager->get_GeneralInvoiceRequest(request.put());
        if (!rechnova::test::BuildInvoice(*request, rechnova::test::Basic()).empty()) return -1;
        double round = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        request->Finalize(&round, &status);
        rechnova::test::Bstr file, schema;
        LONG error = 0, stamp = 0;
        ComPtr<::IGeneralInvoiceResult> result;
        manager->GetXML(0, file.put(), &error, &stamp, schema.put(), result.put(), &status);
        times.push_back(Seconds(Clock::now() - start));
    }
    return Median(std::move(times));
}

// The median; no number of no values.
double Median(std::vector<double> values) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int invoices = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    rechnova::test::TempEnvironment environment("rechnova-oop-bench");
    using rechnova::test::Shell;
    using rechnova::test::ShellQuote;
    if (Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(RECHNOVA_LIB_DIR "/libRechnova450.so")).status ||
        Shell(ShellQuote(RECHNOVA_BIN_DIR "/oopProxyRechnova450") + " /RegServer").status) {
        std::fprintf(stderr, "registration failed\n");
        return 1;
    }
    CoInitialize(nullptr);
    ComPtr<::IRechnova> inProcess;
    ComPtr<oopproxy::IRechnova> server;
    if (FAILED(CoCreateInstance(CLSID_Rechnova, nullptr, CLSCTX_INPROC_SERVER, IID_IRechnova, inProcess.put_void())) ||
        FAILED(CoCreateInstance(oopproxy::CLSID_Rechnova, nullptr, CLSCTX_LOCAL_SERVER, oopproxy::IID_IRechnova,
                                server.put_void()))) {
        std::fprintf(stderr, "cannot create the managers\n");
        return 1;
    }
    // Rounds of the floor and of the server's calls, one after the other.
    const pid_t serverPid = rechnova::rpc::ServerProcessId(oopproxy::CLSID_Rechnova);
    std::vector<double> floors, remotes, ratios, floorCpu, remoteCpu, clientCpu;
    SimpleCalls(AsCore(server.get()), calls / 10 + 1);  // the server's threads and caches warmed
    for (int round = 0; round < rounds; ++round) {
        const double load = Load();
        const Round floor = BareRoundTrips(calls);
        const Round remote = SimpleCalls(AsCore(server.get()), calls, serverPid);
        if (floor.seconds <= 0) {
            std::fprintf(stderr, "the floor could not be measured\n");
            return 1;
        }
        floors.push_back(floor.seconds);
        remotes.push_back(remote.seconds);
        ratios.push_back(remote.seconds / floor.seconds);
        floorCpu.push_back(floor.cpu);
        remoteCpu.push_back(remote.cpu);
        clientCpu.push_back(remote.ownCpu);
        std::printf("round %d (load %.2f): floor %.2f us (CPU %.2f us), through the server %.2f us (CPU %.2f us: "
                    "client %.2f, server %.2f) per call, ratio %.2f\n",
                    round + 1, load, floor.seconds / calls * 1e6, floor.cpu / calls * 1e6,
                    remote.seconds / calls * 1e6, remote.cpu / calls * 1e6, remote.ownCpu / calls * 1e6,
                    (remote.cpu - remote.ownCpu) / calls * 1e6, remote.seconds / floor.seconds);
    }
    const double localCalls = SimpleCalls(inProcess.get(), calls).seconds;
    const double localInvoice = Invoices(inProcess.get(), invoices);
    const double remoteInvoice = Invoices(AsCore(server.get()), invoices);
    std::printf("%d simple calls x %d rounds (medians, load %.2f at the end): floor %.2f us (CPU %.2f us), through "
                "the server %.2f us (CPU %.2f us, of it the client %.2f us) per call, ratio to the floor %.2f "
                "(minimum %.2f); in process %.3f us, server / in process %.1f\n",
                calls, rounds, Load(), Median(floors) / calls * 1e6, Median(floorCpu) / calls * 1e6,
                Median(remotes) / calls * 1e6, Median(remoteCpu) / calls * 1e6, Median(clientCpu) / calls * 1e6,
                Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), localCalls / calls * 1e6,
                Median(remotes) / localCalls);
    if (invoices > 0)
        std::printf("complete invoice (median of %d): in process %.4f s, through the server %.4f s, ratio %.2f\n",
                    invoices, localInvoice, remoteInvoice, remoteInvoice / localInvoice);
    server.reset();
    inProcess.reset();
    rechnova::rpc::DisconnectAll();
    return 0;
}
