// The method frame that every method of the core's COM classes runs in.
//
// A framed call: empties the thread's exception message list, removes the
// object's abort information, runs the work under a guard that records any
// exception (status = last exception code when negative, else E_FAIL), sets
// *pbStatus to VARIANT_TRUE exactly when the status is 0, publishes COM error
// information for a negative status (ReportCallFailure), writes one replay
// line into the session log while the common object logs, and returns the
// status as the HRESULT.
//
// Usage inside a class (one FrameClass per class, one FrameObject per object):
//
//   static const rechnova::core::FrameClass kFrameClass = {
//       "GeneralInvoiceRequest", &IID_IGeneralInvoiceRequest, nullptr};   // ProgID only for the manager
//
//   rechnova::core::FrameObject Frame() { return {&kFrameClass, &m_pCommon, this, &m_lTaskId}; }
//
//   HRESULT CGeneralInvoiceRequest::SetRequest(RoleType eRole, ..., VARIANT_BOOL* pbStatus) {
//       return rechnova::core::RunFrame(Frame(), RECHNOVA_FRAME_SITE, pbStatus,
//           [&]() -> LONG {                          // the work: 0, or a status
//               if (bad) return m_pCommon->RaiseError(ErrorId::IbanHasLetters, this, L"insert");
//               ...
//               return 0;
//           },
//           [&](LONG status) {                        // the replay line, formatted after the work
//               return rechnova::replay::IGeneralInvoiceRequest::SetRequest(status, eRole, ..., bstrTitle);
//           });
//   }
//
//   Properties pass nullptr for pbStatus. Methods that write no replay line
//   pass nullptr for the replay. The work may also take a FrameCall& (see
//   there). The replay line of a member is written by its generated writer
//   (<rechnova/Rechnova450_replay.h>, from the type information): arguments in
//   the IDL's order, [out] values as values; a null BSTR gives the empty
//   field and a password is always "####". Only lines that differ from a
//   member's own (the address copy, IniToken) use ReplayLine's printf form.
//
//   HRESULT GetAbortInfo(BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) override {
//       return rechnova::core::FrameGetAbortInfo(Frame(), RECHNOVA_FRAME_SITE, pbstrAbort, pbStatus);
//   }
//
//   The short frames are options of RunFrame: kFrameNoInnerGuard for the
//   members without an inner guard, kFrameSuppress for the writers' suppress
//   flag 1, kFrameNoReport for members that never publish error information.
//   GuardedWork is the inner guard alone, for constructors and FinalConstruct.
//   TraceLifecycle writes the construction and release traces.
//
// Numbers: every frame (RunFrame, GuardedWork, FrameGetAbortInfo) runs with C
// numeric conventions on the calling thread (rechnova/numericlocale.h), so the
// work writes and reads numbers alike in any client locale; the client's
// thread locale is back when the frame returns.
//
// ISupportErrorInfo: derive from rechnova::ISupportErrorInfoImpl<&IID_IYours>
// (S_OK for the own interface, S_FALSE for any other).
//
// The per-module framework state that Windows libraries enter around each
// call has no counterpart here: this library keeps none.
#pragma once

#include <rechnova/calvynexcep.h>
#include <rechnova/cbstr.h>
#include <rechnova/com.h>
#include <rechnova/comutil.h>
#include <rechnova/guard.h>
#include <rechnova/invoicebase.h>
#include <rechnova/numericlocale.h>
#include <rechnova/replayline.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>

namespace rechnova::core {

// The identity of one COM class of the core.
struct FrameClass {
    // Source name handed to the exception writers: "Rechnova", "GeneralInvoiceRequest", ...
    const char* sourceName;
    // The class's own interface: the GUID of its COM error information.
    const IID* iid;
    // The error-info source: the registered ProgID (the manager's), null for the other classes.
    const wchar_t* progId;
};

// The object as the frame sees it. The pointers are read at each step, so a
// common object or task id that the work changes is seen by the end steps.
struct FrameObject {
    const FrameClass* cls;
    CInvoiceBase* const* common;  // the object's common-object pointer (which may hold null); may be null
    const void* key;              // the object key: the COM object's address
    const LONG* taskId;           // the object's task id; null means 0

    CInvoiceBase* Common() const { return common ? *common : nullptr; }
    LONG TaskId() const { return taskId ? *taskId : 0; }
};

enum FrameOption : unsigned {
    kFrameFull = 0,
    // The work runs without the inner guard: an exception ends the call in the
    // outer guard with the status unchanged, without *pbStatus, error info or replay.
    kFrameNoInnerGuard = 1u << 0,
    // The exception writers are called with the suppress flag 1.
    kFrameSuppress = 1u << 1,
    // A negative status never calls ReportCallFailure.
    kFrameNoReport = 1u << 2,
};

// Per-call state that a work function may take as its argument.
struct FrameCall {
    // Start of the call (seconds since 1970), for further replay lines of the same call.
    time_t start = 0;
    // Set by the work to return at once after it, without *pbStatus, error
    // info or replay line (a probe call).
    bool skipEnd = false;
};

// ------------------------------------------------------------------ helpers

// A replay line formatted printf-style (wide: %ls for BSTR, %d, %f, %lx).
std::wstring ReplayLine(const wchar_t* format, ...);
// A BSTR argument for a "%ls" field: a null BSTR is written as the empty text.
inline const wchar_t* ReplayText(const wchar_t* text) { return text ? text : L""; }
// A password argument for a "%ls" field: always "####", never the password.
inline const wchar_t* ReplayPassword(const wchar_t* /*password*/) { return CInvoiceBase::kMaskedPassword; }
// The value of a pointer for a "%lx" field.
inline unsigned long ReplayPointer(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// Empties the exception list and, when the object has a common object, its abort information.
void ResetCallState(const FrameObject& self) noexcept;

// CaughtStatus, RecordCurrentException, FrameSite and RECHNOVA_FRAME_SITE: <rechnova/guard.h>.

// Publishes the failure of the call: abort information of the object (when it
// has a common object) and the thread's COM error information, both with the
// joined exception messages and LastExceptionHResult (E_FAIL when not
// negative). Returns that HRESULT. `hr` is not used. When no exception message
// was collected and the work recorded abort information of its own (a
// validator's code and text), that stays and its text is the description.
HRESULT ReportCallFailure(const FrameObject& self, HRESULT hr) noexcept;

// Writes the replay line while the common object logs.
void WriteReplayLine(const FrameObject& self, const std::wstring& line, time_t start);
void WriteReplayLine(const FrameObject& self, const TypedReplayLine& line, time_t start);

// "<prefix> this=[%x] refCount=[%d] moduleLockCount=[%d] taskID=[%d] instanceID=[%d]<suffix>"
// through CInvoiceBase::Trace (nothing without a common object). The module
// lock count is the process's live-object count.
void TraceLifecycle(CInvoiceBase* common, const char* prefix, const void* self, LONG refCount, LONG taskId,
                    LONG instanceId, const std::string& suffix = std::string()) noexcept;

// ------------------------------------------------------------------ inner guard

namespace detail {
template <class Work>
LONG InvokeWork(Work& work, FrameCall& call) {
    if constexpr (std::is_invocable_v<Work&, FrameCall&>) {
        using R = std::invoke_result_t<Work&, FrameCall&>;
        if constexpr (std::is_void_v<R>) {
            work(call);
            return 0;
        } else {
            return static_cast<LONG>(work(call));
        }
    } else {
        using R = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<R>) {
            work();
            return 0;
        } else {
            return static_cast<LONG>(work());
        }
    }
}
}  // namespace detail

// Runs work (returning a status, or void for 0) and answers its status; an
// exception is recorded and answers CaughtStatus(). For constructors and
// FinalConstruct, and inside the frame.
template <class Work>
LONG GuardedWork(const char* sourceName, FrameSite site, bool suppress, Work&& work) noexcept {
    const rechnova::sys::NumericScope numeric;
    FrameCall call;
    try {
        return detail::InvokeWork(work, call);
    } catch (...) {
        RecordCurrentException(sourceName, site, suppress);
        return CaughtStatus();
    }
}

// ------------------------------------------------------------------ the frame

// The frame of a method (pbStatus given) or a property (pbStatus null).
// replay: a callable (LONG status) -> TypedReplayLine (a typed writer of the
// replay header) or std::wstring, or nullptr for no replay line.
template <class Work, class Replay>
HRESULT RunFrame(const FrameObject& self, FrameSite site, VARIANT_BOOL* pbStatus, Work&& work, Replay&& replay,
                 unsigned options = kFrameFull) noexcept {
    const rechnova::sys::NumericScope numeric;
    LONG status = 0;
    try {
        FrameCall call;
        call.start = ::time(nullptr);
        ResetCallState(self);
        if (options & kFrameNoInnerGuard) {
            status = detail::InvokeWork(work, call);
        } else {
            try {
                status = detail::InvokeWork(work, call);
            } catch (...) {
                RecordCurrentException(self.cls->sourceName, site, (options & kFrameSuppress) != 0);
                status = CaughtStatus();
            }
        }
        if (call.skipEnd) return status;
        if (pbStatus) *pbStatus = status == 0 ? VARIANT_TRUE : VARIANT_FALSE;
        if (status < 0 && !(options & kFrameNoReport)) ReportCallFailure(self, status);
        if constexpr (!std::is_null_pointer_v<std::decay_t<Replay>>) {
            CInvoiceBase* common = self.Common();
            if (common && common->logging) WriteReplayLine(self, replay(status), call.start);
        }
    } catch (CException* e) {
        if (e) e->Delete();
    } catch (...) {
    }
    return status;
}

// GetAbortInfo of every class: a copy of the object's abort text (empty when
// none), *pbStatus true unless an exception was caught; no reset, no replay.
HRESULT FrameGetAbortInfo(const FrameObject& self, FrameSite site, BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) noexcept;

}  // namespace rechnova::core
