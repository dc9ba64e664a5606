// fuzz_rpc's twin calls: the values a reply of the engine's interfaces carried over the
// socket against those of the same member called in this process, on the same object,
// with the same [in] values (through the generated invoker, not the stubs), right after
// the reply came. Only members that change nothing are called twice: a property's
// getter and a Get… method (a GetNext… moves on, and is not); of GetXML the file it
// wrote and its time stamp are not compared with the twin's (the twin writes another file,
// maybe in another second), but the file the reply names must exist and carry the reply's
// time stamp (CheckWrittenFile). The server's connection of a peer is found by the peer's own
// socket address (each peer binds one of its own before it connects).
#pragma once

#include "fuzzwire.h"
#include "rpcpeer.h"
#include "rpc_internal.h"

#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/dispinvoke.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rechnova::fuzz::rpctwin {

using typeinfo::BaseType;
using wire::OutValue;

// A socket connected to `path` from an abstract address of its own; the address in `bound`.
inline int ConnectBound(const std::string& path, std::string& bound) {
    static std::atomic<unsigned> next{0};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    const std::string name = "rechnova-fuzz-peer-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    std::memcpy(own.sun_path + 1, name.data(), name.size());
    const socklen_t ownLength = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    sockaddr_un server{};
    server.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof server.sun_path || ::bind(fd, reinterpret_cast<sockaddr*>(&own), ownLength) != 0)
        std::abort();
    std::memcpy(server.sun_path, path.c_str(), path.size() + 1);
    int result;
    while ((result = ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server)) != 0 && errno == EINTR) {
    }
    if (result != 0) std::abort();
    bound.assign(reinterpret_cast<const char*>(&own), ownLength);
    return fd;
}

// The server's connection of the peer bound to `bound`; null when it has none.
inline std::shared_ptr<rpc::Connection> ServerConnection(const std::string& bound) {
    rpc::ServerState& server = rpc::Server();
    const std::lock_guard<std::mutex> lock(server.mutex);
    for (const auto& connection : server.connections) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(connection->Fd(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            std::string(reinterpret_cast<const char*>(&peer), length) == bound)
            return connection;
    }
    return nullptr;
}

// Whether a second call of the member changes nothing that the first one's values tell.
inline bool ChangesNothing(const typeinfo::Slot& s) {
    if (s.kind == typeinfo::SlotKind::PropGet) return true;
    return s.kind == typeinfo::SlotKind::Method && s.name.starts_with("Get") && !s.name.starts_with("GetNext");
}

// An [out] value that a second call gives otherwise by its nature.
inline bool OwnToEachCall(const typeinfo::Slot& s, const typeinfo::Param& p) {
    return p.base == BaseType::Interface || (s.name == "GetXML" && (p.name == "pbstrOutputFile" || p.name == "plTimestamp"));
}

// The member `slot` of the core's interface `name` called on `object` (its layout is that
// interface's whatever the IID it was asked for); DISP_E_MEMBERNOTFOUND for an interface
// without an invoker here.
inline HRESULT CallSlot(std::string_view name, void* object, size_t slot, std::span<VARIANT> args) {
    using namespace rechnova::dispatch;
    if (name == "IRechnova") return InterfaceTraits<IRechnova>::InvokeSlot(static_cast<IRechnova*>(object), slot, args, nullptr);
    if (name == "IGeneralInvoiceResult")
        return InterfaceTraits<IGeneralInvoiceResult>::InvokeSlot(static_cast<IGeneralInvoiceResult*>(object), slot, args, nullptr);
    if (name == "IGeneralInvoiceRequest")
        return InterfaceTraits<IGeneralInvoiceRequest>::InvokeSlot(static_cast<IGeneralInvoiceRequest*>(object), slot, args, nullptr);
    if (name == "IAddress") return InterfaceTraits<IAddress>::InvokeSlot(static_cast<IAddress*>(object), slot, args, nullptr);
    if (name == "IServiceExInput")
        return InterfaceTraits<IServiceExInput>::InvokeSlot(static_cast<IServiceExInput*>(object), slot, args, nullptr);
    return DISP_E_MEMBERNOTFOUND;
}

// The core's type information of the interface `name`; null when it has none.
inline const typeinfo::Interface* CoreInterface(std::string_view name) {
    for (const typeinfo::Interface& itf : typeinfo::RECHNOVA450Lib::library.interfaces)
        if (itf.name == name) return &itf;
    return nullptr;
}

// Owns the twin call's VARIANTs.
struct Variants {
    std::vector<VARIANT> values;
    explicit Variants(size_t n) : values(n) {
        for (VARIANT& v : values) VariantInit(&v);
    }
    ~Variants() {
        for (VARIANT& v : values) VariantClear(&v);
    }
};

// A reply value and the twin's of one [out] parameter are the same (a null text as an empty one).
inline bool Same(const OutValue& got, const VARIANT& twin) {
    switch (got.base) {
    case BaseType::Bstr: {
        const std::wstring mine = twin.vt == VT_BSTR && twin.bstrVal ? std::wstring(twin.bstrVal, SysStringLen(twin.bstrVal)) : L"";
        return got.text.value_or(L"") == mine;
    }
    case BaseType::Long:
    case BaseType::Enum: return twin.vt == VT_I4 && got.number == twin.lVal;
    case BaseType::VariantBool: return twin.vt == VT_BOOL && got.number == twin.boolVal;
    case BaseType::Double: return twin.vt == VT_R8 && rpcpeer::judge::SameReal(got.real, twin.dblVal);
    case BaseType::Date: return twin.vt == VT_DATE && rpcpeer::judge::SameReal(got.real, twin.date);
    case BaseType::Interface: return true;
    }
    return true;
}

inline std::string Shown(const OutValue& v) {
    if (v.base == BaseType::Bstr) {
        std::string text;
        for (wchar_t c : v.text.value_or(L"")) text += c < 0x80 ? char(c) : '?';
        return "\"" + text + "\"";
    }
    if (v.base == BaseType::Double || v.base == BaseType::Date) return std::to_string(v.real);
    return std::to_string(v.number);
}

// GetXML's reply over the socket (its [out] values `outs` of the member `s`): a file it names
// exists, and carries the reply's time stamp as its request_timestamp; a finding (abort) when not.
inline void CheckWrittenFile(const typeinfo::Slot& s, const std::vector<OutValue>& outs) {
    std::wstring file;
    std::optional<long long> timestamp;
    size_t k = 0;
    for (const typeinfo::Param& p : s.params) {
        if (!wire::IsOut(p)) continue;
        const OutValue& value = outs[k++];
        if (p.name == "pbstrOutputFile") file = value.text.value_or(L"");
        if (p.name == "plTimestamp") timestamp = value.number;
    }
    if (file.empty()) return;
    std::string path;
    for (wchar_t c : file) path += c < 0x80 ? char(c) : '?';
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "GetXML's reply over the socket names the file %s, which does not exist\n", path.c_str());
        std::abort();
    }
    std::string text;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
    const std::string stamp = timestamp ? "request_timestamp=\"" + std::to_string(*timestamp) + "\"" : std::string();
    if (timestamp && text.find(stamp) == std::string::npos) {
        std::fprintf(stderr, "GetXML's reply over the socket gives the time stamp %lld, which its file %s does not carry\n",
                     *timestamp, path.c_str());
        std::abort();
    }
    CountReply("GetXML over the socket", "its file carries the reply's time stamp");
}

// The twin of the request `request` (payload as sent) whose reply is `reply`, for the
// peer bound to `bound`: a finding (abort) when its values differ from the reply's.
// False when no twin was called (a member that changes something, a failed reply, an
// object the server does not hold, a reference to a peer's object).
inline bool Check(const std::string& bound, const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply,
                  std::span<const typeinfo::Interface> library) {
    const std::optional<rpcpeer::judge::RequestHead> head = rpcpeer::judge::ReadRequestHead(request);
    if (!head) return false;
    const auto [id, iid, slot] = *head;
    const typeinfo::Interface* itf = nullptr;
    for (const typeinfo::Interface& candidate : library)
        if (IsEqualIID(candidate.iid, iid)) itf = &candidate;
    if (itf == nullptr || slot >= itf->slots.size()) return false;
    const typeinfo::Slot& s = itf->slots[slot];
    const typeinfo::Interface* core = CoreInterface(itf->name);
    if (core == nullptr || slot >= core->slots.size() || core->slots[slot].name != s.name || !ChangesNothing(s))
        return false;
    rpcpeer::judge::Cursor in(request.data() + 28, request.size() - 28);
    const auto args = rpcpeer::judge::ReadArguments(in, s);
    rpcpeer::judge::Cursor out(reply.data(), reply.size());
    HRESULT hr = S_OK;
    if (!args || !rpcpeer::judge::ReadHead(out, hr) || FAILED(hr)) return false;
    std::vector<uint8_t> tags;
    const auto outs = rpcpeer::judge::ReadOuts(out, s, tags);
    if (!outs) return false;
    for (bool pointer : args->pointers)
        if (!pointer) return false;
    const std::shared_ptr<rpc::Connection> connection = ServerConnection(bound);
    if (!connection) return false;

    Variants call(s.params.size());
    std::vector<IUnknown*> held;
    struct Release {
        std::vector<IUnknown*>& held;
        ~Release() {
            for (IUnknown* object : held) object->Release();
        }
    } release{held};
    size_t in_ = 0, inOut = 0;
    for (size_t i = 0; i < s.params.size(); ++i) {
        const typeinfo::Param& p = s.params[i];
        VARIANT& v = call.values[i];
        const bool isOut = wire::IsOut(p);
        const bool scalar = p.base != BaseType::Bstr && p.base != BaseType::Interface;
        if (isOut && !(p.direction == typeinfo::Direction::InOut && scalar)) {
            if (isOut && scalar) ++inOut;
            continue;
        }
        const OutValue& value = isOut ? args->inOuts[inOut++] : args->ins[in_];
        const uint8_t tag = isOut ? 0 : args->inTags[in_];
        if (!isOut) ++in_;
        switch (p.base) {
        case BaseType::Bstr:
            v.vt = VT_BSTR;
            v.bstrVal = value.text ? SysAllocStringLen(value.text->data(), UINT(value.text->size())) : nullptr;
            break;
        case BaseType::Long:
        case BaseType::Enum: v.vt = VT_I4; v.lVal = LONG(value.number); break;
        case BaseType::VariantBool: v.vt = VT_BOOL; v.boolVal = VARIANT_BOOL(value.number); break;
        case BaseType::Double: v.vt = VT_R8; v.dblVal = value.real; break;
        case BaseType::Date: v.vt = VT_DATE; v.date = value.real; break;
        case BaseType::Interface: {
            v.vt = VT_UNKNOWN;
            v.punkVal = nullptr;
            if (tag == 0) break;
            if (tag != 2) return false;  // the peer's own object: not called from here
            const typeinfo::Interface* of = nullptr;
            for (const typeinfo::Interface& other : library)
                if (other.name == p.base_name) of = &other;
            void* object = of ? connection->Exported(value.object, of->iid) : nullptr;
            if (!object) return false;
            held.push_back(static_cast<IUnknown*>(object));
            static_cast<IUnknown*>(object)->AddRef();
            v.punkVal = static_cast<IUnknown*>(object);
            break;
        }
        }
    }
    void* object = connection->Exported(id, iid);
    if (!object) return false;
    held.push_back(static_cast<IUnknown*>(object));
    const HRESULT twinHr = CallSlot(itf->name, object, slot, call.values);
    const std::string name = std::string(itf->name) + "." + std::string(s.name);
    if (twinHr != hr) {
        std::fprintf(stderr, "the reply to %s over the socket answered %08X, the same call in the process %08X\n",
                     name.c_str(), unsigned(hr), unsigned(twinHr));
        std::abort();
    }
    size_t k = 0;
    for (size_t i = 0; i < s.params.size(); ++i) {
        const typeinfo::Param& p = s.params[i];
        if (!wire::IsOut(p)) continue;
        const OutValue& got = (*outs)[k++];
        if (OwnToEachCall(s, p) || Same(got, call.values[i])) continue;
        OutValue twin;
        twin.base = p.base;
        const VARIANT& t = call.values[i];
        if (t.vt == VT_BSTR && t.bstrVal) twin.text = std::wstring(t.bstrVal, SysStringLen(t.bstrVal));
        twin.number = t.vt == VT_I4 ? t.lVal : t.vt == VT_BOOL ? t.boolVal : 0;
        twin.real = t.vt == VT_R8 ? t.dblVal : t.vt == VT_DATE ? t.date : 0;
        std::fprintf(stderr, "the reply to %s over the socket differs from the same call in the process: %s is %s, in the process %s\n",
                     name.c_str(), std::string(p.name).c_str(), Shown(got).c_str(), Shown(twin).c_str());
        std::abort();
    }
    if (s.name == "GetXML") CheckWrittenFile(s, *outs);
    CountReply("twin calls", name + " the same");
    return true;
}

}  // namespace rechnova::fuzz::rpctwin
