// fuzz_rpc's check that the server answers every peer that kept to the protocol
// (fuzz/rpcpeer.h), against stub servers over a socket pair: one that answers the
// peer's last Query passes, one that ends the connection instead ends the run.
#include "rpcpeer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

namespace {

namespace rpcpeer = rechnova::fuzz::rpcpeer;
namespace wire = rechnova::fuzz::wire;

// Reads one frame from `fd`; false at the end of the connection.
bool ReadFrame(int fd, wire::Header& header) {
    auto readAll = [fd](void* to, size_t size) {
        auto* p = static_cast<uint8_t*>(to);
        while (size > 0) {
            const ssize_t n = ::read(fd, p, size);
            if (n <= 0) return false;
            p += n;
            size -= size_t(n);
        }
        return true;
    };
    if (!readAll(&header, sizeof header)) return false;
    std::vector<uint8_t> payload(header.size);
    return readAll(payload.data(), payload.size());
}

// A stub server on its end of a socket pair: it reads the peer's frames and does what
// `onFrame` says with each; it closes its end when it returns false.
void Serve(int fd, const std::function<bool(int, const wire::Header&)>& onFrame) {
    wire::Header header{};
    while (ReadFrame(fd, header) && onFrame(fd, header)) {
    }
    ::close(fd);
}

// A reply of S_OK without values to the call.
bool Answer(int fd, uint64_t callId) {
    uint8_t ok[5] = {};
    const wire::Header h{uint32_t(sizeof ok), wire::kReply, {}, callId};
    return ::write(fd, &h, sizeof h) == ssize_t(sizeof h) && ::write(fd, ok, sizeof ok) == ssize_t(sizeof ok);
}

// The peer's last call against a stub server; returns when it was answered.
void LastCallAgainst(const std::function<bool(int, const wire::Header&)>& stub) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::thread server(Serve, ends[1], stub);
    {
        rpcpeer::Client peer(rpcpeer::Client::Adopt{}, ends[0]);
        rpcpeer::AwaitLastReply(peer);
    }
    server.join();
}

class RpcPeerTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RpcPeerTest, AnAnsweredLastCallPasses) {
    // The stub first calls the peer back (it gets a failed reply), then answers the Query.
    LastCallAgainst([](int fd, const wire::Header& h) {
        if (h.type == wire::kQuery) {
            const wire::Header callback{0, wire::kRequest, {}, 7};
            return ::write(fd, &callback, sizeof callback) == ssize_t(sizeof callback) && Answer(fd, h.callId);
        }
        return h.type == wire::kReply;  // the failed reply to the callback: read on
    });
}

TEST_F(RpcPeerTest, AServerThatClosesInsteadOfAnsweringEndsTheRun) {
    struct Case {
        const char* what;
        std::function<bool(int, const wire::Header&)> stub;
        const char* finding;
    };
    const char* const unanswered = "the server did not answer a peer that kept to the protocol";
    const Case cases[] = {
        {"closes on the Query", [](int, const wire::Header&) { return false; }, unanswered},
        {"answers another call, then closes",
         [](int fd, const wire::Header& h) {
             Answer(fd, h.callId + 1);
             return false;
         },
         "a reply to no call of the peer"},
        {"closes before the Query comes", nullptr, unanswered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                if (c.stub) {
                    LastCallAgainst(c.stub);
                } else {
                    int ends[2];
                    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
                    ::close(ends[1]);
                    rpcpeer::Client peer(rpcpeer::Client::Adopt{}, ends[0]);
                    rpcpeer::AwaitLastReply(peer);
                }
            },
            c.finding);
    }
}

// Every call the peer sent whole is answered exactly once: a Request that the server
// leaves unanswered (it answers the last Query and closes) or answers twice ends the run,
// and so does one that the server answers only after the Query's reply and never.
TEST_F(RpcPeerTest, EachRequestIsAnsweredExactlyOnce) {
    struct Case {
        const char* what;
        std::function<bool(int, const wire::Header&)> stub;
        const char* finding;  // null: the peer passes
    };
    const Case cases[] = {
        {"answers each call", [](int fd, const wire::Header& h) { return Answer(fd, h.callId) && h.type != wire::kQuery; },
         nullptr},
        {"answers the Query before the Request, then the Request",
         [](int fd, const wire::Header& h) {
             if (h.type == wire::kRequest) return true;  // held back
             return Answer(fd, rpcpeer::kLastCall) && Answer(fd, 2) && false;
         },
         nullptr},
        {"drops the Request's reply",
         [](int fd, const wire::Header& h) { return h.type == wire::kRequest || (Answer(fd, h.callId) && false); },
         "of a peer that kept to the protocol unanswered"},
        {"answers the Request twice",
         [](int fd, const wire::Header& h) {
             if (h.type == wire::kRequest) return Answer(fd, h.callId) && Answer(fd, h.callId);
             return Answer(fd, h.callId) && false;
         },
         "a call answered twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = [&] {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
            std::thread server(Serve, ends[1], c.stub);
            {
                rpcpeer::Client peer(rpcpeer::Client::Adopt{}, ends[0]);
                const uint8_t call[4] = {};
                if (peer.SendAs(wire::kRequest, 2, call, sizeof call) != rpcpeer::Client::Sent::kWhole) std::abort();
                rpcpeer::AwaitLastReply(peer);
            }
            server.join();
        };
        if (c.finding)
            EXPECT_DEATH(run(), c.finding);
        else
            run();
    }
}

}  // namespace
