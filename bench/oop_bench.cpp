// Calls through the out-of-process server against the same calls in process:
// 10,000 simple calls (an address setter) and complete invoices (every block,
// Finalize, GetXML). Prints the times and their ratios (server / in process).
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target oop_bench
//   build-rel/bin/oop_bench [calls] [invoices]
#include <rechnova/OOPProxyRechnova450.h>
#include <rechnova/Rechnova450.h>
#include <rechnova/rpc.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/shell.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int invoices = argc > 2 ? std::atoi(argv[2]) : 20;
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
    const double localCalls = SimpleCalls(inProcess.get(), calls);
    const double remoteCalls = SimpleCalls(AsCore(server.get()), calls);
    const double localInvoice = Invoices(inProcess.get(), invoices);
    const double remoteInvoice = Invoices(AsCore(server.get()), invoices);
    std::printf("%d simple calls:   in process %.4f s, through the server %.4f s, ratio %.1f\n", calls, localCalls,
                remoteCalls, remoteCalls / localCalls);
    std::printf("complete invoice (median of %d): in process %.4f s, through the server %.4f s, ratio %.2f\n",
                invoices, localInvoice, remoteInvoice, remoteInvoice / localInvoice);
    server.reset();
    inProcess.reset();
    rechnova::rpc::DisconnectAll();
    return 0;
}
