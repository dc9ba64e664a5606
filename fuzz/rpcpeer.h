// A peer of the local-server socket protocol as fuzz_rpc drives it: it sends frames
// whole, in pieces, with false sizes or stalled, reads until the reply to one of
// its calls (the server's callbacks get a failed reply), and, when it kept to the
// protocol, ends with a last Query that the server answers once it has answered
// everything before it (AwaitLastReply: a server that ends the connection instead
// is a finding). The peer keeps the call id of every call it sent whole (Request,
// Create, Query): each must be answered exactly once; a second reply, a reply to no
// call, or a call still unanswered when the last Query's has come and the server has
// gone quiet is a finding.
#pragma once

#include "fuzzenv.h"
#include "fuzzwire.h"

#include <rechnova/com.h>

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace rechnova::fuzz::rpcpeer {

using wire::Header;
// How the control byte of an input's frame sends it (its low four bits are the message type).
constexpr uint8_t kSecondPeer = 0x10, kInPieces = 0x20, kFalseSize = 0x40, kStalled = 0x80;
// The call id of a peer's last Query.
constexpr uint64_t kLastCall = ~uint64_t(0);

class Client {
public:
    // Connected to the server's socket; a connection that fails ends the run.
    explicit Client(const std::string& socket) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_fd < 0 || socket.size() >= sizeof address.sun_path) std::abort();
        std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
        int result;
        while ((result = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) != 0 && errno == EINTR) {
        }
        if (result != 0) std::abort();
    }
    // Over a connected socket of the caller's (taken over).
    struct Adopt {};
    Client(Adopt, int fd) : m_fd(fd) {}
    virtual ~Client() { ::close(m_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Creates the peer's object (id 1) of the class and interface, and waits for it.
    void CreateObject(const GUID& clsid, const GUID& iid) {
        uint8_t create[32];
        std::memcpy(create, &clsid, 16);
        std::memcpy(create + 16, &iid, 16);
        if (!Send(wire::kCreate, 1, create, sizeof create) || !AwaitReply(1)) std::abort();
    }

    // False when the server has ended the connection.
    bool Send(uint8_t type, uint64_t callId, const uint8_t* payload, size_t size) {
        if (type == wire::kRequest || type == wire::kCreate || type == wire::kQuery) m_open.insert(callId);
        const Header h{uint32_t(size), type, {}, callId};
        return Write(&h, sizeof h) && Write(payload, size);
    }
    // How a frame went out: whole (the peer goes on), by the input's choice not whole
    // (it stalled or lied about a size: the peer sends nothing more), or cut because the
    // server ended the connection while the peer kept to the protocol.
    enum class Sent { kWhole, kStopped, kCut };
    // A frame as the control byte says.
    Sent SendAs(uint8_t control, uint64_t callId, const uint8_t* payload, size_t size) {
        const uint8_t type = control & 0x0F;
        if (type == wire::kRequest) OnRequest(callId, payload, size);
        Header h{uint32_t(size), uint8_t(control & 0x0F), {}, callId};
        if (control & kFalseSize) {
            if (size >= 4)
                std::memcpy(&h.size, payload, 4);
            else
                h.size = uint32_t(size) + 1;
        }
        if (control & kStalled) {
            Write(&h, sizeof h) && Write(payload, size / 2);
            return Sent::kStopped;
        }
        // A whole call is owed exactly one reply.
        if (!(control & kFalseSize) && (type == wire::kRequest || type == wire::kCreate || type == wire::kQuery))
            m_open.insert(callId);
        std::vector<uint8_t> frame(sizeof h + size);
        std::memcpy(frame.data(), &h, sizeof h);
        if (size) std::memcpy(frame.data() + sizeof h, payload, size);
        bool sent = true;
        if (control & kInPieces) {
            for (size_t at = 0; sent && at < frame.size(); at += 3) {
                sent = Write(frame.data() + at, std::min<size_t>(3, frame.size() - at));
                sched_yield();
            }
        } else {
            sent = Write(frame.data(), frame.size());
        }
        if (control & kFalseSize) return Sent::kStopped;
        return sent ? Sent::kWhole : Sent::kCut;
    }
    // Reads until the reply to callId; callbacks get a failed reply. False at the end of the
    // connection; a server that sends nothing for 30 s ends the run.
    bool AwaitReply(uint64_t callId, std::vector<uint8_t>* reply = nullptr) {
        for (;;) {
            std::optional<uint64_t> repliedTo;
            std::vector<uint8_t> payload;
            if (!ReadOne(repliedTo, payload)) return false;
            if (repliedTo == callId) {
                if (reply) *reply = std::move(payload);
                return true;
            }
        }
    }
    // Reads one frame: a reply (its call id in `repliedTo`, its payload), or a call of the
    // server, which gets E_FAIL without error information (releases and keep-alive answers
    // need none). False at the end of the connection.
    bool ReadOne(std::optional<uint64_t>& repliedTo, std::vector<uint8_t>& payload) {
        Header h{};
        if (!Read(&h, sizeof h)) return false;
        payload.resize(h.size);
        if (!Read(payload.data(), payload.size())) return false;
        if (h.type == wire::kReply) {
            Answered(h.callId);
            OnReply(h.callId, payload);
            repliedTo = h.callId;
            return true;
        }
        if (h.type != wire::kAlive && h.callId != 0) {
            uint8_t failed[5] = {};
            const int32_t hr = E_FAIL;
            std::memcpy(failed, &hr, sizeof hr);
            if (!Send(wire::kReply, h.callId, failed, sizeof failed)) return false;
        }
        return true;
    }

    // The peer's calls not answered yet.
    const std::set<uint64_t>& Open() const { return m_open; }
    // Whether the server has sent something the peer has not read (waits up to `ms`).
    bool Readable(int ms) {
        pollfd pfd{m_fd, POLLIN, 0};
        return ::poll(&pfd, 1, ms) > 0;
    }

protected:
    // A request the peer sends, and a reply it reads (for counting).
    virtual void OnRequest(uint64_t, const uint8_t*, size_t) {}
    virtual void OnReply(uint64_t, const std::vector<uint8_t>&) {}

private:
    // A reply to the call `callId`: its first, else a finding.
    void Answered(uint64_t callId) {
        if (m_open.erase(callId) == 1) {
            m_answered.insert(callId);
            return;
        }
        std::fprintf(stderr, "%s: call %llu\n",
                     m_answered.count(callId) ? "a call answered twice" : "a reply to no call of the peer",
                     static_cast<unsigned long long>(callId));
        std::abort();
    }

    bool Write(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = ::send(m_fd, p, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= size_t(n);
        }
        return true;
    }
    bool Read(void* data, size_t size) {
        auto* p = static_cast<uint8_t*>(data);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (size > 0) {
            if (std::chrono::steady_clock::now() > until) __builtin_trap();  // the server stopped answering
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(m_fd, p, size, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            p += n;
            size -= size_t(n);
        }
        return true;
    }

    int m_fd = -1;
    std::set<uint64_t> m_open, m_answered;  // the peer's calls sent whole, by whether they were answered
};

// The last call of a peer that kept to the protocol: QueryInterface of its object 1 for
// IUnknown, answered once everything before it has been. The server must take it and
// answer it; one that ends the connection instead is counted ("peers kept to the
// protocol": "unanswered") and ends the run.
// The server serves a call that comes while another waits for a callback's answer within
// that wait, so the last Query's reply may overtake a reply still owed: the peer then reads
// on, answering callbacks, until every call it sent is answered (30 s at most, and a
// server silent for 30 s ends the run).
inline void AwaitLastReply(Client& peer) {
    uint8_t query[24] = {1};
    std::memcpy(query + 8, &IID_IUnknown, 16);
    if (peer.Send(wire::kQuery, kLastCall, query, sizeof query) && peer.AwaitReply(kLastCall)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!peer.Open().empty() && std::chrono::steady_clock::now() < until) {
            if (!peer.Readable(100)) continue;
            std::optional<uint64_t> repliedTo;
            std::vector<uint8_t> payload;
            if (!peer.ReadOne(repliedTo, payload)) break;
        }
        if (!peer.Open().empty()) {
            CountReply("peers kept to the protocol", "a call unanswered");
            std::fprintf(stderr, "the server left %zu call(s) of a peer that kept to the protocol unanswered (first: %llu)\n",
                         peer.Open().size(), static_cast<unsigned long long>(*peer.Open().begin()));
            std::abort();
        }
        CountReply("peers kept to the protocol", "answered");
        return;
    }
    CountReply("peers kept to the protocol", "unanswered");
    std::fprintf(stderr, "the server did not answer a peer that kept to the protocol\n");
    std::abort();
}

}  // namespace rechnova::fuzz::rpcpeer
