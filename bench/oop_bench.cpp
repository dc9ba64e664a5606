// Calls through the out-of-process server against their floor and against
// the same calls in process:
// - the floor: a bare 64-byte request and reply between two processes over a
//   Unix socket pair (blocking write and read, nothing else);
// - simple calls (an address setter) through the server, in rounds that
//   alternate with rounds of the floor, so that both see the same load; each
//   pair of rounds gives a ratio (server / floor), printed per round with the
//   median;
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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// The floor: a second process answers each 64-byte request with a 64-byte
// reply over a Unix socket pair; the time of `calls` round trips, or -1.
double BareRoundTrips(int calls) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t echo = ::fork();
    if (echo < 0) return -1;
    if (echo == 0) {
        ::close(pair[0]);
        char message[64];
        while (ReadAll(pair[1], message, sizeof message) && WriteAll(pair[1], message, sizeof message)) {
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    char message[64] = {};
    const auto start = Clock::now();
    bool ok = true;
    for (int i = 0; i < calls && ok; ++i)
        ok = WriteAll(pair[0], message, sizeof message) && ReadAll(pair[0], message, sizeof message);
    const double took = Seconds(Clock::now() - start);
    ::close(pair[0]);
    ::waitpid(echo, nullptr, 0);
    return ok ? took : -1;
}

// `calls` address setters on a new address of the manager's request.
double SimpleCalls(::IRechnova* manager, int calls) {
    ComPtr<::IGeneralInvoiceRequest> request;
    manager->get_GeneralInvoiceRequest(request.put());
    ComPtr<::IAddress> address;
    request->get_CreateAddress(address.put());
    Arg mail(L"praxis@example.ch"), url(L"https://example.ch");
    VARIANT_BOOL status = VARIANT_FALSE;
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) address->SetOnline(mail, url, &status);
    return Seconds(Clock::now() - start);
}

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
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int invoices = argc > 2 ? std::atoi(argv[2]) : 20;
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
    std::vector<double> floors, remotes, ratios;
    SimpleCalls(AsCore(server.get()), calls / 10 + 1);  // the server's threads and caches warmed
    for (int round = 0; round < rounds; ++round) {
        const double floor = BareRoundTrips(calls);
        const double remote = SimpleCalls(AsCore(server.get()), calls);
        if (floor <= 0) {
            std::fprintf(stderr, "the floor could not be measured\n");
            return 1;
        }
        floors.push_back(floor);
        remotes.push_back(remote);
        ratios.push_back(remote / floor);
        std::printf("round %d: floor %.2f us, through the server %.2f us per call, ratio %.2f\n", round + 1,
                    floor / calls * 1e6, remote / calls * 1e6, remote / floor);
    }
    const double localCalls = SimpleCalls(inProcess.get(), calls);
    const double localInvoice = Invoices(inProcess.get(), invoices);
    const double remoteInvoice = Invoices(AsCore(server.get()), invoices);
    std::printf("%d simple calls x %d rounds (medians): floor %.2f us, through the server %.2f us per call, "
                "ratio to the floor %.2f (minimum %.2f); in process %.3f us, server / in process %.1f\n",
                calls, rounds, Median(floors) / calls * 1e6, Median(remotes) / calls * 1e6, Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), localCalls / calls * 1e6,
                Median(remotes) / localCalls);
    std::printf("complete invoice (median of %d): in process %.4f s, through the server %.4f s, ratio %.2f\n",
                invoices, localInvoice, remoteInvoice, remoteInvoice / localInvoice);
    server.reset();
    inProcess.reset();
    rechnova::rpc::DisconnectAll();
    return 0;
}
