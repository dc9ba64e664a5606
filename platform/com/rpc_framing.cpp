// Frames of the socket protocol and the values inside them: time-outs, whole
// writes, the non-blocking frame reader, and the wire form of texts and objects.
#include "rpc_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace rechnova::rpc {

namespace {

// A positive whole number from the environment, or `fallback`.
long long EnvNumber(const char* name, long long fallback, long long most) {
    if (const char* text = std::getenv(name)) {
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (end != text && *end == '\0' && value > 0) return std::min(value, most);
    }
    return fallback;
}

constexpr long long kMostMs = 30LL * 24 * 3600 * 1000;
constexpr long long kTenMinutesMs = 10LL * 60 * 1000;

}  // namespace

std::chrono::milliseconds CallTimeout() {
    return std::chrono::milliseconds(EnvNumber("RECHNOVA_CALL_TIMEOUT_MS", kTenMinutesMs, kMostMs));
}

std::chrono::milliseconds ProgressTimeout() {
    return std::chrono::milliseconds(EnvNumber("RECHNOVA_CALL_PROGRESS_TIMEOUT_MS", kTenMinutesMs, kMostMs));
}

int MaxNesting() { return int(EnvNumber("RECHNOVA_RPC_MAX_NESTING", 64, 1024)); }

size_t MaxConnections() { return size_t(EnvNumber("RECHNOVA_RPC_MAX_CONNECTIONS", 256, 1 << 20)); }

std::chrono::milliseconds KeepAliveInterval(std::chrono::milliseconds callTimeout) {
    return std::clamp(callTimeout / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(5000));
}

int PollWait(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 60000));
}

bool WriteAll(int fd, const void* data, size_t size, Clock::time_point until) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            const int wait = PollWait(until);
            if (wait == 0) return false;
            if (::poll(&pfd, 1, wait) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool WriteFrame(int fd, const Header& h, const std::vector<uint8_t>& payload) {
    iovec parts[2] = {{const_cast<Header*>(&h), sizeof h}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = payload.empty() ? 1 : 2;
    ssize_t n = -1;
    do {
        n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        n = 0;
    }
    // What the peer did not take at once goes out as it takes it, within the call time-out.
    size_t sent = size_t(n);
    if (sent == sizeof h + payload.size()) return true;
    const auto until = Clock::now() + CallTimeout();
    if (sent < sizeof h && !WriteAll(fd, reinterpret_cast<const uint8_t*>(&h) + sent, sizeof h - sent, until))
        return false;
    const size_t fromPayload = sent > sizeof h ? sent - sizeof h : 0;
    return fromPayload >= payload.size() ||
           WriteAll(fd, payload.data() + fromPayload, payload.size() - fromPayload, until);
}

namespace {

// One read of at most `size` bytes, lowering `budget` (when given) by what it
// brought: the bytes read; kNothing when none are there now; -1 when the
// connection failed or ended.
constexpr ssize_t kNothing = -2;
ssize_t ReceiveSome(int fd, void* target, size_t size, int flags, size_t* budget) {
    for (;;) {
        const ssize_t got = ::recv(fd, target, size, flags);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothing;
        if (got <= 0) return -1;
        if (budget) *budget -= std::min(*budget, size_t(got));
        return got;
    }
}

}  // namespace

FrameReader::Step FrameReader::Read(int fd, bool wait, size_t* budget) {
    constexpr size_t kBuffer = 16u << 10;
    constexpr size_t kLargeRead = 256u << 10;
    // Only the first read waits: a frame that comes in pieces is not waited
    // for here (a peer that sends a byte now and then holds up no thread).
    int flags = wait ? 0 : MSG_DONTWAIT;
    for (;;) {
        if (m_got >= sizeof m_header) {
            const size_t have = m_payload.size();
            if (have == m_header.size) return Step::Frame;
            if (m_askRoom && !m_granted && Charge(m_header.size) > 0) return Step::Room;
            if (m_payload.capacity() < m_header.size) m_payload.reserve(m_header.size);  // its pages not touched yet
            const size_t want = m_header.size - have;
            if (m_bufferPos < m_bufferEnd) {  // bytes read before
                const size_t n = std::min(want, m_bufferEnd - m_bufferPos);
                m_payload.insert(m_payload.end(), m_buffer.data() + m_bufferPos, m_buffer.data() + m_bufferPos + n);
                m_bufferPos += n;
                m_got += n;
                continue;
            }
            if (budget && *budget == 0) return Step::More;
            if (want >= kBuffer) {
                // A large rest: read through the thread's scratch buffer and
                // appended; nothing of what follows the frame is taken.
                thread_local std::vector<uint8_t> scratch(kLargeRead);
                size_t ask = std::min(want, scratch.size());
                if (budget) ask = std::min(ask, *budget);
                const ssize_t got = ReceiveSome(fd, scratch.data(), ask, flags, budget);
                if (got == kNothing) return Step::More;
                if (got < 0) return Step::Failed;
                m_drained = size_t(got) < ask;
                m_payload.insert(m_payload.end(), scratch.data(), scratch.data() + got);
                m_got += size_t(got);
                flags = MSG_DONTWAIT;
                continue;
            }
        } else if (m_bufferPos < m_bufferEnd || m_buffer.empty()) {
            // The header: from bytes read before, else straight from the socket
            // (the first header too, so that a connection that sends nothing holds no buffer).
            auto* target = reinterpret_cast<uint8_t*>(&m_header) + m_got;
            size_t n = sizeof m_header - m_got;
            if (m_bufferPos < m_bufferEnd) {
                n = std::min(n, m_bufferEnd - m_bufferPos);
                std::memcpy(target, m_buffer.data() + m_bufferPos, n);
                m_bufferPos += n;
            } else {
                if (budget && *budget == 0) return Step::More;
                const ssize_t got = ReceiveSome(fd, target, n, flags, budget);
                if (got == kNothing) return Step::More;
                if (got < 0) return Step::Failed;
                m_drained = size_t(got) < n;
                n = size_t(got);
                flags = MSG_DONTWAIT;
            }
            if (m_got == 0) m_started = Clock::now();
            m_got += n;
            if (m_got == sizeof m_header) {
                if (m_header.size > kMaxMessage || m_header.size > m_limit) return Step::Failed;
                m_payload.clear();
                m_granted = false;
            }
            continue;
        }
        // One read for this frame's rest and what follows it.
        if (budget && *budget == 0) return Step::More;
        if (m_buffer.size() < kBuffer) m_buffer.resize(kBuffer);
        m_bufferPos = m_bufferEnd = 0;
        const ssize_t got = ReceiveSome(fd, m_buffer.data(), kBuffer, flags, budget);
        if (got == kNothing) return Step::More;
        if (got < 0) return Step::Failed;
        m_drained = size_t(got) < kBuffer;
        m_bufferEnd = size_t(got);
        flags = MSG_DONTWAIT;
    }
}

void FrameReader::Take(Header& h, std::vector<uint8_t>& payload) {
    h = m_header;
    payload = std::move(m_payload);
    m_payload = {};
    m_granted = false;
    m_got = 0;
}

// ================================================================ wire values

void Writer::Bstr(BSTR text) {
    Pod<uint8_t>(text ? 1 : 0);
    if (!text) return;
    const uint32_t length = SysStringLen(text);
    Pod(length);
    Raw(text, length * sizeof(wchar_t));
}

HRESULT Writer::Object(IUnknown* object, const IID& iid) {
    if (!object) {
        Pod<uint8_t>(0);
        return S_OK;
    }
    if (!m_connection) return E_UNEXPECTED;
    IRpcProxy* proxy = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IRpcProxy, reinterpret_cast<void**>(&proxy))) && proxy) {
        ProxyCore* core = proxy->Core();
        const bool peers = core->connection.get() == m_connection;
        const uint64_t id = core->id;
        proxy->Release();
        if (peers) {  // the peer's own object goes back as the peer's id
            Pod<uint8_t>(2);
            Pod(id);
            return S_OK;
        }
    }
    if (!FindInterface(iid)) return E_NOINTERFACE;
    uint64_t id = 0;
    HRESULT hr = m_connection->Export(object, iid, &id);
    if (FAILED(hr)) return hr;
    Pod<uint8_t>(1);
    Pod(id);
    return S_OK;
}

BSTR Reader::Bstr() {
    if (!Pod<uint8_t>()) return nullptr;
    const uint32_t length = Pod<uint32_t>();
    if (!m_ok || (m_size - m_pos) / sizeof(wchar_t) < length) {
        m_ok = false;
        return nullptr;
    }
    BSTR text = SysAllocStringLen(reinterpret_cast<const wchar_t*>(m_data + m_pos), length);
    m_pos += length * sizeof(wchar_t);
    if (!text) Fail(E_OUTOFMEMORY);
    return text;
}

void* Reader::Object(const IID& iid) {
    const uint8_t tag = Pod<uint8_t>();
    if (!m_ok || tag == 0) return nullptr;
    const uint64_t id = Pod<uint64_t>();
    if (!m_ok || !m_connection || tag > 2) {
        Fail(RPC_E_INVALID_DATA);
        return nullptr;
    }
    // tag 2: one of ours coming back, looked up in the export table (never taken as an address)
    void* object = tag == 2 ? m_connection->Exported(id, iid) : m_connection->Import(id, iid);
    if (!object) Fail(tag == 2 ? RPC_E_INVALID_OBJECT : E_NOINTERFACE);
    return object;
}

}  // namespace rechnova::rpc
