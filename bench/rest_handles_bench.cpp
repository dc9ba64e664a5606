// The server's memory over a long run of objects made and released: clients,
// each with its own manager and request, make an address (GetCreateAddress) and
// release it (PutDestructAddress), as a client does for the parties of every
// invoice, until the objects asked for are made. Prints the resident memory of
// the bench process (the server's endpoint and core run in it, beside the
// clients) after the first tenth (the structures warm) and at every
// further tenth, in MB, and the growth from the first tenth to the end per
// million objects (goal: near 0, what it keeps is bounded by what is alive).
// Figures: bench/README.md ("Handles over many objects").
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target rest_handles_bench
//   build-rel/bin/rest_handles_bench [objects, 1000000] [clients, 8]
#include "modulelogfile.h"
#include "restbenchserver.h"

#include <cpprest/http_client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using web::http::methods;
using web::http::status_codes;

int64_t HandleOf(web::http::client::http_client& client, const std::string& path, const char* key) {
    web::http::http_response reply = client.request(methods::GET, path).get();
    if (reply.status_code() != status_codes::OK) return 0;
    return reply.extract_json().get().at(key).as_number().to_int64();
}

}  // namespace

int main(int argc, char** argv) {
    const long objects = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
    rechnova::bench::RestBenchServer bench;
    // At level 0 the log keeps the releases' lines only (archived as it grows).
    rechnova::rest::ModuleLog().Open(0, bench.folders.DataDir() + "/RechnovaServer450.log.txt");
    if (!bench.Start()) return 1;
    std::atomic<long> made{0};
    std::atomic<long> errors{0};
    std::vector<double> tenths;
    std::atomic<int> tenthsSeen{0};
    const long tenth = std::max(1L, objects / 10);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            web::http::client::http_client client(bench.base);
            const int64_t m = HandleOf(client, "/IRechnova/GetCreateRechnova", "pIRechnova");
            const int64_t r =
                HandleOf(client, "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + std::to_string(m), "pIGeneralInvoiceRequest");
            const std::string create = "/IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=" + std::to_string(r);
            while (made.fetch_add(1) < objects) {
                try {
                    const int64_t a = HandleOf(client, create, "pIAddress");
                    web::json::value body;
                    body["pIAddress"] = web::json::value::number(a);
                    if (a == 0 || client.request(methods::PUT, "/IAddress/PutDestructAddress", body)
                                          .get()
                                          .status_code() != status_codes::OK)
                        ++errors;
                } catch (const std::exception&) {
                    ++errors;
                }
            }
        });
    }
    // The resident memory at each tenth of the objects.
    while (tenthsSeen.load() < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long done = std::min(made.load(), objects);
        while (tenthsSeen.load() < 10 && done >= tenth * (tenthsSeen.load() + 1)) {
            tenths.push_back(rechnova::bench::StatusKb("VmRSS:") / 1024.0);
            ++tenthsSeen;
            // Each tenth as it is reached: a run stopped early keeps what it measured.
            std::printf("%ld objects: resident %.1f MB\n", tenth * tenthsSeen.load(), tenths.back());
            std::fflush(stdout);
        }
    }
    for (std::thread& thread : threads) thread.join();
    std::printf("%ld objects made and released by %d clients, %ld errors\nresident MB at each tenth:", objects, clients,
                errors.load());
    for (double mb : tenths) std::printf(" %.1f", mb);
    const double growth = (tenths.back() - tenths.front()) / (objects * 0.9 / 1e6);
    std::printf("\ngrowth after the first tenth: %.2f MB per million objects\n", growth);
    bench.handler->close().wait();
    bench.handler->Shutdown();
    rechnova::rest::ModuleLog().Close();
    return errors.load() == 0 ? 0 : 1;
}
