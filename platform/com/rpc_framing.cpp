// Frames of the socket protocol and the values inside them: time-outs, whole
// writes, the non-blocking frame reader, and the wire form of texts and objects.
#include "rpc_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>

namespace rechnova::rpc {

std::chrono::milliseconds CallTimeout() {
    if (const char* text = std::getenv("RECHNOVA_CALL_TIMEOUT_MS")) {
        char* end = nullptr;
        const long long ms = std::strtoll(text, &end, 10);
        constexpr long long kMost = 30LL * 24 * 3600 * 1000;
        if (end != text && *end == '\0' && ms > 0) return std::chrono::milliseconds(std::min(ms, kMost));
    }
    return std::chrono::minutes(10);
}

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

FrameReader::Step FrameReader::Read(int fd) {
    for (;;) {
        uint8_t* target = nullptr;
        size_t want = 0;
        if (m_got < sizeof m_header) {
            target = reinterpret_cast<uint8_t*>(&m_header) + m_got;
            want = sizeof m_header - m_got;
        } else {
            const size_t have = m_got - sizeof m_header;
            if (have == m_header.size) return Step::Frame;
            if (m_payload.size() == have)
                m_payload.resize(std::min<size_t>(m_header.size, have + std::max<size_t>(have, 64u << 10)));
            target = m_payload.data() + have;
            want = m_payload.size() - have;
        }
        ssize_t n = ::recv(fd, target, want, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::More;
        if (n <= 0) return Step::Failed;
        if (m_got == 0) m_started = Clock::now();
        m_got += size_t(n);
        if (m_got == sizeof m_header) {
            if (m_header.size > kMaxMessage) return Step::Failed;
            m_payload.clear();
            if (m_header.size == 0) return Step::Frame;
        }
    }
}

void FrameReader::Take(Header& h, std::vector<uint8_t>& payload) {
    h = m_header;
    payload = std::move(m_payload);
    m_payload = {};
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
