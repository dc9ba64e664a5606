// The system's reason in a refusal: a write that the disk or a limit refused
// names its cause after the error table's text.
#pragma once

#include <rechnova/errortable.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <string>

namespace rechnova::core {

// The system's error code and text as "%d=%s", without CR and LF.
inline std::wstring SystemErrorInsert(int code) {
    std::string clean;
    for (char c : rechnova::sys::SystemErrorText(code))
        if (c != '\r' && c != '\n') clean += c;
    return std::to_wstring(code) + L"=" + rechnova::sys::FromUtf8(clean);
}

// Records a named message through `common` under the key, as RaiseOrStatus,
// with " (<code>=<system's text>)" after its text when `error` is not 0.
inline LONG RaiseWithCause(CInvoiceBase* common, rechnova::ErrorId id, const void* key, int error,
                           const wchar_t* insert1, const wchar_t* insert2 = nullptr) {
    if (!common || error == 0) return CInvoiceBase::RaiseOrStatus(common, id, key, insert1, insert2);
    const wchar_t* const inserts[3] = {insert1, insert2, nullptr};
    const CBstr text = common->GetErrorText(rechnova::ErrorNumber(id), inserts);
    return common->SetAbortCode(key, CBstr(text.str() + L" (" + SystemErrorInsert(error) + L")"),
                                CInvoiceBase::ErrorStatus(id));
}

}  // namespace rechnova::core
