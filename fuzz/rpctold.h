// fuzz_rpc's told values: what a peer's calls over the socket told each of the engine's
// objects, read back. Each reply to a call of the engine's interfaces goes, with the
// [in] values of its request, to the rules of the REST told values (toldvalues.h, by
// the object's id as the handle): a setter answered with status true remembers its
// [in] values, any other call that is not a getter forgets them, and a getter over the
// socket must answer what was told. Once the peer's last call is answered, the getter
// of each setter whose values still stand is called in this process on the same object
// (through the generated invoker, not the stubs), and must answer them too, compared by
// the setter's parameter type; a text as the engine takes a BSTR, up to its first NUL.
// A Print answered without a failed HRESULT hands on what it was sent: the template its
// jobs are made of is the one sent (its print language taken out), and the filler of each
// job takes the sender as sent; both read from the core's print road as it ran (the
// manager's print seam, CRechnova::PrintSeen), the last Print of each manager.
// A release sent by the peer forgets everything: an id may be handed out again. The log
// settings are not the manager's own but the process's session log's: not read back.
#pragma once

#include "rpctwin.h"
#include "toldvalues.h"

#include "objects/rechnova.h"
#include "print/llinvoice.h"
#include "print/printjob.h"
#include "proxies.h"

#include <rechnova/OOPProxyRechnova450.h>

#include <cpprest/json.h>

#include <ctime>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

namespace rechnova::fuzz::rpctold {

using typeinfo::BaseType;
using wire::OutValue;

// A text as UTF-8 (a lone surrogate too, as its three bytes): equal texts, equal bytes.
inline std::string Utf8(const std::wstring& text) {
    std::string bytes;
    for (wchar_t w : text) {
        const auto c = static_cast<uint32_t>(w);
        if (c < 0x80) {
            bytes += char(c);
        } else if (c < 0x800) {
            bytes += char(0xC0 | (c >> 6));
            bytes += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            bytes += char(0xE0 | (c >> 12));
            bytes += char(0x80 | ((c >> 6) & 0x3F));
            bytes += char(0x80 | (c & 0x3F));
        } else {
            bytes += char(0xF0 | ((c >> 18) & 0x07));
            bytes += char(0x80 | ((c >> 12) & 0x3F));
            bytes += char(0x80 | ((c >> 6) & 0x3F));
            bytes += char(0x80 | (c & 0x3F));
        }
    }
    return bytes;
}

// A DATE (days since 1899-12-30) as the point in time it stands for, to the second.
inline std::string DateText(double date) {
    if (!(date > -700000.0 && date < 3000000.0)) return std::to_string(date);
    const time_t seconds = time_t(std::llround((date - 25569.0) * 86400.0));
    std::tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr) return std::to_string(date);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// A text as the engine takes a BSTR: up to its first NUL.
inline std::wstring Taken(const std::optional<std::wstring>& text) {
    const std::wstring whole = text.value_or(L"");
    return whole.substr(0, whole.find(L'\0'));
}

// A value of the wire as the REST told values hold it.
inline web::json::value Json(const OutValue& v) {
    switch (v.base) {
    case BaseType::Bstr: return web::json::value::string(Utf8(Taken(v.text)));
    case BaseType::Long:
    case BaseType::Enum: return web::json::value::number(int64_t(v.number));
    case BaseType::VariantBool: return web::json::value::boolean(v.number != 0);
    case BaseType::Double: return web::json::value::number(v.real);
    case BaseType::Date: return web::json::value::string(DateText(v.real));
    case BaseType::Interface: break;
    }
    return web::json::value::null();
}

inline web::json::value Json(const VARIANT& v) {
    OutValue value;
    switch (v.vt) {
    case VT_BSTR:
        value.base = BaseType::Bstr;
        if (v.bstrVal) value.text = std::wstring(v.bstrVal, SysStringLen(v.bstrVal));
        break;
    case VT_I4: value.base = BaseType::Long; value.number = v.lVal; break;
    case VT_BOOL: value.base = BaseType::VariantBool; value.number = v.boolVal; break;
    case VT_R8: value.base = BaseType::Double; value.real = v.dblVal; break;
    case VT_DATE: value.base = BaseType::Date; value.real = v.date; break;
    default: return web::json::value::null();
    }
    return Json(value);
}

// The name a member goes by among the told values: a method's own, a property's accessor
// as "Get…" or "Put…".
inline std::string MemberName(const typeinfo::Slot& s) {
    if (s.kind == typeinfo::SlotKind::PropGet) return "Get" + std::string(s.name);
    if (s.kind == typeinfo::SlotKind::PropPut) return "Put" + std::string(s.name);
    return std::string(s.name);
}

// What the core's print road was handed by the last Print of each manager, as it ran.
class PrintsSeen final : public ::CRechnova::PrintSeen {
public:
    struct Seen {
        std::optional<std::wstring> printTemplate;  // what the jobs were made of, when it got that far
        std::vector<std::wstring> senders;          // the sender of each job's filler
    };
    static PrintsSeen& Installed() {
        static PrintsSeen seen;
        static const bool installed = (::CRechnova::s_printSeen = &seen, true);
        (void)installed;
        return seen;
    }
    void Began(const ::CRechnova& manager) override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_seen[&manager] = Seen{};
    }
    void Template(const ::CRechnova& manager, const std::wstring& printTemplate) override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_seen[&manager].printTemplate = printTemplate;
    }
    void Job(const ::CRechnova& manager, const print::FillerJob& job) override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_seen[&manager].senders.push_back(job.senderId);
    }
    // What the last Print of `manager` handed on; taken out.
    Seen Take(const ::CRechnova* manager) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_seen.find(manager);
        if (found == m_seen.end()) return {};
        Seen seen = std::move(found->second);
        m_seen.erase(found);
        return seen;
    }

private:
    std::mutex m_mutex;
    std::map<const ::CRechnova*, Seen> m_seen;
};

class Model {
public:
    Model() { PrintsSeen::Installed(); }

    // The peer sent a whole frame of `type`.
    void Sent(uint8_t type) {
        if (type != wire::kRelease) return;
        m_told.SawUnknown("release");
        m_prints.clear();
    }

    // The reply `reply` to the request `request` (payload as sent) of the peer.
    void Saw(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply,
             std::span<const typeinfo::Interface> library) {
        const std::optional<rpcpeer::judge::RequestHead> head = rpcpeer::judge::ReadRequestHead(request);
        const typeinfo::Interface* itf = nullptr;
        if (head)
            for (const typeinfo::Interface& candidate : library)
                if (IsEqualIID(candidate.iid, head->iid)) itf = &candidate;
        if (itf == nullptr || head->slot >= itf->slots.size()) {
            if (!head) Forget("");
            return;  // a call of another interface (IKinds) changes none of the engine's objects
        }
        const typeinfo::Slot& s = itf->slots[head->slot];
        const std::string member = MemberName(s);
        // The log settings are the process's session log's, which any manager of any peer sets.
        if (member == "SetLogSettings" || member == "GetLogSettings") return;
        const long handle = long(head->object);
        rpcpeer::judge::Cursor in(request.data() + 28, request.size() - 28);
        const auto args = rpcpeer::judge::ReadArguments(in, s);
        rpcpeer::judge::Cursor out(reply.data(), reply.size());
        HRESULT hr = S_OK;
        std::vector<uint8_t> tags;
        std::optional<std::vector<OutValue>> outs;
        if (args && rpcpeer::judge::ReadHead(out, hr) && SUCCEEDED(hr)) outs = rpcpeer::judge::ReadOuts(out, s, tags);
        if (!outs) {
            Forget(member);
            if (member == "Print") m_prints.erase(handle);
            return;
        }
        web::json::value params = web::json::value::object(), answer = web::json::value::object();
        size_t k = 0, o = 0;
        std::optional<std::wstring> sender, printTemplate;
        for (const typeinfo::Param& p : s.params) {
            if (wire::IsOut(p)) {
                const OutValue& value = (*outs)[o++];
                if (p.base != BaseType::Interface) answer[std::string(p.name)] = Json(value);
                continue;
            }
            const OutValue& value = args->ins[k++];
            if (p.base != BaseType::Interface) params[std::string(p.name)] = Json(value);
            if (p.name == "bstrSenderID") sender = Taken(value.text);
            if (p.name == "bstrPrintTemplate") printTemplate = Taken(value.text);
        }
        m_told.Saw(handle, member, params, 200, answer);
        if (StatusTrue(answer) && (member.starts_with("Set") || member.starts_with("Put")))
            m_objects[handle] = {head->iid, std::string(itf->name)};
        if (member == "Print" && sender && printTemplate) m_prints[handle] = {*printTemplate, *sender};
    }

    // The peer's calls have all been answered: what still stands is read back in the
    // process from the objects of the server's connection of the peer bound to `bound`.
    void ReadBack(const std::string& bound) {
        const std::shared_ptr<rpc::Connection> connection = rpctwin::ServerConnection(bound);
        if (!connection) return;
        for (const auto& [handle, group] : m_told.Told()) {
            const auto object = m_objects.find(handle);
            if (object == m_objects.end()) continue;
            const typeinfo::Interface* core = rpctwin::CoreInterface(object->second.second);
            if (core == nullptr) continue;
            for (size_t slot = 0; slot < core->slots.size(); ++slot) {
                const typeinfo::Slot& s = core->slots[slot];
                if (s.kind != typeinfo::SlotKind::Method || ToldValues::Lower(std::string(s.name)) != "get" + group)
                    continue;
                ReadGetter(*connection, handle, object->second.first, *core, slot);
            }
        }
        for (const auto& [handle, sent] : m_prints) {
            void* exported = connection->Exported(uint64_t(handle), oopproxy::IID_IRechnova);
            if (exported == nullptr) continue;
            auto* proxy = dynamic_cast<oop::CRechnova*>(static_cast<oopproxy::IRechnova*>(exported));
            auto* manager = proxy ? dynamic_cast<::CRechnova*>(proxy->LiveCore()) : nullptr;
            static_cast<IUnknown*>(exported)->Release();
            if (manager == nullptr) continue;
            const PrintsSeen::Seen seen = PrintsSeen::Installed().Take(manager);
            // The core takes a template's print language out before it makes the jobs.
            std::wstring sentTemplate = sent.first;
            (void)print::ApplyPrintLanguage(0, &sentTemplate);
            if (seen.printTemplate && *seen.printTemplate != sentTemplate) {
                std::fprintf(stderr, "the manager %ld was sent the template \"%s\" with its last Print over the socket; its jobs were made of \"%s\"\n",
                             handle, Utf8(sentTemplate).c_str(), Utf8(*seen.printTemplate).c_str());
                std::abort();
            }
            for (const std::wstring& taken : seen.senders)
                if (taken != sent.second) {
                    std::fprintf(stderr, "the manager %ld was sent the sender \"%s\" with its last Print over the socket; its print job took \"%s\"\n",
                                 handle, Utf8(sent.second).c_str(), Utf8(taken).c_str());
                    std::abort();
                }
            if (seen.printTemplate) CountReply("values read back", "Print's template the one its jobs were made of");
            if (!seen.senders.empty()) CountReply("values read back", "Print's sender the one its print jobs took");
        }
    }

private:
    void Forget(const std::string& member) { m_told.SawUnknown(member); }

    // The getter `slot` of `core` called in the process on the object `handle` (as `iid`);
    // its values go to the told values as a getter's reply.
    void ReadGetter(rpc::Connection& connection, long handle, const GUID& iid, const typeinfo::Interface& core,
                    size_t slot) {
        const typeinfo::Slot& s = core.slots[slot];
        for (const typeinfo::Param& p : s.params)
            if (!wire::IsOut(p)) return;  // a getter that is told what to read
        void* object = connection.Exported(uint64_t(handle), iid);
        if (object == nullptr) return;
        rpctwin::Variants call(s.params.size());
        const HRESULT hr = rpctwin::CallSlot(core.name, object, slot, call.values);
        static_cast<IUnknown*>(object)->Release();
        web::json::value answer = web::json::value::object();
        for (size_t i = 0; i < s.params.size(); ++i)
            if (s.params[i].base != BaseType::Interface) answer[std::string(s.params[i].name)] = Json(call.values[i]);
        m_told.Saw(handle, std::string(s.name), web::json::value::object(), SUCCEEDED(hr) ? 200 : 500, answer,
                   " (called in the process)");
    }

    ToldValues m_told;
    std::map<long, std::pair<GUID, std::string>> m_objects;  // by id: the interface of its last setter
    std::map<long, std::pair<std::wstring, std::wstring>> m_prints;  // by manager: its last Print's template and sender
};

}  // namespace rechnova::fuzz::rpctold
