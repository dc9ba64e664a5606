// The wire form of the local-server protocol's calls, made from the type
// information: the arguments of a Request as a generated stub reads them, the
// [out] values of a Reply as a generated proxy reads them, and a reader of
// whole replies written apart from the generated code, which tells what a
// proxy's call must answer for the bytes a server sent. Shared by the seed
// builder (fuzz_seeds) and the targets of the protocol (fuzz_rpc, fuzz_rpcclient).
#pragma once

#include <rechnova/com.h>
#include <rechnova/typeinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rechnova::fuzz::wire {

using typeinfo::BaseType;
using typeinfo::Direction;
using typeinfo::Param;
using typeinfo::Slot;

// The message types and the frame header of the protocol (platform/com/rpc_internal.h).
constexpr uint8_t kRequest = 1, kReply = 2, kRelease = 3, kCreate = 4, kQuery = 5, kKeepAlive = 6, kAlive = 7;
struct Header {
    uint32_t size;
    uint8_t type, pad[3];
    uint64_t callId;
};
static_assert(sizeof(Header) == 16);
constexpr uint32_t kMaxMessage = 64u << 20;

inline bool IsOut(const Param& p) { return p.direction != Direction::In; }

// Little-endian bytes, as both ends of the protocol write them.
class Bytes {
public:
    template <class T>
    Bytes& Pod(T value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        m_bytes.insert(m_bytes.end(), p, p + sizeof value);
        return *this;
    }
    Bytes& Raw(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
        return *this;
    }
    // A BSTR: flag, length in characters, the characters (wchar_t); null: the flag 0 alone.
    Bytes& Text(const std::optional<std::wstring>& text) {
        Pod<uint8_t>(text ? 1 : 0);
        if (text) Pod(uint32_t(text->size())).Raw(text->data(), text->size() * sizeof(wchar_t));
        return *this;
    }
    // An object reference: 0 null, 1 an object of the writer, 2 an object of the reader.
    Bytes& Object(uint8_t tag, uint64_t id) {
        Pod(tag);
        if (tag != 0) Pod(id);
        return *this;
    }
    const std::vector<uint8_t>& Get() const { return m_bytes; }
    std::string String() const { return std::string(m_bytes.begin(), m_bytes.end()); }

private:
    std::vector<uint8_t> m_bytes;
};

// The values a builder gives the parameters of a call.
struct Values {
    // An [in] text (and an [in, out] text, which the protocol does not carry) by parameter name.
    std::function<std::optional<std::wstring>(const Param&)> text = [](const Param&) { return std::wstring(L"1"); };
    // The reference of an [in] interface: tag and id.
    std::function<std::pair<uint8_t, uint64_t>(const Param&)> object = [](const Param&) {
        return std::pair<uint8_t, uint64_t>(0, 0);
    };
    LONG number = 1;
    double real = 1.0;
    DATE date = 45292.0;  // 2024-01-01
    VARIANT_BOOL flag = VARIANT_TRUE;
};

// One scalar of the parameter's kind.
inline void Scalar(Bytes& b, const Param& p, const Values& v) {
    switch (p.base) {
    case BaseType::Long: b.Pod<int32_t>(v.number); break;
    case BaseType::Enum: b.Pod<int32_t>(0); break;
    case BaseType::Double: b.Pod(v.real); break;
    case BaseType::Date: b.Pod(v.date); break;
    case BaseType::VariantBool: b.Pod<int16_t>(v.flag); break;
    default: break;
    }
}

// One value of the parameter's kind: a text, an object reference or a scalar.
inline void Value(Bytes& b, const Param& p, const Values& v) {
    if (p.base == BaseType::Bstr)
        b.Text(v.text(p));
    else if (p.base == BaseType::Interface)
        b.Object(v.object(p).first, v.object(p).second);
    else
        Scalar(b, p, v);
}

// The payload of a Request: object id, IID, slot, then the arguments as the stub reads them
// ([in] values; for [out] and [in, out] whether the caller passed a pointer and a scalar's value).
inline Bytes Request(uint64_t object, const GUID& iid, uint32_t slot, const Slot& s, const Values& v = {}) {
    Bytes b;
    b.Pod(object).Pod(iid).Pod(slot);
    for (const Param& p : s.params) {
        if (!IsOut(p)) {
            Value(b, p, v);
            continue;
        }
        b.Pod<uint8_t>(1);
        if (p.base != BaseType::Bstr && p.base != BaseType::Interface) Scalar(b, p, v);
    }
    return b;
}

// The [out] values of a Reply in parameter order, as a stub writes them.
inline void ReplyValues(Bytes& b, const Slot& s, const Values& v) {
    for (const Param& p : s.params)
        if (IsOut(p)) Value(b, p, v);
}

// A frame: header and payload.
inline std::string Frame(uint8_t type, uint64_t callId, const std::vector<uint8_t>& payload) {
    Bytes b;
    b.Pod(Header{uint32_t(payload.size()), type, {}, callId}).Raw(payload.data(), payload.size());
    return b.String();
}

// The next piece of a target's input laid out as [control][size, 2 bytes little-endian][bytes]
// (the size cut to what is left); false at the end of the input.
struct Chunk {
    uint8_t control;
    const uint8_t* bytes;
    size_t size;
};
inline bool NextChunk(const uint8_t*& data, size_t& size, Chunk& chunk) {
    if (size == 0) return false;
    chunk.control = data[0];
    size_t length = size >= 3 ? size_t(data[1]) | size_t(data[2]) << 8 : 0;
    const size_t head = std::min<size_t>(size, 3);
    data += head;
    size -= head;
    chunk.bytes = data;
    chunk.size = std::min(length, size);
    data += chunk.size;
    size -= chunk.size;
    return true;
}

// ---------------------------------------------------------------- what a proxy must make of a reply

// One [out] or [in, out] value as a reply carries it.
struct OutValue {
    BaseType base;
    int64_t number = 0;  // Long, Enum, VariantBool
    double real = 0;     // Double, Date (compared by their bytes)
    std::optional<std::wstring> text;
    bool isObject = false;  // an object of the peer's (tag 1), not null
    uint64_t object = 0;    // its id
};

// What a call of slot `s` must answer when the stream of frames `stream` is all a server
// sends before it ends its side (the call's id `callId`): the HRESULT and, for a
// reply whose values came, the values in the order of the [out] and [in, out]
// parameters. The caller is taken to have exported no object: a reference of tag 2
// resolves to nothing.
struct Expected {
    HRESULT hr = S_OK;
    bool values = false;  // the reply carried values: they are the call's
    std::vector<OutValue> outs;
};

namespace detail {

class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Take(void* out, size_t n) {
        if (!m_ok || m_size - m_pos < n) return m_ok = false;
        std::memcpy(out, m_data + m_pos, n);
        m_pos += n;
        return true;
    }
    template <class T>
    T Pod() {
        T value{};
        Take(&value, sizeof value);
        return value;
    }
    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_pos == m_size; }
    void Fail() { m_ok = false; }
    std::optional<std::wstring> Text() {
        if (!Pod<uint8_t>() || !m_ok) return std::nullopt;
        const uint32_t length = Pod<uint32_t>();
        if (!m_ok || (m_size - m_pos) / sizeof(wchar_t) < length) {
            m_ok = false;
            return std::nullopt;
        }
        std::wstring text(length, L'\0');
        if (length) std::memcpy(text.data(), m_data + m_pos, length * sizeof(wchar_t));
        m_pos += length * sizeof(wchar_t);
        return text;
    }

private:
    const uint8_t* m_data;
    size_t m_size, m_pos = 0;
    bool m_ok = true;
};

}  // namespace detail

constexpr HRESULT kInvalidData = (HRESULT)0x8001010F;   // RPC_E_INVALID_DATA
constexpr HRESULT kDisconnected = (HRESULT)0x80010108;  // RPC_E_DISCONNECTED

inline Expected ExpectedAnswer(const Slot& s, const std::string& stream, uint64_t callId) {
    Expected e;
    // The frames up to the reply to the call; any other message is served or ignored by the client.
    size_t at = 0;
    std::string payload;
    for (;;) {
        Header h{};
        if (stream.size() - at < sizeof h) {
            e.hr = kDisconnected;
            return e;
        }
        std::memcpy(&h, stream.data() + at, sizeof h);
        at += sizeof h;
        if (h.size > kMaxMessage || stream.size() - at < h.size) {
            e.hr = kDisconnected;
            return e;
        }
        if (h.type == kReply && h.callId == callId) {
            payload = stream.substr(at, h.size);
            break;
        }
        at += h.size;
    }
    detail::Cursor r(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    const HRESULT hr = r.Pod<int32_t>();
    if (r.Pod<uint8_t>()) {  // error information
        r.Text();
        r.Pod<GUID>();
        r.Text();
    }
    if (!r.Ok()) {
        e.hr = kInvalidData;
        return e;
    }
    if (FAILED(hr) && r.AtEnd()) {  // a failure without values
        e.hr = hr;
        return e;
    }
    for (const Param& p : s.params) {
        if (!IsOut(p)) continue;
        OutValue v;
        v.base = p.base;
        switch (p.base) {
        case BaseType::Bstr: v.text = r.Text(); break;
        case BaseType::Interface: {
            const uint8_t tag = r.Pod<uint8_t>();
            if (tag == 0) break;
            v.isObject = true;
            v.object = r.Pod<uint64_t>();
            if (tag != 1) r.Fail();  // 2: an object of the caller's (none here); above: no reference
            break;
        }
        case BaseType::Long:
        case BaseType::Enum: v.number = r.Pod<int32_t>(); break;
        case BaseType::VariantBool: v.number = r.Pod<int16_t>(); break;
        case BaseType::Double:
        case BaseType::Date: v.real = r.Pod<double>(); break;
        }
        e.outs.push_back(v);
    }
    if (!r.Ok()) {
        e.outs.clear();
        e.hr = kInvalidData;
        return e;
    }
    e.hr = hr;
    e.values = true;
    return e;
}

}  // namespace rechnova::fuzz::wire
