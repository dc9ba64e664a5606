// The forwarding frame that every proxy object of the out-of-process server
// runs its calls in, and the members every proxy shares.
//
// A forwarded call: takes its start time, empties the exception message list
// and the object's abort record, hands the call to the core object of the
// same kind, carries the core's abort text over when the core answers other
// than 0, raises the missing-delegate error (99, status 612) when there is no
// core object, catches every exception, publishes COM error information for a
// negative result and writes the call-log line while the manager logs.
//
// A proxy that outlives its manager finds no common object any more (the
// manager clears the shared link in its final release): it answers 612 and
// never reaches the core objects or the common object that went with the
// manager.
#pragma once

#include <rechnova/OOPProxyRechnova450.h>
#include <rechnova/OOPProxyRechnova450_forward.h>
#include <rechnova/Rechnova450.h>
#include <rechnova/calvynexcep.h>
#include <rechnova/cbstr.h>
#include <rechnova/comobj.h>
#include <rechnova/guard.h>
#include <rechnova/invoicebase.h>
#include <rechnova/replayline.h>
#include <rechnova/sysutil.h>

#include <ctime>
#include <memory>
#include <string>
#include <type_traits>

namespace oop {

// A replay line as the session log takes it: a typed line by its bytes, which are the log's form
// already (its wide text would be put into that form a second time, a "U+{05E2}" becoming
// "U+{0055}+{05E2}"); a wide line as it is.
inline const std::string& LogLineOf(const rechnova::TypedReplayLine& line) { return line.bytes(); }
inline const std::wstring& LogLineOf(const std::wstring& line) { return line; }

// What the proxies of one manager share with it: its common object, cleared
// when the manager goes.
struct ManagerLink {
    CInvoiceBase* common = nullptr;
};

// The module lock count of the server (exemodule.cpp): every proxy object holds one.
void ModuleLock();
void ModuleUnlock();

class ModuleObject {
public:
    ModuleObject() { ModuleLock(); }
    ~ModuleObject() { ModuleUnlock(); }
    ModuleObject(const ModuleObject&) = delete;
    ModuleObject& operator=(const ModuleObject&) = delete;
};

// The identity of one proxy class.
struct ProxyClass {
    const char* sourceName;    // for the exception writers: "Address", ...
    const wchar_t* label;      // the interface label of the call-log lines: L"IAddress"
    const IID* iid;            // the server's interface
    const wchar_t* progId;     // the error-info source: the manager's ProgID, else null
};

// The missing-delegate text (the server's string 99, in German for every language).
std::wstring MissingDelegateText(const wchar_t* label);
// The status of error 99.
constexpr LONG kMissingDelegateStatus = 99 + 513;

// Sets the thread's COM error information and the object's abort record from
// the collected exception messages (the frame's answer to a negative result).
void ReportFailure(const ProxyClass& cls, CInvoiceBase* common, const void* key) noexcept;
// Raises error 99 for the object: its abort record when there is a common
// object, else the exception message list. Returns 612.
LONG RaiseMissingDelegate(const ProxyClass& cls, CInvoiceBase* common, const void* key) noexcept;

template <class Derived, class CoreInterface>
class ProxyFrame {
public:
    CoreInterface* m_pCore = nullptr;     // the core object (owned or borrowed as the class says)
    std::shared_ptr<ManagerLink> m_link;  // the manager's common object, while the manager lives
    DWORD m_dwTaskID = 0;
    DWORD m_dwInstanceID = rechnova::sys::GetTickCount();

    CInvoiceBase* InvoiceBase() const { return m_link ? m_link->common : nullptr; }
    // The core object to call, or null: none set, or its manager is gone.
    CoreInterface* LiveCore() const { return InvoiceBase() ? m_pCore : nullptr; }

    // call: (CoreInterface*) -> HRESULT; line: (LONG hr) -> std::wstring, or nullptr for
    // members that take no start time and write no line.
    template <class Call, class Line>
    HRESULT Forward(Call&& call, Line&& line) noexcept {
        return Frame(
            [&](CInvoiceBase* common) -> HRESULT {
                CoreInterface* core = LiveCore();
                if (!core) return RaiseMissingDelegate(Derived::kClass, common, Self());
                HRESULT hr = call(core);
                if (hr != 0) CarryAbortText(core, common, hr);
                return hr;
            },
            std::forward<Line>(line));
    }

    // The frame around `work` (CInvoiceBase* -> HRESULT) for members with their own steps.
    template <class Work, class Line>
    HRESULT Frame(Work&& work, Line&& line) noexcept {
        constexpr bool kLogged = !std::is_null_pointer_v<std::decay_t<Line>>;
        const time_t start = kLogged ? ::time(nullptr) : 0;
        HRESULT hr = E_FAIL;
        CInvoiceBase* common = nullptr;
        try {
            ResetExceptionMessages();
            common = InvoiceBase();
            if (common) common->ResetAbortInfo(Self());
            hr = work(common);
        } catch (...) {
            rechnova::core::RecordCurrentException(Derived::kClass.sourceName, RECHNOVA_FRAME_SITE, true);
            hr = rechnova::core::CaughtStatus();
        }
        if (hr < 0) ReportFailure(Derived::kClass, common, Self());
        if constexpr (kLogged) {
            try {
                if (common && common->logging) common->LogMethodCall(LogLineOf(line(LONG(hr))), start, LONG(m_dwTaskID), Self());
            } catch (...) {  // a failed log entry never reaches the client
            }
        }
        return hr;
    }

    // GetAbortInfo: the core object's text (the exception messages without
    // one); S_OK and VARIANT_TRUE in every case.
    HRESULT ForwardGetAbortInfo(BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) noexcept {
        try {
            if (CoreInterface* core = LiveCore()) {
                VARIANT_BOOL ignored = VARIANT_FALSE;
                core->GetAbortInfo(pbstrAbort, pbStatus ? pbStatus : &ignored);
            } else if (pbstrAbort) {
                const std::wstring text = GetExceptionMessagesWide();
                *pbstrAbort = SysAllocStringLen(text.data(), UINT(text.size()));
            }
        } catch (...) {
            if (pbstrAbort) *pbstrAbort = SysAllocString(L"");
        }
        if (pbStatus) *pbStatus = VARIANT_TRUE;
        return S_OK;
    }

protected:
    const void* Self() const { return static_cast<const Derived*>(this); }

    // The core's abort text for a non-zero answer, recorded under this proxy.
    template <class Core>
    void CarryAbortText(Core* core, CInvoiceBase* common, HRESULT hr) {
        BSTR text = nullptr;
        VARIANT_BOOL status = VARIANT_FALSE;
        core->GetAbortInfo(&text, &status);
        const CBstr copy(text, true);
        SysFreeString(text);
        if (common && copy.GetLength() > 0) common->SetAbortCode(Self(), copy, hr);
    }
};

}  // namespace oop
