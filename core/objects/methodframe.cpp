// The method frame's steps that do not depend on the work: reset, recording,
// failure publication, replay lines and lifecycle traces.
#include "objects/methodframe.h"

#include <rechnova/comptr.h>
#include <rechnova/sysutil.h>
#include <rechnova/threaderror.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

namespace rechnova::core {

std::wstring ReplayLine(const wchar_t* format, ...) {
    if (!format) return std::wstring();
    std::vector<wchar_t> buffer(512);
    for (;;) {
        va_list args;
        va_start(args, format);
        int n = std::vswprintf(buffer.data(), buffer.size(), format, args);
        va_end(args);
        if (n >= 0 && static_cast<size_t>(n) < buffer.size()) return std::wstring(buffer.data(), static_cast<size_t>(n));
        // vswprintf reports neither the needed size nor the reason of a failure:
        // grow up to a bound, then give up on the line rather than loop forever.
        if (buffer.size() >= (size_t{1} << 24)) return std::wstring();
        buffer.resize(buffer.size() * 4);
    }
}

void ResetCallState(const FrameObject& self) noexcept {
    ResetExceptionMessages();
    if (CInvoiceBase* common = self.Common()) {
        try {
            common->ResetAbortInfo(self.key);
        } catch (...) {
        }
    }
}

HRESULT ReportCallFailure(const FrameObject& self, HRESULT /*hr*/) noexcept {
    HRESULT published = LastExceptionHResult();
    if (published >= 0) published = E_FAIL;
    try {
        std::wstring text = GetExceptionMessagesWide();
        CInvoiceBase* common = self.Common();
        LONG recordedCode = 0;
        CBstr recorded = common ? common->GetAbortInfoAndCode(self.key, &recordedCode) : CBstr();
        if (text.empty() && (recordedCode != 0 || !recorded.IsEmpty())) {
            // No exception was caught: the work answered a negative status and
            // recorded its own reason (a validator's code and text). That stays
            // and is what the error information carries.
            text = recorded.str();
            published = recordedCode != 0 ? recordedCode : published;
        } else {
            // No message collected: the failure's own text stays (a call-back that the server refused says why).
            if (text.empty()) text = rechnova::ThreadErrorDescription();
            if (common) common->SetAbortInfo(self.key, published, CBstr(text));
        }

        rechnova::ComPtr<ICreateErrorInfo> create;
        if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
            create->SetDescription(text.data());
            create->SetGUID(*self.cls->iid);
            if (self.cls->progId) create->SetSource(const_cast<LPOLESTR>(self.cls->progId));
            if (const auto info = create.As<IErrorInfo>(IID_IErrorInfo)) SetErrorInfo(0, info.get());
        }
    } catch (...) {
    }
    return published;
}

void WriteReplayLine(const FrameObject& self, const std::wstring& line, time_t start) {
    if (CInvoiceBase* common = self.Common()) common->LogMethodCall(line, start, self.TaskId(), self.key);
}

void WriteReplayLine(const FrameObject& self, const TypedReplayLine& line, time_t start) {
    if (CInvoiceBase* common = self.Common()) common->LogMethodCall(line.bytes(), start, self.TaskId(), self.key);
}

void TraceLifecycle(CInvoiceBase* common, const char* prefix, const void* self, LONG refCount, LONG taskId,
                    LONG instanceId, const std::string& suffix) noexcept {
    if (!common) return;
    try {
        char line[512];
        std::snprintf(line, sizeof line, "%s this=[%lx] refCount=[%d] moduleLockCount=[%d] taskID=[%d] instanceID=[%d]",
                      prefix ? prefix : "", ReplayPointer(self), static_cast<int>(refCount),
                      static_cast<int>(LiveObjectCount()), static_cast<int>(taskId), static_cast<int>(instanceId));
        common->Trace(std::string(line) + suffix);
    } catch (...) {
    }
}

HRESULT FrameGetAbortInfo(const FrameObject& self, FrameSite site, BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) noexcept {
    const rechnova::sys::NumericScope numeric;
    LONG status = 0;
    try {
        try {
            if (!pbstrAbort) {
                status = E_POINTER;
            } else {
                *pbstrAbort = nullptr;
                CInvoiceBase* common = self.Common();
                CBstr text = common ? common->GetAbortInfo(self.key) : CBstr();
                *pbstrAbort = text.IsNull() ? SysAllocString(L"") : text.copy();
            }
        } catch (...) {
            RecordCurrentException(self.cls->sourceName, site, true);
            status = CaughtStatus();
        }
        if (pbStatus) *pbStatus = status == 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } catch (...) {
    }
    return status;
}

}  // namespace rechnova::core
