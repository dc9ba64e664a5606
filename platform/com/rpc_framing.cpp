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
// A payload up to this size is read into its place at once; a larger one in pieces.
constexpr size_t kFirstPiece = 64u << 10;
}  // namespace

uint8_t* FrameReader::PayloadSpace(size_t have, size_t& want) {
    const size_t size = m_header.size;
    if (size <= kFirstPiece) {
        if (m_payload.size() != size) m_payload.resize(size);
        want = size - have;
        return m_payload.data() + have;
    }
    if (m_pieces.empty() || m_lastUsed == m_pieces.back().size) {
        // Each piece as large as what came before: the bytes held stay below
        // twice what arrived, and nothing is copied until the frame is complete.
        const size_t piece = std::min(size - have, std::max(kFirstPiece, have));
        m_pieces.push_back({std::make_unique_for_overwrite<uint8_t[]>(piece), piece});
        m_lastUsed = 0;
    }
    Piece& last = m_pieces.back();
    want = last.size - m_lastUsed;
    return last.data.get() + m_lastUsed;
}

void FrameReader::Join() {
    if (m_pieces.empty()) return;
    m_payload.clear();
    m_payload.reserve(m_header.size);
    for (Piece& piece : m_pieces) {
        m_payload.insert(m_payload.end(), piece.data.get(), piece.data.get() + piece.size);
        piece.data.reset();
    }
    m_pieces.clear();
}

FrameReader::Step FrameReader::Read(int fd, bool wait, size_t* budget) {
    constexpr size_t kBuffer = 16u << 10;
    // Only the first read waits: a frame that comes in pieces is not waited
    // for here (a peer that sends a byte now and then holds up no thread).
    int flags = wait ? 0 : MSG_DONTWAIT;
    for (;;) {
        uint8_t* target = nullptr;
        size_t want = 0;
        const bool inHeader = m_got < sizeof m_header;
        if (inHeader) {
            target = reinterpret_cast<uint8_t*>(&m_header) + m_got;
            want = sizeof m_header - m_got;
        } else {
            const size_t have = m_got - sizeof m_header;
            if (have == m_header.size) {
                Join();
                return Step::Frame;
            }
            if (m_askRoom && !m_granted) return Step::Room;
            target = PayloadSpace(have, want);
        }
        const bool socketEmpty = m_bufferPos >= m_bufferEnd;
        if (socketEmpty && budget && *budget == 0) return Step::More;
        size_t n = 0;
        if (!socketEmpty) {  // bytes read before
            n = std::min(want, m_bufferEnd - m_bufferPos);
            std::memcpy(target, m_buffer.data() + m_bufferPos, n);
            m_bufferPos += n;
        } else if (want >= kBuffer || (m_buffer.empty() && inHeader)) {
            // A large payload goes straight where it belongs; so does the first
            // header, so that a connection that sends nothing holds no buffer.
            if (budget) want = std::min(want, *budget);
            const ssize_t got = ::recv(fd, target, want, flags);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::More;
            if (got <= 0) return Step::Failed;
            n = size_t(got);
            if (budget) *budget -= std::min(*budget, n);
            flags = MSG_DONTWAIT;
        } else {  // one read for this frame's rest and what follows it
            if (m_buffer.size() < kBuffer) m_buffer.resize(kBuffer);
            m_bufferPos = m_bufferEnd = 0;
            const ssize_t got = ::recv(fd, m_buffer.data(), kBuffer, flags);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::More;
            if (got <= 0) return Step::Failed;
            m_bufferEnd = size_t(got);
            if (budget) *budget -= std::min(*budget, m_bufferEnd);
            flags = MSG_DONTWAIT;
            continue;
        }
        if (m_got == 0) m_started = Clock::now();
        m_got += n;
        if (!inHeader && !m_pieces.empty()) m_lastUsed += n;
        if (inHeader && m_got == sizeof m_header) {
            if (m_header.size > kMaxMessage || m_header.size > m_limit) return Step::Failed;
            m_payload.clear();
            m_granted = false;
            if (m_header.size == 0) return Step::Frame;
        }
    }
}

void FrameReader::Take(Header& h, std::vector<uint8_t>& payload) {
    h = m_header;
    payload = std::move(m_payload);
    m_payload = {};
    m_pieces.clear();
    m_lastUsed = 0;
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
