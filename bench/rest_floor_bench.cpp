// The REST server against its floor: the calls per second that the endpoint
// handler (routing, object check, manager lock, the core's call, the module
// log at level 1) answers, next to two floors that answer the same JSON to the
// same requests on the same machine: a minimal cpprestsdk listener, and the
// server's own HTTP layer (Beast) with a handler that only answers. Each round runs the
// same clients against both, one after the other; the ratio floor / server is
// printed per round with the median (goal: at most 1.5), and the time of one
// module-log entry.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target rest_floor_bench
//   build-rel/bin/rest_floor_bench [clients] [calls per client and round] [rounds]
#include "endpointhandler.h"
#include "httpserver.h"
#include "methoddispatch.h"
#include "modulelogfile.h"
#include "restbenchserver.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/freeport.h>

#include <cpprest/http_client.h>
#include <cpprest/http_listener.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using rechnova::rest::CEndpointHandler;
using rechnova::rest::CMethodDispatch;
using rechnova::rest::ModuleLog;
using web::http::methods;
using web::http::status_codes;
using web::json::value;
using Clock = std::chrono::steady_clock;

// `clients` threads, each with its own connection, make `calls` GETs of its
// path; calls per second, errors counted.
double Load(const std::string& base, const std::vector<std::string>& paths, int calls, std::atomic<long>& errors) {
    std::vector<std::unique_ptr<web::http::client::http_client>> connections;
    for (size_t c = 0; c < paths.size(); ++c) connections.push_back(std::make_unique<web::http::client::http_client>(base));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t c = 0; c < paths.size(); ++c) {
        threads.emplace_back([&, c] {
            ++ready;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < calls; ++i) {
                try {
                    web::http::http_response reply = connections[c]->request(methods::GET, paths[c]).get();
                    if (reply.status_code() != status_codes::OK) errors++;
                    reply.extract_json().get();
                } catch (const std::exception&) {
                    errors++;
                }
            }
        });
    }
    while (ready < static_cast<int>(paths.size())) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(paths.size()) * calls / seconds;
}

// The bare HTTP layer: every request answered with the same JSON.
class AnswerHandler : public rechnova::rest::IHttpHandler {
public:
    explicit AnswerHandler(std::string json) : m_json(std::move(json)) {}
    std::optional<rechnova::rest::BodyPlan> OnRequest(const rechnova::rest::RestRequest& request) override {
        rechnova::rest::RestReply reply(200);
        reply.SetBody(m_json, "application/json");
        request.reply(std::move(reply));
        return std::nullopt;
    }

private:
    std::string m_json;
};

}  // namespace

int main(int argc, char** argv) {
    const int clients = argc > 1 ? std::atoi(argv[1]) : 50;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    rechnova::bench::RestBenchServer bench;
    ModuleLog().Open(1, bench.folders.DataDir() + "/RechnovaServer450.log.txt");
    if (!bench.Start()) return 1;
    const std::string server = bench.base;
    CEndpointHandler& handler = *bench.handler;

    // Each client has its manager; the call asks for a property of it.
    std::vector<std::string> paths;
    web::http::client::http_client setup(server);
    value answer;
    for (int c = 0; c < clients; ++c) {
        const value created = setup.request(methods::GET, "/IRechnova/GetCreateRechnova").get().extract_json().get();
        paths.push_back("/IRechnova/GetModus?pIRechnova=" + std::to_string(created.at("pIRechnova").as_integer()));
        answer = setup.request(methods::GET, paths.back()).get().extract_json().get();
    }

    // The floor: the same address shape, the same JSON, nothing else.
    const std::string floorBase = "http://127.0.0.1:" + std::to_string(rechnova::test::FreePort()) + "/rechnovaServer450";
    web::http::experimental::listener::http_listener floor(floorBase);
    floor.support(methods::GET, [answer](web::http::http_request request) { request.reply(status_codes::OK, answer); });
    floor.open().wait();
    AnswerHandler bareHandler(answer.serialize());
    rechnova::rest::CHttpServer bare(bareHandler, {});
    const int barePort = rechnova::test::FreePort();
    bare.Open("127.0.0.1", static_cast<uint16_t>(barePort), nullptr);
    const std::string bareBase = "http://127.0.0.1:" + std::to_string(barePort) + "/rechnovaServer450";

    std::atomic<long> errors{0};
    std::vector<double> ratios;
    std::vector<double> bareRatios;
    std::printf("%d clients x %d calls per round, GET IRechnova/GetModus answering %s\n", clients, calls,
                answer.serialize().c_str());
    for (int r = 0; r < rounds; ++r) {
        const double ours = Load(server, paths, calls, errors);
        const double minimal = Load(floorBase, paths, calls, errors);
        const double bareBeast = Load(bareBase, paths, calls, errors);
        ratios.push_back(minimal / ours);
        bareRatios.push_back(bareBeast / ours);
        std::printf("round %d: server %.0f calls/s, minimal listener %.0f calls/s (ratio %.2f), bare HTTP layer %.0f "
                    "calls/s (ratio %.2f)\n",
                    r + 1, ours, minimal, minimal / ours, bareBeast, bareBeast / ours);
    }
    // One module-log entry as a request writes it (the file kept open between lines).
    const int entries = 20000;
    const auto logStart = Clock::now();
    for (int i = 0; i < entries; ++i)
        ModuleLog().WriteEntry(0, "handle_get", "IRechnova", "GetModus", "{'pIRechnova':'12345678'}", "12345678");
    const double entryMicros = std::chrono::duration<double, std::micro>(Clock::now() - logStart).count() / entries;
    std::printf("one module-log entry: %.1f us\n", entryMicros);
    std::sort(ratios.begin(), ratios.end());
    std::sort(bareRatios.begin(), bareRatios.end());
    std::printf("ratio median %.2f, minimum %.2f; against the bare HTTP layer median %.2f, minimum %.2f; errors %ld "
                "(goal: median at most 1.5)\n",
                ratios[ratios.size() / 2], ratios.front(), bareRatios[bareRatios.size() / 2], bareRatios.front(),
                errors.load());
    floor.close().wait();
    bare.Close(std::chrono::seconds(10));
    handler.close().wait();
    handler.Shutdown();
    ModuleLog().Close();
    return errors == 0 ? 0 : 1;
}
