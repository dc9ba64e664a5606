// Load on the REST server: 100 concurrent clients, each with its own manager,
// make 1,000 calls each against one endpoint on loopback (address setters and
// getters, a manager property), then release their manager. Every reply must be
// a success, and the server must keep no object afterwards. Prints calls per
// second next to the same calls made in process, and their ratio.
//
// Build and run (a build without sanitizers gives the meaningful numbers):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target rest_load_bench
//   build-rel/bin/rest_load_bench [clients] [calls]
#include "endpointhandler.h"
#include "keptobjects.h"
#include "methoddispatch.h"
#include "modulelogfile.h"
#include "restbenchserver.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/freeport.h>

#include <cpprest/http_client.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using rechnova::rest::CEndpointHandler;
using rechnova::rest::CMethodDispatch;
using rechnova::rest::ComPtr;
using web::http::methods;
using web::http::status_codes;
using web::json::value;
using Clock = std::chrono::steady_clock;


// Shared by all client threads without a lock, so both counters are atomic. A call that throws
// before its reply arrives raises only errors. A reply with a status other than 200, or with a
// body that does not parse, raises both.
struct Outcome {
    std::atomic<long> calls{0};
    std::atomic<long> errors{0};
};

// One client: its manager, request and address, `calls` calls, then the release.
void RunClient(const std::string& base, int calls, Outcome& outcome) {
    web::http::client::http_client_config config;
    config.set_timeout(std::chrono::seconds(120));
    web::http::client::http_client client(base, config);
    // Turns every failure into a null value instead of letting it leave the thread, where an
    // uncaught exception would end the process. A null value has no fields, so the has_field
    // checks below also catch failed calls.
    auto call = [&](const web::http::method& verb, const std::string& path, const value& body) -> value {
        try {
            web::http::http_request request(verb);
            request.set_request_uri(path);
            // The GET calls pass null and go out without a body; their handle travels in the
            // query.
            if (!body.is_null()) request.set_body(body);
            web::http::http_response response = client.request(request).get();
            outcome.calls++;
            if (response.status_code() != status_codes::OK) {
                outcome.errors++;
                return value::null();
            }
            return response.extract_json().get();
        } catch (const std::exception&) {
            outcome.errors++;
            return value::null();
        }
    };
    value created = call(methods::GET, "/IRechnova/GetCreateRechnova", value::null());
    // Each later step needs the handle from the one before, so a missing field ends this client
    // early. Its remaining calls are then absent from the total, which makes main return 1 even if
    // no error was counted.
    if (!created.has_field("pIRechnova")) return;
    const std::string m = std::to_string(created.at("pIRechnova").as_number().to_int64());
    value request = call(methods::GET, "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + m, value::null());
    if (!request.has_field("pIGeneralInvoiceRequest")) return;
    const std::string r = std::to_string(request.at("pIGeneralInvoiceRequest").as_number().to_int64());
    value address = call(methods::GET, "/IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=" + r,
                         value::null());
    if (!address.has_field("pIAddress")) return;
    // Both bodies are built once and reused, so the loop does not pay for building them on each
    // call.
    value person = value::object();
    person["pIAddress"] = address.at("pIAddress");
    person["bstrFamilyname"] = value::string("Muster");
    person["bstrGivenname"] = value::string("Anna");
    person["bstrSalutation"] = value::string("Frau");
    person["bstrTitle"] = value::string("");
    person["bstrSubaddressing"] = value::string("");
    value target = value::object();
    target["pIAddress"] = address.at("pIAddress");
    // Starts at 3 for the three calls already made and stops short of the last one, kept for the
    // release. With 1000 calls, i runs from 3 to 998: 996 calls, 332 of each kind, and 3 + 996 + 1
    // = 1000. Below 4 the loop is empty but four calls are still made, so the total cannot match.
    for (int i = 3; i < calls - 1; ++i) {
        switch (i % 3) {
            case 0: call(methods::POST, "/IAddress/SetPerson", person); break;
            case 1: call(methods::POST, "/IAddress/GetPerson", target); break;
            default: call(methods::GET, "/IRechnova/GetModus?pIRechnova=" + m, value::null()); break;
        }
    }
    value release = value::object();
    release["pIRechnova"] = created.at("pIRechnova");
    call(methods::PUT, "/IRechnova/PutDestructRechnova", release);
}

// The same calls in process: calls per second.
double InProcess(int clients, int calls) {
    // Runs the clients one after another on this thread, so the rate is that of a single caller,
    // while the REST figure comes from concurrent clients.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CLSID clsid{};
    CLSIDFromProgID(L"Rechnova450.Rechnova", &clsid);
    const auto start = Clock::now();
    long made = 0;
    for (int c = 0; c < clients; ++c) {
        // The pointers live inside the loop body, so each client's objects are let go before the
        // next client starts, and the last ones before the clock is read and CoUninitialize runs.
        ComPtr<IRechnova> manager;
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRechnova, manager.put_void());
        if (!manager) break;
        ComPtr<IGeneralInvoiceRequest> request;
        manager->get_GeneralInvoiceRequest(request.put());
        ComPtr<IAddress> address;
        request->get_CreateAddress(address.put());
        made += 3;
        // Same bounds and same i % 3 choice as in RunClient, so both rates rest on the same mix of
        // calls.
        for (int i = 3; i < calls - 1; ++i, ++made) {
            VARIANT_BOOL ok;
            if (i % 3 == 0) {
                BSTR family = SysAllocString(L"Muster"), given = SysAllocString(L"Anna"),
                     salutation = SysAllocString(L"Frau"), empty = SysAllocString(L"");
                // One empty string serves as both title and subaddressing, which is why five
                // arguments need only four frees.
                address->SetPerson(family, given, salutation, empty, empty, &ok);
                for (BSTR b : {family, given, salutation, empty}) SysFreeString(b);
            } else if (i % 3 == 1) {
                // Starts as null pointers, which SysFreeString accepts, so the loop below is valid
                // for entries that were not filled.
                BSTR t[5] = {};
                address->GetPerson(&t[0], &t[1], &t[2], &t[3], &t[4], &ok);
                for (BSTR b : t) SysFreeString(b);
            } else {
                ModusType modus;
                manager->get_Modus(&modus);
            }
        }
        ++made;  // the release
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    CoUninitialize();
    return made / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 100;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
    rechnova::bench::RestBenchServer server;
    if (!server.Start()) return 1;
    const std::string base = server.base;
    CEndpointHandler& handler = *server.handler;

    Outcome outcome;
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    // The threads hold references to base and outcome, so they must be joined before either goes
    // out of scope.
    for (int c = 0; c < clients; ++c) threads.emplace_back([&] { RunClient(base, calls, outcome); });
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read after the last client has finished and before the handler closes, so it shows what the
    // clients' own releases left behind.
    const size_t left = handler.Objects().Count();
    handler.close().wait();
    handler.Shutdown();

    const double overRest = outcome.calls / seconds;
    const double inProcess = InProcess(clients, calls);
    std::printf("clients %d, calls %ld, errors %ld, objects left %zu\n", clients, outcome.calls.load(),
                outcome.errors.load(), left);
    std::printf("REST %.0f calls/s, in process %.0f calls/s, ratio %.1f\n", overRest, inProcess,
                inProcess / overRest);
    // The total catches clients that stopped early: the defaults need exactly 100 * 1000 = 100000
    // replies. The cast makes the product a long, so large arguments do not overflow int.
    return outcome.errors == 0 && left == 0 && outcome.calls == static_cast<long>(clients) * calls ? 0 : 1;
}
