// REST manager creation against the number of earlier managers' working
// folders: GetCreateRechnova and PutDestructRechnova, as a client does for
// every invoice, with the core's working folders in a folder that holds no
// earlier manager folder and in one that holds 30,000 (kept: younger than
// their time to live). The rounds alternate between the two; the ratio
// (rate with none / rate with 30,000) is printed per round with the median
// (goal: near 1). The first round with the full folder carries the one sweep
// of that folder that the process makes in its interval.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target rest_managers_bench
//   build-rel/bin/rest_managers_bench [earlier folders] [managers per round] [rounds]
//
// With "keep": GetCreateRechnova without PutDestructRechnova from one client, as a
// client that never releases does, against the server's cap of managers per
// client (MaxManagersPerClient; MaxManagers as large); prints the managers made
// and refused and the process's resident memory before, at its peak and after.
//   build-rel/bin/rest_managers_bench keep [requests] [cap per client]
#include "endpointhandler.h"
#include "methoddispatch.h"
#include "modulelogfile.h"
#include "restbenchserver.h"

#include <rechnova/test/environment.h>

#include <cpprest/http_client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using web::http::methods;
using web::http::status_codes;
using Clock = std::chrono::steady_clock;

// Managers created and destroyed per second; failures counted.
double CreateAndDestroy(web::http::client::http_client& client, int managers, long& errors) {
    const auto start = Clock::now();
    for (int i = 0; i < managers; ++i) {
        try {
            web::http::http_response reply = client.request(methods::GET, "/IRechnova/GetCreateRechnova").get();
            if (reply.status_code() != status_codes::OK) {
                ++errors;
                continue;
            }
            const long handle = reply.extract_json().get().at("pIRechnova").as_number().to_int64();
            web::json::value body;
            body["pIRechnova"] = web::json::value::number(static_cast<int64_t>(handle));
            if (client.request(methods::PUT, "/IRechnova/PutDestructRechnova", body).get().status_code() !=
                status_codes::OK)
                ++errors;
        } catch (const std::exception&) {
            ++errors;
        }
    }
    return managers / std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in MB.
double StatusMb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::string(field).size()) / 1024.0;
    return -1;
}

int KeepManagers(int requests, int cap) {
    rechnova::bench::RestBenchServer bench;
    rechnova::rest::ModuleLog().Open(1, bench.folders.DataDir() + "/RechnovaServer450.log.txt");
    const std::string caps = "MaxManagers=" + std::to_string(cap) + "\r\nMaxManagersPerClient=" + std::to_string(cap) + "\r\n";
    if (!bench.Start(caps)) return 1;
    web::http::client::http_client client(bench.base);
    client.request(methods::GET, "/IRechnova/GetModuleVersion").wait();  // warm-up: connection open
    const double before = StatusMb("VmRSS:");
    long created = 0, refused = 0, errors = 0;
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
        try {
            web::http::http_response reply = client.request(methods::GET, "/IRechnova/GetCreateRechnova").get();
            if (reply.status_code() == status_codes::OK) {
                ++created;
            } else if (reply.extract_json().get().at("abortCode").as_integer() == 414) {
                ++refused;
            } else {
                ++errors;
            }
        } catch (const std::exception&) {
            ++errors;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double after = StatusMb("VmRSS:");
    std::printf("%d requests in %.1f s, cap %d: %ld managers made, %ld refused, %ld errors\n", requests, seconds, cap,
                created, refused, errors);
    std::printf("resident memory: %.0f MB before, %.0f MB after, %.0f MB peak\n", before, after, StatusMb("VmHWM:"));
    bench.handler->close().wait();
    bench.handler->Shutdown();
    rechnova::rest::ModuleLog().Close();
    return errors == 0 && created == std::min(requests, cap) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "keep")
        return KeepManagers(argc > 2 ? std::atoi(argv[2]) : 20000, argc > 3 ? std::atoi(argv[3]) : 2000);
    const int earlier = argc > 1 ? std::atoi(argv[1]) : 30000;
    const int managers = argc > 2 ? std::atoi(argv[2]) : 400;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    rechnova::bench::RestBenchServer bench;
    rechnova::rest::ModuleLog().Open(1, bench.folders.DataDir() + "/RechnovaServer450.log.txt");
    if (!bench.Start()) return 1;

    // Two bases for the core's working folders: one empty, one with the earlier managers' folders.
    namespace fs = std::filesystem;
    const std::string empty = bench.folders.Root() + "/empty";
    const std::string full = bench.folders.Root() + "/full";
    fs::create_directories(rechnova::test::CoreProductFolder(empty));
    fs::create_directories(rechnova::test::CoreProductFolder(full));
    for (int i = 0; i < earlier; ++i)
        fs::create_directory(rechnova::test::CoreProductFolder(full) + "/Fakturo450_" + std::to_string(i));
    const std::string coreIni = bench.folders.IniFile();
    auto useBase = [&](const std::string& base) {
        rechnova::test::WriteFileText(coreIni, "[PARAMS]\r\nTMPDIR_CSIDL=" + base + "\r\n");
    };

    web::http::client::http_client client(bench.base);
    long errors = 0;
    useBase(empty);
    CreateAndDestroy(client, 20, errors);  // warm-up: libraries loaded, connection open

    std::printf("%d managers per round, %d earlier manager folders\n", managers, earlier);
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        useBase(empty);
        const double none = CreateAndDestroy(client, managers, errors);
        useBase(full);
        const double many = CreateAndDestroy(client, managers, errors);
        ratios.push_back(none / many);
        std::printf("round %d: %.0f managers/s with none, %.0f managers/s with %d, ratio %.2f%s\n", r + 1, none, many,
                    earlier, none / many, r == 0 ? " (with the sweep)" : "");
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("ratio median %.2f, maximum %.2f, errors %ld (goal: near 1)\n", ratios[ratios.size() / 2],
                ratios.back(), errors);
    bench.handler->close().wait();
    bench.handler->Shutdown();
    rechnova::rest::ModuleLog().Close();
    return errors == 0 ? 0 : 1;
}
