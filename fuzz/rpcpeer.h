// A peer of the local-server socket protocol as fuzz_rpc drives it: it sends frames
// whole, in pieces, with false sizes or stalled, reads until the reply to one of
// its calls (the server's callbacks get a failed reply), and, when it kept to the
// protocol, ends with a last Query that the server answers once it has answered
// everything before it (AwaitLastReply: a server that ends the connection instead
// is a finding).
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
        const Header h{uint32_t(size), type, {}, callId};
        return Write(&h, sizeof h) && Write(payload, size);
    }
    // A frame as the control byte says; false when the peer is to send nothing more
    // (it stalled, lied about a size, or the server ended the connection).
    bool SendAs(uint8_t control, uint64_t callId, const uint8_t* payload, size_t size) {
        if ((control & 0x0F) == wire::kRequest) OnRequest(callId, payload, size);
        Header h{uint32_t(size), uint8_t(control & 0x0F), {}, callId};
        if (control & kFalseSize) {
            if (size >= 4)
                std::memcpy(&h.size, payload, 4);
            else
                h.size = uint32_t(size) + 1;
        }
        if (control & kStalled) {
            Write(&h, sizeof h) && Write(payload, size / 2);
            return false;
        }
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
        return sent && !(control & kFalseSize);
    }
    // Reads until the reply to callId; callbacks get a failed reply. False at the end of the
    // connection; a server that sends nothing for 30 s ends the run.
    bool AwaitReply(uint64_t callId, std::vector<uint8_t>* reply = nullptr) {
        for (;;) {
            Header h{};
            std::vector<uint8_t> payload;
            if (!Read(&h, sizeof h)) return false;
            payload.resize(h.size);
            if (!Read(payload.data(), payload.size())) return false;
            if (h.type == wire::kReply) OnReply(h.callId, payload);
            if (h.type == wire::kReply && h.callId == callId) {
                if (reply) *reply = std::move(payload);
                return true;
            }
            // A call of the server: E_FAIL, no error information (releases and keep-alive answers need none).
            if (h.type != wire::kReply && h.type != wire::kAlive && h.callId != 0) {
                uint8_t failed[5] = {};
                const int32_t hr = E_FAIL;
                std::memcpy(failed, &hr, sizeof hr);
                if (!Send(wire::kReply, h.callId, failed, sizeof failed)) return false;
            }
        }
    }

protected:
    // A request the peer sends, and a reply it reads (for counting).
    virtual void OnRequest(uint64_t, const uint8_t*, size_t) {}
    virtual void OnReply(uint64_t, const std::vector<uint8_t>&) {}

private:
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
};

// The last call of a peer that kept to the protocol: QueryInterface of its object 1 for
// IUnknown, answered once everything before it has been. The server must take it and
// answer it; one that ends the connection instead is counted ("peers kept to the
// protocol": "unanswered") and ends the run.
inline void AwaitLastReply(Client& peer) {
    uint8_t query[24] = {1};
    std::memcpy(query + 8, &IID_IUnknown, 16);
    if (peer.Send(wire::kQuery, kLastCall, query, sizeof query) && peer.AwaitReply(kLastCall)) {
        CountReply("peers kept to the protocol", "answered");
        return;
    }
    CountReply("peers kept to the protocol", "unanswered");
    std::fprintf(stderr, "the server did not answer a peer that kept to the protocol\n");
    std::abort();
}

}  // namespace rechnova::fuzz::rpcpeer
