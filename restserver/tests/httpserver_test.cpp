// The HTTP layer on its own, plain and TLS, met by raw clients as a hostile or
// careless peer would: malformed framing, huge headers and chunks, slow and
// stalled peers, too many connections, a descriptor shortage, a full queue and
// stops with calls running.
#include "httpserver.h"
#include "resttest.h"
#include "tlsclient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <signal.h>
#include <sys/resource.h>
#include <thread>

namespace rechnova::rest {
namespace {

using test::Client;
using namespace std::chrono_literals;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr int64_t kKeep = 1000;      // what a body may bring
constexpr int64_t kCutAt = 64 * 1024;  // beyond: cut

// GET /hold waits until released; GET /quick is answered on the I/O thread; a
// body is counted and its count answered; anything else answers 200 "ok".
class TestHandler : public IHttpHandler {
public:
    bool AnswerAtOnce(const RestRequest& request) override {
        if (request.target() != "/quick") return false;
        Answer(request, "quick");
        return true;
    }
    std::optional<BodyPlan> OnRequest(const RestRequest& request) override {
        if (request.target() == "/hold") {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_held;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
            Answer(request, "held");
            return std::nullopt;
        }
        if (request.target() == "/big") {
            RestReply reply(200);
            reply.SetBody(std::string(8 * 1024 * 1024, 'x'), "application/octet-stream");
            request.reply(std::move(reply));
            return std::nullopt;
        }
        if (request.method() == "GET") {
            Answer(request, "ok");
            return std::nullopt;
        }
        auto count = std::make_shared<int64_t>(0);
        ++m_planned;
        BodyPlan plan;
        plan.keep = kKeep;
        plan.cutAt = kCutAt;
        // "/pieces" may bring up to the cut and answers the bytes and how many pieces the sink took.
        const bool pieces = request.target() == "/pieces";
        if (pieces) plan.keep = kCutAt;
        auto calls = std::make_shared<int64_t>(0);
        plan.sink = [count, calls](const char*, size_t n) {
            *count += static_cast<int64_t>(n);
            ++*calls;
            return true;
        };
        plan.done = [this, request, count, calls, pieces](BodyEnd end) {
            ++m_dones;
            if (end == BodyEnd::kRefused) {
                ++m_refused;
                return;
            }
            RestReply reply(end == BodyEnd::kComplete ? 200 : 413);
            reply.SetBody(std::to_string(*count) + (pieces ? " in " + std::to_string(*calls) : ""), "text/plain");
            reply.close = end == BodyEnd::kCut;
            request.reply(std::move(reply));
        };
        return plan;
    }
    void WaitHeld(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_held >= count; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // The bodies planned, their `done` runs, and those of them refused for want of a worker.
    std::atomic<int> m_planned{0};
    std::atomic<int> m_dones{0};
    std::atomic<int> m_refused{0};

private:
    static void Answer(const RestRequest& request, const std::string& text) {
        RestReply reply(200);
        reply.SetBody(text, "text/plain");
        request.reply(std::move(reply));
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_held = 0;
    bool m_released = false;
};

// The peak resident size of this process in bytes.
int64_t PeakBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

class HttpLayerTest : public test::RestTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        RestTest::SetUp();
        if (Tls()) {
            std::string failure;
            ASSERT_TRUE(test::MakeCertificate(m_root, &m_certificate, &m_key, &failure)) << failure;
            m_clientTls.emplace(test::AnyCertificate());
        }
    }
    void TearDown() override {
        m_handler.Release();
        m_server.reset();
        RestTest::TearDown();
    }
    bool Tls() const { return GetParam(); }
    void Start(ConnectionLimits limits = {}) { m_server = Serve(m_handler, &m_port, limits); }
    // A server of `handler` listening on a free port.
    std::unique_ptr<CHttpServer> Serve(IHttpHandler& handler, int* port, ConnectionLimits limits = {}) {
        auto server = std::make_unique<CHttpServer>(handler, limits);
        *port = test::FreePort();
        TlsFiles files{m_certificate, m_key};
        server->Open("127.0.0.1", static_cast<uint16_t>(*port), Tls() ? &files : nullptr);
        return server;
    }
    std::unique_ptr<Client> Connect(const std::string& from = "127.0.0.1") {
        return std::make_unique<Client>(m_port, m_clientTls ? &*m_clientTls : nullptr, from);
    }
    // A server of `workers` workers and `queueLimit` queued jobs, one worker held by the client given.
    std::unique_ptr<Client> StartWithAWorkerHeld(int workers, int queueLimit) {
        ConnectionLimits limits;
        limits.workers = workers;
        limits.queueLimit = queueLimit;
        Start(limits);
        auto held = Connect();
        EXPECT_TRUE(held->Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
        m_handler.WaitHeld(1);
        return held;
    }
    // "503 Service Unavailable", to be tried again in a second.
    static void ExpectBusy(const std::string& reply) {
        EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
        EXPECT_NE(reply.find("Retry-After: 1"), std::string::npos) << reply;
    }
    // A fresh connection is served.
    bool Serves() {
        auto client = Connect();
        return client->Connected() && client->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n") &&
               client->Reply().rfind("HTTP/1.1 200", 0) == 0;
    }

    TestHandler m_handler;
    std::unique_ptr<CHttpServer> m_server;
    int m_port = 0;
    std::string m_key;
    std::string m_certificate;
    std::optional<net::ssl::context> m_clientTls;
};

// Framing that breaks the rules, or would take more memory than any body may:
// the connection ends (a 4xx at most), the server lives on, and the peak grows
// by less than the body's bound.
TEST_P(HttpLayerTest, MalformedFramingEndsTheConnection) {
    Start();
    const std::string post = "POST /b HTTP/1.1\r\nHost: a\r\n";
    char overLimit[32];
    std::snprintf(overLimit, sizeof overLimit, "%llx", static_cast<unsigned long long>(kCutAt + 1));
    const std::string flood(1024 * 1024, 'z');
    const struct {
        const char* name;
        std::string request;
        bool flood;  // a megabyte of body bytes follows
    } cases[] = {
        {"chunk size -1", post + "Transfer-Encoding: chunked\r\n\r\n-1\r\nabc\r\n", false},
        {"chunk size +10", post + "Transfer-Encoding: chunked\r\n\r\n+10\r\n0123456789abcdef\r\n", false},
        {"chunk of 2 GiB", post + "Transfer-Encoding: chunked\r\n\r\n80000000\r\n", true},
        {"chunk one over the bound", post + "Transfer-Encoding: chunked\r\n\r\n" + overLimit + "\r\n", true},
        {"blank before the colon", post + "Transfer-Encoding : chunked\r\n\r\n80000000\r\n", true},
        {"second Transfer-Encoding", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n", true},
        {"17 KiB of other fields first",
         post + "X-Pad: " + std::string(17 * 1024, 'p') + "\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n", true},
        {"two Content-Length", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", false},
        {"Content-Length and Transfer-Encoding", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
        {"Transfer-Encoding without chunked", post + "Transfer-Encoding: gzip\r\n\r\nabc", false},
        {"a 2 MiB header", post + "X-Big: " + std::string(2 * 1024 * 1024, 'h') + "\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t peak = PeakBytes();
        auto client = Connect();
        ASSERT_TRUE(client->Connected());
        client->Send(c.request);
        if (c.flood)
            for (int i = 0; i < 8 && client->Send(flood); ++i) {
            }
        bool closed = false;
        const std::string answer = client->ReadToEnd(20, &closed);
        EXPECT_TRUE(closed) << answer.substr(0, 200);
        EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0) << answer.substr(0, 200);
        EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 200);
        EXPECT_LT(PeakBytes() - peak, 8 * 1024 * 1024);
        EXPECT_TRUE(Serves());
    }
}

// A reply the client does not read is cut after the send time-out; a body that
// trickles in is cut by the body's deadline; a steady slow body is not; a
// header (or a TLS handshake) that does not come in time ends the connection.
TEST_P(HttpLayerTest, DeadlinesCutStalledPeersOnly) {
    ConnectionLimits limits;
    limits.headerTimeout = 1000ms;
    limits.idleTimeout = 1500ms;
    limits.sendTimeout = 1000ms;
    limits.bodyTimeout = 1000ms;
    limits.bodyMinRate = 1024;
    Start(limits);

    auto download = Connect();
    ASSERT_TRUE(download->Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto trickle = Connect();
    ASSERT_TRUE(trickle->Send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n"));
    auto header = Connect();
    ASSERT_TRUE(header->Send("GET /x HTTP/1.1\r\nHo"));
    Client silent(m_port, nullptr);  // nothing sent: on TLS not even a handshake
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        trickle->Send("t");
        header->Send("s");
        std::this_thread::sleep_for(300ms);
    }
    // A steady body of 6 KiB at about 3 KiB/s is taken whole.
    auto steady = Connect();
    ASSERT_TRUE(steady->Send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 6144\r\n\r\n"));
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(steady->Send(std::string(512, 's')));
        std::this_thread::sleep_for(170ms);
    }
    const std::string taken = steady->Reply();
    EXPECT_EQ(taken.rfind("HTTP/1.1 413", 0), 0u) << taken;  // over what the handler keeps, but read in full
    EXPECT_NE(taken.find("\r\n\r\n1000"), std::string::npos) << taken;

    bool closed = false;
    const std::string received = download->ReadToEnd(10, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(received.size(), 8u * 1024 * 1024);
    for (Client* client : {trickle.get(), header.get(), &silent}) {
        closed = false;
        client->ReadToEnd(10, &closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_TRUE(Serves());
}

// A body of tiny chunks that arrives at once reaches the sink whole, per read
// buffer and not per chunk.
TEST_P(HttpLayerTest, TinyChunksReachTheSinkPerReadBuffer) {
    Start();
    std::string chunks;
    for (int i = 0; i < 100; ++i) chunks += "1\r\nx\r\n";
    chunks += "0\r\n\r\n";
    auto client = Connect();
    ASSERT_TRUE(client->Send("POST /pieces HTTP/1.1\r\nHost: a\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                             chunks));
    bool closed = false;
    const std::string answer = client->ReadToEnd(10, &closed);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    ASSERT_EQ(body.rfind("100 in ", 0), 0u) << body;
    EXPECT_LE(std::stoi(body.substr(7)), 3) << body;  // one per chunk would be 100
}

// The two forms of localhost, and an IPv4 address mapped into IPv6, are one peer.
TEST(PeerNames, LocalhostAndMappedAddressesAreOnePeer) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},      {"::1", "127.0.0.1"},       {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::ffff:10.1.2.3", "10.1.2.3"}, {"127.0.0.2", "127.0.0.2"}, {"2001:db8::1", "2001:db8::1"},
        {"not an address", "not an address"},
    };
    for (const auto& [address, peer] : cases) EXPECT_EQ(PeerName(address), peer) << address;
}

// The descriptors a client holds (connections, files of its calls) count against
// one client identity: two addresses of one IPv6 /64, or an IPv4 address and its
// mapped form, share one client's share; another /64 or address has its own.
TEST_P(HttpLayerTest, DescriptorShareKeysOnTheClientIdentity) {
    ConnectionLimits limits;
    limits.maxConnections = 100;
    limits.maxPerPeer = 2;
    Start(limits);
    const struct {
        const char* peer;
        bool held;
    } holds[] = {
        {"2001:db8:1:2::5", true}, {"2001:db8:1:2:ffff::1", true}, {"2001:db8:1:2::9", false},
        {"2001:db8:1:3::5", true}, {"192.0.2.7", true},            {"::ffff:192.0.2.7", true},
        {"192.0.2.7", false},      {"192.0.2.8", true},
    };
    std::vector<std::function<void()>> slots;
    for (const auto& h : holds) {
        std::function<void()> slot = m_server->HoldDescriptor(h.peer);
        EXPECT_EQ(static_cast<bool>(slot), h.held) << h.peer;
        if (slot) slots.push_back(slot);
    }
    for (auto& slot : slots) slot();
    std::function<void()> again = m_server->HoldDescriptor("2001:db8:1:2::9");
    EXPECT_TRUE(static_cast<bool>(again));
    if (again) again();
}

// Over the cap, or over the limit of one peer, a connection is answered 503 (on
// TLS closed) at once; others are served.
TEST_P(HttpLayerTest, CapAndPeerLimit) {
    ConnectionLimits limits;
    limits.maxConnections = 4;
    limits.maxPerPeer = 2;
    Start(limits);
    std::vector<std::unique_ptr<Client>> held;
    held.push_back(Connect("127.0.0.1"));
    held.push_back(Connect("127.0.0.1"));
    std::this_thread::sleep_for(200ms);
    auto overPeer = Connect("127.0.0.1");
    bool closed = false;
    std::string answer = overPeer->ReadToEnd(10, &closed);
    EXPECT_TRUE(closed);
    if (!Tls()) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    }
    held.push_back(Connect("127.0.0.2"));
    held.push_back(Connect("127.0.0.3"));
    for (auto& client : held) ASSERT_TRUE(client->Connected());
    ASSERT_TRUE(held[3]->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(held[3]->Reply().rfind("HTTP/1.1 200", 0), 0u);
    auto overCap = Connect("127.0.0.4");
    closed = false;
    answer = overCap->ReadToEnd(10, &closed);
    EXPECT_TRUE(closed);
    if (!Tls()) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    }
    held.clear();
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        served = Serves();
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served);
}

// With every worker busy and the queue full a call is answered 503 with
// Retry-After; a stop with a call that does not end returns after its bound,
// and the call's late reply goes nowhere.
TEST_P(HttpLayerTest, FullQueueAndStopWithACallRunning) {
    auto first = StartWithAWorkerHeld(1, 1);
    auto queued = Connect();
    ASSERT_TRUE(queued->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(300ms);
    auto refused = Connect();
    ASSERT_TRUE(refused->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    ExpectBusy(refused->Reply());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_server->Close(500ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    bool closed = false;
    first->ReadToEnd(10, &closed);
    EXPECT_TRUE(closed);
    m_handler.Release();
    m_server.reset();  // waits for the calls, whose replies are dropped
}

// Every job passes the queue's bound: with each worker held and the queue full,
// a call that cannot block is still answered at once (on its I/O thread), while
// a body whose header was taken is answered 503 with Retry-After once it is in,
// its `done` run once to let go of what it holds; after the release the
// connection that waited in the queue is served.
TEST_P(HttpLayerTest, FullQueueRefusesBodiesAndServesQuickCalls) {
    auto first = StartWithAWorkerHeld(2, 1);
    // Its header is routed by the second worker; the body waits for the rest.
    auto upload = Connect();
    ASSERT_TRUE(upload->Send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabc"));
    for (int i = 0; i < 1000 && m_handler.m_planned == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(m_handler.m_planned, 1);
    auto second = Connect();
    ASSERT_TRUE(second->Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
    m_handler.WaitHeld(2);
    auto queued = Connect();
    ASSERT_TRUE(queued->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(300ms);

    auto quick = Connect();
    ASSERT_TRUE(quick->Send("GET /quick HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string answered = quick->Reply();
    EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), 0u) << answered;
    EXPECT_NE(answered.find("quick"), std::string::npos) << answered;

    ASSERT_TRUE(upload->Send("def"));
    ExpectBusy(upload->Reply());
    bool closed = false;
    upload->ReadToEnd(10, &closed);
    EXPECT_TRUE(closed);

    m_handler.Release();
    EXPECT_EQ(queued->Reply().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(first->Reply().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(m_server->Close(10s));
    EXPECT_EQ(m_handler.m_dones, 1);
    EXPECT_EQ(m_handler.m_refused, 1);
}

// Twenty stops, each with calls running and a client sending: no crash, every
// stop ends once its calls do, and nothing of a connection outlives its server.
TEST_P(HttpLayerTest, RepeatedStopsWithCallsRunning) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto handler = std::make_unique<TestHandler>();
        int port = 0;
        auto server = Serve(*handler, &port);
        Client held(port, m_clientTls ? &*m_clientTls : nullptr);
        ASSERT_TRUE(held.Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
        Client body(port, m_clientTls ? &*m_clientTls : nullptr);
        body.Send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nabc");
        handler->WaitHeld(1);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
            handler->Release();
        });
        server->Close(std::chrono::milliseconds(round % 2 ? 1000 : 50));
        release.join();
        server.reset();
        EXPECT_EQ(CHttpServer::LiveConnections(), 0);
    }
}

// Twenty stops while clients keep sending headers (before, during and after
// each stop): once a server is gone, no connection object of it is left.
TEST_P(HttpLayerTest, StopsWithHeadersArrivingLeaveNoConnection) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto handler = std::make_unique<TestHandler>();
        int port = 0;
        auto server = Serve(*handler, &port);
        std::atomic<bool> over{false};
        std::vector<std::thread> senders;
        for (int i = 0; i < 3; ++i)
            senders.emplace_back([&] {
                for (int n = 0; n < 400 && !over; ++n) {
                    Client client(port, m_clientTls ? &*m_clientTls : nullptr);
                    if (!client.Connected()) {
                        std::this_thread::sleep_for(1ms);
                        continue;
                    }
                    client.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\nPOST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nabc");
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (round % 4)));
        server->Close(std::chrono::milliseconds(round % 2 ? 1000 : 0));
        server.reset();
        over = true;
        for (auto& sender : senders) sender.join();
        EXPECT_EQ(CHttpServer::LiveConnections(), 0);
    }
}

// The stop cuts what a peer transfers (a body that trickles in, a reply the
// client does not read) and refuses a request that arrives during it: the stop
// ends as soon as the one running call does, not after a transfer's time-out.
TEST_P(HttpLayerTest, StopCutsTransfersAndRefusesLateRequests) {
    Start();
    auto download = Connect();
    ASSERT_TRUE(download->Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto upload = Connect();
    ASSERT_TRUE(upload->Send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 900\r\n\r\nabc"));
    auto late = Connect();
    ASSERT_TRUE(late->Send("GET /x HTTP/1.1\r\nHo"));
    auto held = Connect();
    ASSERT_TRUE(held->Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
    m_handler.WaitHeld(1);
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        late->Send("st: a\r\n\r\n");
        m_handler.Release();
    });
    // The send and body time-outs are a minute: a stop that waited for either would fail its bound.
    EXPECT_TRUE(m_server->Close(20s));
    release.join();
    EXPECT_EQ(held->Reply().rfind("HTTP/1.1 200", 0), 0u);
    for (Client* client : {download.get(), upload.get(), late.get()}) {
        bool closed = false;
        const std::string answer = client->ReadToEnd(10, &closed);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(answer.rfind("HTTP/1.1 200", 0) != 0 || client == download.get()) << answer.substr(0, 100);
    }
}

// A pool that stops with jobs still queued runs none of them and releases
// what they hold; a job offered after the stop is refused.
TEST(HttpLayerPool, StoppedPoolReleasesTheJobsLeft) {
    TestHandler handler;
    ConnectionLimits limits;
    limits.workers = 1;
    auto server = std::make_unique<CHttpServer>(handler, limits);
    CHttpServer* raw = server.get();
    auto token = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    std::atomic<bool> refused{false};
    std::promise<void> blocking;
    // The only worker offers jobs (which queue behind it) until the stop refuses one.
    raw->RunOnWorker([&, token] {
        blocking.set_value();
        for (int i = 0; i < 20000 && !refused; ++i) {
            if (!raw->RunOnWorker([&ran, token] { ++ran; })) refused = true;
            else std::this_thread::sleep_for(1ms);
        }
    });
    blocking.get_future().wait();
    server.reset();
    EXPECT_TRUE(refused);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(token.use_count(), 1);
}

// Framing the server refuses or must answer in kind: no Host or two (400), a
// coding it does not decode (501, nothing stored), and HTTP/1.0 keep-alive,
// which is told that the connection stays open.
TEST_P(HttpLayerTest, HostCodingsAndHttp10KeepAlive) {
    Start();
    const struct {
        const char* name;
        std::string request;
        const char* status;
        bool closes;
    } cases[] = {
        {"no Host", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400", true},
        {"two Host", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400", true},
        {"gzip, chunked", "POST /b HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 501", true},
        {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", "HTTP/1.1 200", true},
        {"HTTP/1.0 keep-alive", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        ASSERT_TRUE(client->Send(c.request));
        const std::string answer = client->Reply();
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_EQ(answer.find("\r\n\r\n3"), std::string::npos) << answer;  // no body was counted
        if (c.closes) {
            bool closed = false;
            client->ReadToEnd(10, &closed);
            EXPECT_TRUE(closed);
        } else {
            EXPECT_NE(answer.find("Connection: keep-alive\r\n"), std::string::npos) << answer;
            ASSERT_TRUE(client->Send(c.request));
            EXPECT_EQ(client->Reply().rfind("HTTP/1.1 200", 0), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpLayerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

// When descriptors run out, the accept loop neither spins nor stops: the
// server (in a child with a low descriptor limit) waits a moment between
// tries, answers every waiting connection 503 at each, and serves again once
// descriptors are free.
TEST(HttpLayerShortage, DescriptorShortageDoesNotSpin) {
    const int port = test::FreePort();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        TestHandler handler;
        ConnectionLimits limits;
        limits.maxConnections = 1000;
        limits.maxPerPeer = 1000;
        limits.workers = 2;
        auto* server = new CHttpServer(handler, limits);
        server->Open("127.0.0.1", static_cast<uint16_t>(port), nullptr);
        [[maybe_unused]] const ssize_t written = ::write(ready[1], "r", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const auto cpu = [child] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stol(field);
        return ticks;
    };
    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<test::RawClient>(port));
    std::this_thread::sleep_for(500ms);
    const long before = cpu();
    std::this_thread::sleep_for(2s);
    const long spent = cpu() - before;
    EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 2) << "ticks in 2 s";
    // Another peer meanwhile is answered (503) within a back-off, not after the
    // connections that waited before it, one per back-off.
    test::RawClient other(port);
    const auto asked = std::chrono::steady_clock::now();
    const std::string busy = other.ReceiveReply(10);
    EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    clients.clear();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        test::RawClient client(port);
        served = client.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n") && client.ReceiveReply(5).rfind("HTTP/1.1 200", 0) == 0;
        if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}


// A port handed to a test stays its own until the process ends: a bind of it without
// SO_REUSEADDR (what bind(0) and a client's connect need) fails, while a listener that
// sets it (the servers the tests start) binds it; bind(0) never hands it out.
TEST(LoopbackPorts, AFreePortIsHeldForTheListenersOfThisProcess) {
    const int port = test::FreePort();
    ASSERT_GT(port, 0);
    auto bindTo = [](int wanted, bool reuse) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(wanted));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int got = -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            got = ntohs(address.sin_port);
        return std::make_pair(fd, got);
    };
    auto [plain, plainPort] = bindTo(port, false);
    ::close(plain);
    EXPECT_EQ(plainPort, -1) << "a socket without SO_REUSEADDR took the port handed out";
    for (int i = 0; i < 3000; ++i) {
        auto [fd, got] = bindTo(0, true);
        ::close(fd);
        ASSERT_NE(got, port) << "bind(0) handed out the port, draw " << i;
    }
    auto [listener, listenerPort] = bindTo(port, true);
    EXPECT_EQ(listenerPort, port);
    EXPECT_EQ(::listen(listener, 1), 0);
    const int client = rechnova::test::ConnectToLoopback(port);
    EXPECT_GE(client, 0);
    if (client >= 0) ::close(client);
    ::close(listener);
}

}  // namespace
}  // namespace rechnova::rest
