// A peer of the local-server socket protocol as fuzz_rpc drives it: it sends frames
// whole, in pieces, with false sizes or stalled, reads until the reply to one of
// its calls (the server's callbacks get a failed reply), and, when it kept to the
// protocol, ends with a last Query that the server answers once it has answered
// everything before it (AwaitLastReply: a server that ends the connection instead
// is a finding). The peer keeps the call id of every call it sent whole (Request,
// Create, Query): each must be answered exactly once; a second reply, a reply to no
// call, or a call still unanswered when the last Query's has come and the server has
// gone quiet is a finding. Told the interfaces (JudgeReplies), it also judges each reply
// against its call: what it reads as, and what it says (judge:: below).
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
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace rechnova::fuzz::rpcpeer {

constexpr HRESULT kInvalidObject = (HRESULT)0x80010114;  // RPC_E_INVALID_OBJECT

// What a call's reply must hold, judged against the call itself once a peer knows the
// interfaces (Client::JudgeReplies): a reply to a Create or a Query reads as exactly its
// HRESULT, error information and one object reference; a reply to a Request as its HRESULT
// and error information, then nothing (a failure) or exactly the [out] values of the member
// the request called, none more. "Invalid object" comes only for a request sent so: to an
// object the server never handed the peer under that interface (or one the peer released
// any of), with an unknown interface, or with an object of the server's among its values that
// it never handed out. For IKinds, whose members give back what they were given, the
// values themselves: JudgeKinds.
namespace judge {

using wire::OutValue;
using wire::detail::Cursor;

// The reply's head: its HRESULT and error information; false when it does not read.
inline bool ReadHead(Cursor& r, HRESULT& hr) {
    hr = r.Pod<int32_t>();
    if (r.Pod<uint8_t>()) {
        r.Text();
        r.Pod<GUID>();
        r.Text();
    }
    return r.Ok();
}

// One value of a parameter as the protocol carries it (a reference: tag, and id unless null).
inline OutValue ReadValue(Cursor& r, const typeinfo::Param& p, uint8_t* tag = nullptr) {
    OutValue v;
    v.base = p.base;
    switch (p.base) {
    case typeinfo::BaseType::Bstr: v.text = r.Text(); break;
    case typeinfo::BaseType::Interface: {
        const uint8_t t = r.Pod<uint8_t>();
        if (tag) *tag = t;
        if (t > 2) r.Fail();
        if (t != 0) {
            v.isObject = true;
            v.object = r.Pod<uint64_t>();
        }
        break;
    }
    case typeinfo::BaseType::Long:
    case typeinfo::BaseType::Enum: v.number = r.Pod<int32_t>(); break;
    case typeinfo::BaseType::VariantBool: v.number = r.Pod<int16_t>(); break;
    case typeinfo::BaseType::Double:
    case typeinfo::BaseType::Date: v.real = r.Pod<double>(); break;
    }
    return v;
}

// The head of a Request's payload: the object, the interface and the slot called.
struct RequestHead {
    uint64_t object;
    GUID iid;
    uint32_t slot;
};
inline std::optional<RequestHead> ReadRequestHead(const std::vector<uint8_t>& payload) {
    if (payload.size() < 28) return std::nullopt;
    RequestHead head;
    std::memcpy(&head.object, payload.data(), 8);
    std::memcpy(&head.iid, payload.data() + 8, 16);
    std::memcpy(&head.slot, payload.data() + 24, 4);
    return head;
}

// A request's values as the stub reads them: each [in] value, and of each [out] and [in, out]
// whether the caller passed a pointer (and an [in, out] scalar's value); exactly to the end.
struct Arguments {
    std::vector<OutValue> ins;          // by parameter, [in] ones only
    std::vector<uint8_t> inTags;        // of each [in] value: its reference's tag (0 for no reference)
    std::vector<bool> pointers;         // of each [out] and [in, out] parameter
    std::vector<OutValue> inOuts;       // the values of the [out] and [in, out] scalars (as the caller passed them)
};
inline std::optional<Arguments> ReadArguments(Cursor& r, const typeinfo::Slot& s) {
    Arguments a;
    for (const typeinfo::Param& p : s.params) {
        if (!wire::IsOut(p)) {
            uint8_t tag = 0;
            a.ins.push_back(ReadValue(r, p, &tag));
            a.inTags.push_back(tag);
            continue;
        }
        const bool present = r.Pod<uint8_t>() != 0;
        a.pointers.push_back(present);
        // A scalar's value follows its pointer, when there is one.
        if (p.base != typeinfo::BaseType::Bstr && p.base != typeinfo::BaseType::Interface) {
            OutValue absent;
            absent.base = p.base;
            a.inOuts.push_back(present ? ReadValue(r, p) : absent);
        }
    }
    if (!r.Ok() || !r.AtEnd()) return std::nullopt;
    return a;
}

// The [out] values of a reply, exactly to its end; nullopt when they do not read so.
// `tags`: of each, its reference's tag (0 for no reference).
inline std::optional<std::vector<OutValue>> ReadOuts(Cursor& r, const typeinfo::Slot& s, std::vector<uint8_t>& tags) {
    std::vector<OutValue> outs;
    for (const typeinfo::Param& p : s.params) {
        if (!wire::IsOut(p)) continue;
        uint8_t tag = 0;
        outs.push_back(ReadValue(r, p, &tag));
        tags.push_back(tag);
    }
    if (!r.Ok() || !r.AtEnd()) return std::nullopt;
    return outs;
}

inline bool SameReal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What IKinds' member `slot` gives back for `args` (kinds.h): false when its reply `hr`
// with `outs` (empty: none came) is not that. Members whose answer this peer cannot
// tell (a callback, the live object count) are taken as they come.
inline bool JudgeKinds(std::string_view member, const Arguments& args, HRESULT hr,
                       const std::optional<std::vector<OutValue>>& outs, std::string& why) {
    const bool pointers = std::all_of(args.pointers.begin(), args.pointers.end(), [](bool p) { return p; });
    const auto fail = [&](const std::string& what) {
        why = what;
        return false;
    };
    if (member == "CallBack" || member == "LiveObjects") return true;
    if (!pointers) return hr == E_POINTER ? true : fail("a null [out] pointer not answered E_POINTER");
    const auto flag = [](bool b) { return b ? int64_t(VARIANT_TRUE) : int64_t(VARIANT_FALSE); };
    std::vector<OutValue> want;
    HRESULT wantHr = S_OK;
    const auto out = [&](typeinfo::BaseType base, int64_t number = 0, double real = 0) {
        OutValue v;
        v.base = base;
        v.number = number;
        v.real = real;
        want.push_back(v);
    };
    using typeinfo::BaseType;
    if (member == "EchoText") {
        OutValue text;
        text.base = BaseType::Bstr;
        text.text = args.ins[0].text;
        want.push_back(text);
        out(BaseType::VariantBool, flag(!args.ins[0].text));
    } else if (member == "EchoValues") {
        out(BaseType::Long, args.ins[0].number);
        out(BaseType::Enum, args.ins[1].number);
        out(BaseType::Double, 0, args.ins[2].real);
        out(BaseType::Date, 0, args.ins[3].real);
        out(BaseType::VariantBool, args.ins[4].number);
    } else if (member == "Bump") {
        out(BaseType::Long, int32_t(uint32_t(args.inOuts[0].number) + 1u));
        out(BaseType::VariantBool, flag(true));
    } else if (member == "Answer") {
        wantHr = HRESULT(args.ins[0].number);
        out(BaseType::VariantBool, flag(args.ins[0].number == 0));
    } else if (member == "GetSelf") {
        if (args.ins[0].number != 0) return hr == E_FAIL ? true : fail("GetSelf asked to fail did not answer E_FAIL");
        if (hr != S_OK || !outs || outs->size() != 2 || !(*outs)[0].isObject || (*outs)[1].number != VARIANT_TRUE)
            return fail("GetSelf did not give an object and true");
        return true;
    } else if (member == "IsSelf") {
        if (args.inTags[0] != 0) return true;  // a reference: the server's own object or not
        out(BaseType::VariantBool, flag(false));
    } else if (member == "Hold" || member == "Spin") {
        out(BaseType::VariantBool, flag(true));
    } else {
        return true;
    }
    if (hr != wantHr) return fail("the HRESULT " + std::to_string(hr) + " where the member answers " + std::to_string(wantHr));
    if (FAILED(hr)) return true;  // a failure carries no values of its own
    if (!outs) return fail("no values");
    for (size_t i = 0; i < want.size(); ++i) {
        const OutValue &w = want[i], &g = (*outs)[i];
        if (w.number != g.number || !SameReal(w.real, g.real) || w.text != g.text || g.isObject)
            return fail("the value of [out] parameter " + std::to_string(i + 1) + " is not the one the call asked for");
    }
    return true;
}

}  // namespace judge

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
        if (type == wire::kRequest || type == wire::kCreate || type == wire::kQuery) Owed(type, callId, payload, size);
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
        // A whole call is owed exactly one reply; after a whole release the peer no longer
        // knows which of its objects the server still holds.
        if (!(control & kFalseSize) && (type == wire::kRequest || type == wire::kCreate || type == wire::kQuery))
            Owed(type, callId, payload, size);
        if (!(control & kFalseSize) && type == wire::kRelease) m_releasedAny = true;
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
            Judge(h.callId, payload);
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
    // From now on each reply is judged against its call (judge:: above), with the interfaces
    // of `libraries` (each library's interfaces; an interface's objects are looked up by
    // name in the library of the call's).
    void JudgeReplies(std::vector<std::span<const typeinfo::Interface>> libraries) { m_libraries = std::move(libraries); }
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
    struct Call {
        uint8_t type;
        std::vector<uint8_t> payload;
    };

    void Owed(uint8_t type, uint64_t callId, const uint8_t* payload, size_t size) {
        m_open.insert(callId);
        if (!m_libraries.empty()) m_calls[callId] = {type, std::vector<uint8_t>(payload, payload + size)};
    }

    // The interface of `iid` and the library it is in; null when none knows it.
    const typeinfo::Interface* Find(const GUID& iid, size_t* library = nullptr) const {
        for (size_t l = 0; l < m_libraries.size(); ++l)
            for (const typeinfo::Interface& itf : m_libraries[l])
                if (IsEqualIID(itf.iid, iid)) {
                    if (library) *library = l;
                    return &itf;
                }
        return nullptr;
    }
    static std::string Key(uint64_t id, const GUID& iid) {
        std::string key(reinterpret_cast<const char*>(&id), sizeof id);
        return key.append(reinterpret_cast<const char*>(&iid), sizeof iid);
    }

    [[noreturn]] static void Mismatch(uint64_t callId, const std::string& call, const std::string& what) {
        std::fprintf(stderr, "the reply to call %llu (%s) does not answer it: %s\n", static_cast<unsigned long long>(callId),
                     call.c_str(), what.c_str());
        std::abort();
    }

    // The reply `payload` to the call `callId` judged against the call (once the peer knows the interfaces).
    void Judge(uint64_t callId, const std::vector<uint8_t>& payload) {
        const auto found = m_calls.find(callId);
        if (found == m_calls.end()) return;
        const Call call = std::move(found->second);
        m_calls.erase(found);
        judge::Cursor reply(payload.data(), payload.size());
        HRESULT hr = S_OK;
        if (!judge::ReadHead(reply, hr)) Mismatch(callId, "any", "its HRESULT and error information do not read");
        const std::vector<uint8_t>& sent = call.payload;
        if (call.type == wire::kCreate || call.type == wire::kQuery) {
            // Create: class and interface; Query: object and interface. Answered by one reference.
            const size_t iidAt = call.type == wire::kCreate ? 16 : 8;
            const uint8_t tag = reply.Pod<uint8_t>();
            const uint64_t id = tag != 0 ? reply.Pod<uint64_t>() : 0;
            const char* what = call.type == wire::kCreate ? "a Create" : "a Query";
            if (!reply.Ok() || !reply.AtEnd() || tag > 2) Mismatch(callId, what, "it is not one object reference");
            if (tag == 1 && sent.size() == iidAt + 16) {
                GUID iid;
                std::memcpy(&iid, sent.data() + iidAt, sizeof iid);
                m_handed.insert(Key(id, iid));
            }
            return;
        }
        const std::optional<judge::RequestHead> head = judge::ReadRequestHead(sent);
        if (call.type != wire::kRequest || !head) return;  // one the server cannot read
        const auto [id, iid, slot] = *head;
        size_t library = 0;
        const typeinfo::Interface* itf = Find(iid, &library);
        if (itf == nullptr || slot >= itf->slots.size()) return;  // an unknown interface or member: refused so
        const typeinfo::Slot& s = itf->slots[slot];
        const std::string name = std::string(itf->name) + "." + std::string(s.name);
        judge::Cursor in(sent.data() + 28, sent.size() - 28);
        const std::optional<judge::Arguments> args = judge::ReadArguments(in, s);
        if (hr == kInvalidObject && reply.AtEnd()) {
            // The server's refusal (a member's own answer would carry its values): only for a
            // call sent so, to an object or with an object of the server's not handed out.
            if (m_releasedAny || !args || !m_handed.count(Key(id, iid))) return;
            size_t k = 0;
            for (const typeinfo::Param& p : s.params) {
                if (wire::IsOut(p)) continue;
                const size_t at = k++;
                if (args->inTags[at] != 2) continue;
                const typeinfo::Interface* of = nullptr;
                for (const typeinfo::Interface& other : m_libraries[library])
                    if (other.name == p.base_name) of = &other;
                if (of == nullptr || !m_handed.count(Key(args->ins[at].object, of->iid))) return;
            }
            Mismatch(callId, name, "\"invalid object\" for a call to an object the server handed out");
        }
        const bool bare = reply.AtEnd();
        std::vector<uint8_t> tags;
        const std::optional<std::vector<wire::OutValue>> outs = judge::ReadOuts(reply, s, tags);
        if (!outs && !(FAILED(hr) && bare)) Mismatch(callId, name, "it does not read as the member's [out] values");
        if (outs) {
            size_t k = 0;
            for (const typeinfo::Param& p : s.params) {
                if (!wire::IsOut(p)) continue;
                const size_t at = k++;
                if (p.base != typeinfo::BaseType::Interface || tags[at] != 1) continue;
                const wire::OutValue& v = (*outs)[at];
                for (const typeinfo::Interface& other : m_libraries[library])
                    if (other.name == p.base_name) m_handed.insert(Key(v.object, other.iid));
            }
        }
        std::string why;
        if (itf->name == "IKinds" && args && !judge::JudgeKinds(s.name, *args, hr, bare ? std::nullopt : outs, why))
            Mismatch(callId, name, why);
    }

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
    std::vector<std::span<const typeinfo::Interface>> m_libraries;  // empty: replies are not judged
    std::map<uint64_t, Call> m_calls;                                // the calls owed a judged reply
    std::set<std::string> m_handed;  // the server's objects handed to the peer, by id and interface
    bool m_releasedAny = false;      // the peer sent a whole release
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
