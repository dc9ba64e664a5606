// The HTTP layer's dispatch under threads: calls answered at once on the I/O
// threads, calls and bodies on the workers, many keep-alive connections at
// once, and a stop while they run. Each request gets exactly one reply, in the
// order sent; no connection has two calls at once; nothing outlives the server.
#include "httpserver.h"

#include "resttest.h"

#include <rechnova/test/freeport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rechnova::rest {
namespace {

using namespace std::chrono_literals;

// Answers "/quick/<n>" at once, "/work/<n>" on a worker, and a body with its
// size; each reply names the request's number. Counts the calls of each peer
// port that run at once (at most one per connection).
class CountingHandler : public IHttpHandler {
public:
    bool AnswerAtOnce(const RestRequest& request) override {
        if (request.target().rfind("/quick/", 0) != 0) return false;
        Enter(request);
        Answer(request, request.target().substr(7));
        return true;
    }
    std::optional<BodyPlan> OnRequest(const RestRequest& request) override {
        if (request.method() == "GET") {
            Enter(request);
            Answer(request, request.target().substr(6));
            return std::nullopt;
        }
        auto size = std::make_shared<size_t>(0);
        BodyPlan plan;
        plan.keep = 1024;
        plan.cutAt = 64 * 1024;
        plan.sink = [size](const char*, size_t n) {
            *size += n;
            return true;
        };
        plan.done = [this, request, size](BodyEnd end) {
            if (end == BodyEnd::kRefused) return;
            Enter(request);
            Answer(request, request.target().substr(6) + ":" + std::to_string(*size));
        };
        return plan;
    }
    std::atomic<int> m_overlaps{0};

private:
    // The reply is made while the call counts as running on its connection.
    static std::string ClientOf(const RestRequest& request) {
        const std::string* client = request.headers().Find("X-Client");
        return client ? *client : std::string();
    }
    void Enter(const RestRequest& request) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_running[ClientOf(request)]++ > 0) ++m_overlaps;
    }
    void Answer(const RestRequest& request, const std::string& text) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            --m_running[ClientOf(request)];
        }
        RestReply reply(200);
        reply.SetBody(text, "text/plain");
        request.reply(std::move(reply));
    }
    std::mutex m_lock;
    std::map<std::string, int> m_running;
};

// The body of the next reply on a connection whose replies may come back to
// back; `stream` keeps what arrived beyond it. Empty when none came or not 200.
std::string NextBody(test::RawClient& client, std::string& stream) {
    for (;;) {
        const size_t end = stream.find("\r\n\r\n");
        const size_t at = stream.find("Content-Length: ");
        if (end != std::string::npos && at < end) {
            const size_t length = std::stoul(stream.substr(at + 16));
            if (stream.size() >= end + 4 + length) {
                const bool ok = stream.rfind("HTTP/1.1 200", 0) == 0;
                std::string body = stream.substr(end + 4, length);
                stream.erase(0, end + 4 + length);
                return ok ? body : std::string();
            }
        }
        const std::string more = client.ReceiveReply(20);
        if (more.empty()) return {};
        stream += more;
    }
}

// Eight clients on keep-alive connections, each sending its requests two at a
// time (pipelined) across the three ways a call goes: every reply comes once,
// in order, and no connection ever runs two calls at once.
TEST(HttpDispatchThreads, EachRequestOneReplyInOrder) {
    CountingHandler handler;
    ConnectionLimits limits;
    limits.workers = 3;
    auto server = std::make_unique<CHttpServer>(handler, limits);
    const int port = test::FreePort();
    server->Open("127.0.0.1", static_cast<uint16_t>(port), nullptr);
    constexpr int kClients = 8;
    constexpr int kCalls = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            test::RawClient client(port);
            std::string stream;
            const std::string who = "X-Client: " + std::to_string(c) + "\r\nHost: a\r\n";
            const auto request = [&](int i) {
                const std::string n = std::to_string(i);
                switch (i % 3) {
                    case 0: return "GET /quick/" + n + " HTTP/1.1\r\n" + who + "\r\n";
                    case 1: return "GET /work/" + n + " HTTP/1.1\r\n" + who + "\r\n";
                    default: return "POST /body/" + n + " HTTP/1.1\r\n" + who + "Content-Length: 3\r\n\r\nabc";
                }
            };
            for (int i = 0; i < kCalls; i += 2) {
                if (!client.Send(request(i) + request(i + 1))) {
                    ++wrong;
                    return;
                }
                for (int k = i; k < i + 2; ++k) {
                    const std::string expected = std::to_string(k) + (k % 3 == 2 ? ":3" : "");
                    if (NextBody(client, stream) != expected) ++wrong;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(handler.m_overlaps, 0);
    EXPECT_TRUE(server->Close(10s));
    server.reset();
    EXPECT_EQ(CHttpServer::LiveConnections(), 0);
}

// Stops while clients keep sending, calls of every kind running: each stop
// ends within its bound, and no connection outlives its server.
TEST(HttpDispatchThreads, StopsWhileCallsRun) {
    for (int round = 0; round < 5; ++round) {
        CountingHandler handler;
        auto server = std::make_unique<CHttpServer>(handler, ConnectionLimits{});
        const int port = test::FreePort();
        server->Open("127.0.0.1", static_cast<uint16_t>(port), nullptr);
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back([&, c] {
                const std::string who = "X-Client: " + std::to_string(c) + "\r\nHost: a\r\n";
                for (int i = 0; i < 200 && !stop; ++i) {
                    test::RawClient client(port);
                    std::string stream;
                    const std::string path = i % 2 == 0 ? "/quick/" : "/work/";
                    if (!client.Send("GET " + path + std::to_string(i) + " HTTP/1.1\r\n" + who + "\r\n")) break;
                    NextBody(client, stream);
                }
            });
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(server->Close(10s));
        stop = true;
        for (auto& client : clients) client.join();
        server.reset();
        EXPECT_EQ(handler.m_overlaps, 0);
        EXPECT_EQ(CHttpServer::LiveConnections(), 0);
    }
}

}  // namespace
}  // namespace rechnova::rest
