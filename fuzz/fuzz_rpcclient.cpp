// The client side of the local-server protocol against a hostile server: a
// generated proxy of one of the engine's five interfaces (the core's library,
// which the marshalling library registers for every client) calls one member
// over a connection whose other end, a socket pair in this process, answers
// with the bytes of the input and then ends its side. The call's [in]
// arguments are plain values, the caller's [in, out] values markers, and its
// [in] interfaces proxies of the server's objects; the client has exported
// nothing.
//
// Checks: no fault of the sanitizers, no leak; the call answers what a reader
// of the protocol written apart from the generated code (fuzzwire.h) makes of
// the bytes: the reply's HRESULT with exactly the values the reply carried
// (texts, numbers, statuses; an object reference of the server's as a proxy of
// that id), or, for a reply that cannot be read whole (malformed lengths,
// wrong kinds, cut values, references to nothing) or none at all, an RPC
// error (RPC_E_INVALID_DATA, RPC_E_DISCONNECTED), and then every pure [out]
// value empty (null text, null interface, 0, VARIANT_FALSE) and every
// [in, out] value as the caller passed it; a failure without values leaves
// them so too.
//
// Input: byte 0 the interface (of the five, in the type library's order), byte
// 1 the member (its slot), then chunks of [control][size, 2 bytes
// little-endian][bytes] (the last one cut to what is left), each written by
// itself: control 0x80 the bytes as they stand; else a frame of type (control
// & 0x0F) around them, to the call (call id 1) or, with 0x10, to another call.
// Seeds: written by fuzz_seeds into corpus/rpcclient (rpcseeds.h).
#include "fuzzenv.h"
#include "fuzzwire.h"

#include "rpc_internal.h"

#include <rechnova/Rechnova450_invoker.h>
#include <rechnova/Rechnova450_marshal.h>
#include <rechnova/Rechnova450_typeinfo.h>
#include <rechnova/rpc.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace wire = rechnova::fuzz::wire;
namespace lib = rechnova::typeinfo::RECHNOVA450Lib;
using rechnova::typeinfo::BaseType;
using rechnova::typeinfo::Direction;

constexpr LONG kInOutMarker = 4711;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_rpcclient: %s\n", what.c_str());
    std::abort();
}

// The hostile server: writes the chunks, each by itself, while it reads (and drops)
// what the client sends; then ends its side and reads until the client has gone.
void Serve(int fd, const std::vector<std::string>& chunks, const std::atomic<bool>& done) {
    size_t chunk = 0, at = 0;
    bool ended = false;
    char sink[4096];
    while (!done.load()) {
        if (!ended && chunk == chunks.size()) {
            ::shutdown(fd, SHUT_WR);
            ended = true;
        }
        pollfd p{fd, short(POLLIN | (ended ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
        if (!ended && (p.revents & POLLOUT)) {
            const std::string& bytes = chunks[chunk];
            const ssize_t n = bytes.size() == at ? 0 : ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            if (n > 0) at += size_t(n);
            if (at == bytes.size()) {
                ++chunk;
                at = 0;
            }
        }
    }
}

// The call's arguments: one VARIANT per parameter, in order.
class Arguments {
public:
    Arguments(const rechnova::typeinfo::Slot& slot, IUnknown* const* proxies) : m_slot(slot), m_args(slot.params.size()) {
        for (size_t i = 0; i < m_args.size(); ++i) {
            const auto& p = slot.params[i];
            VARIANT& v = m_args[i];
            VariantInit(&v);
            if (p.direction == Direction::Out || p.direction == Direction::OutRetval) continue;
            v.vt = rechnova::dispatch::VariantTypeOf(p.base);
            const bool inOut = p.direction == Direction::InOut;
            switch (p.base) {
            case BaseType::Bstr: v.bstrVal = SysAllocString(L"an argument"); break;
            case BaseType::Long:
            case BaseType::Enum: v.lVal = inOut ? kInOutMarker : 1; break;
            case BaseType::Double: v.dblVal = inOut ? kInOutMarker : 1.5; break;
            case BaseType::Date: v.date = inOut ? kInOutMarker : 45292.0; break;
            case BaseType::VariantBool: v.boolVal = inOut ? VARIANT_TRUE : VARIANT_FALSE; break;
            case BaseType::Interface:
                v.vt = VT_UNKNOWN;
                v.punkVal = ProxyFor(p.base_name, proxies);
                if (v.punkVal) v.punkVal->AddRef();
                break;
            }
        }
    }
    ~Arguments() {
        for (VARIANT& v : m_args) VariantClear(&v);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    std::span<VARIANT> Span() { return m_args; }

    // The values after the call against what the reply must have given.
    void Check(HRESULT hr, const wire::Expected& expected) const {
        if (hr != expected.hr) {
            char text[96];
            std::snprintf(text, sizeof text, "the call answered %08X, the reply says %08X", unsigned(hr),
                          unsigned(expected.hr));
            Fail(std::string(m_slot.name) + ": " + text);
        }
        size_t out = 0;
        for (size_t i = 0; i < m_args.size(); ++i) {
            const auto& p = m_slot.params[i];
            if (!wire::IsOut(p)) continue;
            const VARIANT& v = m_args[i];
            const std::string what = std::string(m_slot.name) + " " + std::string(p.name);
            if (expected.values) {
                CheckValue(v, expected.outs.at(out++), what);
            } else if (p.direction == Direction::InOut) {
                wire::OutValue marker;
                marker.base = p.base;
                marker.number = p.base == BaseType::VariantBool ? VARIANT_TRUE : kInOutMarker;
                marker.real = kInOutMarker;
                CheckValue(v, marker, what + " (the caller's value kept)");
            } else {
                wire::OutValue empty;
                empty.base = p.base;
                CheckValue(v, empty, what + " (empty after a failure)");
            }
        }
    }

private:
    static IUnknown* ProxyFor(std::string_view itf, IUnknown* const* proxies) {
        for (size_t i = 0; i < std::size(lib::interfaces); ++i)
            if (lib::interfaces[i].name == itf) return proxies[i];
        return nullptr;
    }

    static void CheckValue(const VARIANT& v, const wire::OutValue& want, const std::string& what) {
        bool same = false;
        switch (want.base) {
        case BaseType::Bstr:
            same = v.vt == VT_BSTR && (want.text ? v.bstrVal && std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) == *want.text
                                                 : v.bstrVal == nullptr);
            break;
        case BaseType::Long:
        case BaseType::Enum: same = v.vt == VT_I4 && v.lVal == want.number; break;
        case BaseType::VariantBool: same = v.vt == VT_BOOL && v.boolVal == want.number; break;
        case BaseType::Double: same = v.vt == VT_R8 && std::memcmp(&v.dblVal, &want.real, sizeof want.real) == 0; break;
        case BaseType::Date: same = v.vt == VT_DATE && std::memcmp(&v.date, &want.real, sizeof want.real) == 0; break;
        case BaseType::Interface: {
            if (v.vt != VT_DISPATCH) break;
            if (!want.isObject) {
                same = v.pdispVal == nullptr;
                break;
            }
            rechnova::rpc::IRpcProxy* proxy = nullptr;
            if (v.pdispVal && SUCCEEDED(v.pdispVal->QueryInterface(rechnova::rpc::IID_IRpcProxy,
                                                                   reinterpret_cast<void**>(&proxy))) && proxy) {
                same = proxy->Core()->id == want.object;
                proxy->Release();
            }
            break;
        }
        }
        if (!same) Fail(what + ": not the value the reply carried");
    }

    const rechnova::typeinfo::Slot& m_slot;
    std::vector<VARIANT> m_args;
};

template <class I>
HRESULT Invoke(IUnknown* proxy, size_t slot, std::span<VARIANT> args) {
    UINT argErr = 0;
    return rechnova::dispatch::InterfaceTraits<I>::InvokeSlot(static_cast<I*>(proxy), slot, args, &argErr);
}

HRESULT InvokeOn(size_t itf, IUnknown* proxy, size_t slot, std::span<VARIANT> args) {
    switch (itf) {
    case 0: return Invoke<IRechnova>(proxy, slot, args);
    case 1: return Invoke<IGeneralInvoiceResult>(proxy, slot, args);
    case 2: return Invoke<IAddress>(proxy, slot, args);
    case 3: return Invoke<IGeneralInvoiceRequest>(proxy, slot, args);
    default: return Invoke<IServiceExInput>(proxy, slot, args);
    }
}

}  // namespace

// The marshalling library and the client's tables of proxies live from one input to the next.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    rechnova::fuzz::LastInputs::KeepBesideArtifacts(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rechnova::fuzz::LastInputs::Keep(data, size);
    static rechnova::fuzz::FuzzFolders folders;
    static const bool registered = (rechnova::marshal::RECHNOVA450Lib::RegisterInterfaces(), true);
    (void)registered;
    if (size < 2) return 0;
    const size_t itf = data[0] % std::size(lib::interfaces);
    const auto& info = lib::interfaces[itf];
    const size_t slot = data[1] % info.slots.size();
    data += 2;
    size -= 2;

    // The server's bytes, chunk by chunk, and the stream they make.
    constexpr uint64_t kCall = 1;  // the first call of a new connection
    std::vector<std::string> chunks;
    std::string stream;
    wire::Chunk chunk{};
    while (wire::NextChunk(data, size, chunk)) {
        const std::vector<uint8_t> bytes(chunk.bytes, chunk.bytes + chunk.size);
        if (chunk.control & 0x80)
            chunks.emplace_back(bytes.begin(), bytes.end());
        else
            chunks.push_back(wire::Frame(chunk.control & 0x0F, (chunk.control & 0x10) ? kCall + 1 : kCall, bytes));
        stream += chunks.back();
    }
    const wire::Expected expected = wire::ExpectedAnswer(info.slots[slot], stream, kCall);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    std::atomic<bool> done{false};
    std::thread server(Serve, fds[1], std::cref(chunks), std::cref(done));
    {
        auto connection = std::make_shared<rechnova::rpc::Connection>(fds[0]);
        // Proxies of the server's objects 1 to 5, one of each interface.
        IUnknown* proxies[std::size(lib::interfaces)] = {};
        for (size_t i = 0; i < std::size(lib::interfaces); ++i) {
            proxies[i] = static_cast<IUnknown*>(connection->Import(i + 1, lib::interfaces[i].iid));
            if (!proxies[i]) std::abort();
        }
        {
            Arguments args(info.slots[slot], proxies);
            const HRESULT hr = InvokeOn(itf, proxies[itf], slot, args.Span());
            args.Check(hr, expected);
            SetErrorInfo(0, nullptr);
        }
        connection->Close();
        for (IUnknown* proxy : proxies) proxy->Release();
    }
    done = true;
    server.join();
    ::close(fds[1]);
    return 0;
}
