// The seeds of the local-server protocol's targets for the engine's five
// interfaces, laid out as the targets read them (fuzz_seeds writes them):
//   fuzz_rpc        frames a peer sends to the server: a manager created (id 2),
//                   its request (3), an address (4), a service input (5) and, for
//                   the calls of the manager and the result, by LoadXML of an
//                   invoice beside the server, a result (6), then a well-formed
//                   call of one member of the five interfaces
//   fuzz_rpcclient  the member a client calls and the bytes the server answers:
//                   a well-formed reply for each member, and for one member of
//                   each interface a failure with error information, a reply after
//                   other messages, a cut reply, one with bytes after its values and
//                   object references that resolve to nothing
#pragma once

#include "fuzzwire.h"

#include <rechnova/OOPProxyRechnova450.h>
#include <rechnova/OOPProxyRechnova450_typeinfo.h>
#include <rechnova/Rechnova450_typeinfo.h>

#include <string>
#include <utility>
#include <vector>

namespace rechnova::fuzz {

using Seeds = std::vector<std::pair<std::string, std::string>>;

namespace rpcseeds {

namespace lib = ::rechnova::typeinfo::OOPPROXYRECHNOVA450Lib;

inline uint32_t SlotOf(const typeinfo::Interface& itf, std::string_view name) {
    for (uint32_t k = 0; k < itf.slots.size(); ++k)
        if (itf.slots[k].name == name) return k;
    std::abort();
}

// The ids the prefix's objects get on the peer's connection, by interface name
// (in the type library's order: IRechnova, IGeneralInvoiceResult, IAddress,
// IGeneralInvoiceRequest, IServiceExInput).
inline uint64_t IdOf(std::string_view itf) {
    if (itf == "IRechnova") return 2;
    if (itf == "IGeneralInvoiceRequest") return 3;
    if (itf == "IAddress") return 4;
    if (itf == "IServiceExInput") return 5;
    return 6;  // IGeneralInvoiceResult
}

// The values of the seeds' calls: files and templates beside the server, the prefix's objects.
inline wire::Values CallValues() {
    wire::Values v;
    v.number = 0;
    v.text = [](const typeinfo::Param& p) -> std::optional<std::wstring> {
        if (p.name == "bstrInputFile") return L"written_450.xml";
        // An output file must be named with its folder: the server's current one.
        if (p.name == "bstrPrintTemplate") return L"summary4patient(PDF_NOPRINT=/proc/self/cwd/print.pdf;)";
        if (p.name == "bstrTariffType") return L"001";
        if (p.name == "bstrCode") return L"00.0010";
        if (p.name == "bstrArchiveDir" || p.name == "bstrINIPath" || p.name == "bstrBMPLogoFile") return L"";
        if (p.name == "bstrSenderID") return L"SenderID";
        if (p.name == "bstrEMail") return L"mail@example.ch";
        return L"1";
    };
    v.object = [](const typeinfo::Param& p) { return std::pair<uint8_t, uint64_t>(2, IdOf(p.base_name)); };
    return v;
}

// The values of a setter's call: each text [in] that CallValues gives "1" a text of its own
// (the parameter's name), so that a value read back in another's place shows.
inline wire::Values SetterValues() {
    wire::Values v = CallValues();
    v.text = [text = v.text](const typeinfo::Param& p) -> std::optional<std::wstring> {
        const std::optional<std::wstring> called = text(p);
        if (called != L"1") return called;
        std::string_view name = p.name;
        if (name.starts_with("bstr")) name.remove_prefix(4);
        return std::wstring(name.begin(), name.end());
    };
    return v;
}

// A frame of fuzz_rpc's input: control (the type), two bytes of size, the payload.
inline std::string ServerFrame(uint8_t type, const std::vector<uint8_t>& payload) {
    std::string frame{char(type), char(payload.size() & 0xFF), char(payload.size() >> 8)};
    return frame + std::string(payload.begin(), payload.end());
}

inline std::string Call(const typeinfo::Interface& itf, std::string_view member, const wire::Values& v) {
    const uint32_t slot = SlotOf(itf, member);
    return ServerFrame(wire::kRequest, wire::Request(IdOf(itf.name), itf.iid, slot, itf.slots[slot], v).Get());
}

}  // namespace rpcseeds

inline Seeds RpcServerSeeds() {
    using namespace rpcseeds;
    const wire::Values v = CallValues(), setter = SetterValues();
    const auto& manager = lib::interfaces[0];
    const auto& request = lib::interfaces[3];
    wire::Bytes create;
    create.Pod(oopproxy::CLSID_Rechnova).Pod(oopproxy::IID_IRechnova);
    const std::string objects = ServerFrame(wire::kCreate, create.Get()) + Call(manager, "GeneralInvoiceRequest", v) +
                                Call(request, "CreateAddress", v) + Call(request, "CreateServiceExInput", v);
    // Loading an invoice takes most of an input's time: only the calls that need one load it.
    const std::string prefix = objects + Call(manager, "LoadXML", v);
    Seeds seeds;
    for (const auto& itf : lib::interfaces)
        for (uint32_t k = 0; k < itf.slots.size(); ++k) {
            const bool loaded = itf.name == "IRechnova" || itf.name == "IGeneralInvoiceResult";
            seeds.emplace_back("call_" + std::string(itf.name) + "_" + std::to_string(k) + "_" +
                                   std::string(itf.slots[k].name),
                               (loaded ? prefix : objects) +
                                   ServerFrame(wire::kRequest,
                                               wire::Request(IdOf(itf.name), itf.iid, k, itf.slots[k],
                                                             itf.slots[k].name.starts_with("Set") ? setter : v)
                                                   .Get()));
        }
    // The road of a loaded invoice, and the core's interface identifiers, which the server's objects answer too.
    seeds.emplace_back("road_loaded", prefix + Call(request, "Finalize", v) + Call(manager, "GetXML", v) +
                                          Call(manager, "Print", v) + Call(manager, "GetAbortInfo", v));
    // GetXML of a finalized invoice as the last call: its values are held against the same call in the process.
    seeds.emplace_back("road_getxml", prefix + Call(request, "Finalize", v) + Call(manager, "GetXML", v));
    // An address of the peer's (an object the peer never exported): the engine's calls on it go back to the peer.
    wire::Values foreign = v;
    foreign.object = [](const typeinfo::Param&) { return std::pair<uint8_t, uint64_t>(1, 1); };
    seeds.emplace_back("peer_address", objects + Call(request, "SetPatient", foreign) + Call(request, "SetDebitor", foreign));
    const auto& core = ::rechnova::typeinfo::RECHNOVA450Lib::interfaces;
    wire::Bytes coreCreate;
    coreCreate.Pod(oopproxy::CLSID_Rechnova).Pod(core[0].iid);
    seeds.emplace_back("core_identifiers", ServerFrame(wire::kCreate, coreCreate.Get()) +
                                               Call(core[0], "GeneralInvoiceRequest", v) +
                                               Call(core[3], "CreateAddress", v) + Call(core[2], "SetPerson", v));
    return seeds;
}

// fuzz_rpcclient's input: byte 0 the interface, byte 1 the member, then chunks of
// [control][size, 2 bytes little-endian][bytes]: control 0x80 the bytes as they stand,
// else a frame of type (control & 0x0F) to the call (0x10: to another call) around them.
inline std::string ClientChunk(uint8_t control, const std::string& bytes) {
    return std::string{char(control), char(bytes.size() & 0xFF), char(bytes.size() >> 8)} + bytes;
}

inline Seeds RpcClientSeeds() {
    using namespace rpcseeds;
    constexpr uint8_t kRaw = 0x80, kOtherCall = 0x10;
    wire::Values v;
    v.number = 7;
    v.real = 2.5;
    v.text = [](const typeinfo::Param&) { return std::wstring(L"text \u00e4"); };
    uint64_t next = 100;
    v.object = [&next](const typeinfo::Param&) { return std::pair<uint8_t, uint64_t>(1, next++); };
    const auto& interfaces = ::rechnova::typeinfo::RECHNOVA450Lib::interfaces;
    Seeds seeds;
    for (size_t i = 0; i < std::size(interfaces); ++i) {
        const auto& itf = interfaces[i];
        uint32_t most = 0;  // the member with the most [out] values gets the odd replies
        size_t mostOuts = 0;
        for (uint32_t k = 0; k < itf.slots.size(); ++k) {
            const std::string call{char(i), char(k)};
            wire::Bytes reply;
            reply.Pod<int32_t>(S_OK).Pod<uint8_t>(0);
            wire::ReplyValues(reply, itf.slots[k], v);
            seeds.emplace_back("reply_" + std::string(itf.name) + "_" + std::to_string(k) + "_" +
                                   std::string(itf.slots[k].name),
                               call + ClientChunk(wire::kReply, reply.String()));
            size_t outs = 0;
            for (const auto& p : itf.slots[k].params) outs += wire::IsOut(p);
            if (outs > mostOuts) {
                mostOuts = outs;
                most = k;
            }
        }
        const auto& slot = itf.slots[most];
        const std::string call{char(i), char(most)};
        const std::string name = std::string(itf.name) + "_" + std::string(slot.name);
        wire::Bytes values;
        wire::ReplyValues(values, slot, v);
        wire::Bytes good;
        good.Pod<int32_t>(S_OK).Pod<uint8_t>(0).Raw(values.Get().data(), values.Get().size());

        wire::Bytes failure;
        failure.Pod<int32_t>(E_FAIL).Pod<uint8_t>(1).Text(L"the server's description").Pod(itf.iid).Text(L"Source");
        seeds.emplace_back("failure_" + name, call + ClientChunk(wire::kReply, failure.String()));

        wire::Bytes alive;
        alive.Pod<uint8_t>(2).Pod<uint32_t>(1).Pod<uint64_t>(5);
        wire::Bytes callBack;  // the server calls an object of the client's, which has none
        callBack.Pod<uint64_t>(1).Pod(itf.iid).Pod<uint32_t>(0);
        seeds.emplace_back("others_first_" + name,
                           call + ClientChunk(wire::kAlive, alive.String()) +
                               ClientChunk(wire::kReply | kOtherCall, good.String()) +
                               ClientChunk(wire::kRequest | kOtherCall, callBack.String()) +
                               ClientChunk(wire::kRelease, std::string(12, '\1')) +
                               ClientChunk(wire::kReply, good.String()));

        const std::string frame = wire::Frame(wire::kReply, 1, good.Get());
        seeds.emplace_back("cut_" + name, call + ClientChunk(kRaw, frame.substr(0, frame.size() - 3)));
        seeds.emplace_back("extra_" + name, call + ClientChunk(wire::kReply, good.String() + "\x01\x02\x03"));

        // A failure that carries values, and object references of the client's own (none) and of no kind.
        wire::Bytes failed;
        failed.Pod<int32_t>(E_INVALIDARG).Pod<uint8_t>(0).Raw(values.Get().data(), values.Get().size());
        seeds.emplace_back("failure_values_" + name, call + ClientChunk(wire::kReply, failed.String()));
        for (const uint8_t tag : {uint8_t(2), uint8_t(9)}) {
            wire::Values odd = v;
            odd.object = [tag](const typeinfo::Param&) { return std::pair<uint8_t, uint64_t>(tag, 1); };
            wire::Bytes reply;
            reply.Pod<int32_t>(S_OK).Pod<uint8_t>(0);
            wire::ReplyValues(reply, slot, odd);
            seeds.emplace_back("object_tag" + std::to_string(tag) + "_" + name,
                               call + ClientChunk(wire::kReply, reply.String()));
        }
    }
    return seeds;
}

}  // namespace rechnova::fuzz
