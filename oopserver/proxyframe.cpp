// The parts of the forwarding frame that do not depend on the proxy class.
#include "proxyframe.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/comutil.h>
#include <rechnova/rpc.h>
#include <rechnova/threaderror.h>

namespace oop {

namespace {

// "oopProxyRechnova450::<label>" and the core's "rechnova450::<label>".
std::wstring ProxyName(const wchar_t* label) { return std::wstring(L"oopProxyRechnova450::") + label; }
std::wstring DelegateName(const wchar_t* label) { return std::wstring(L"rechnova450::") + label; }

}  // namespace

std::wstring MissingDelegateText(const wchar_t* label) {
    return L"Fatal Error: " + ProxyName(label) + L" konnte das delegierte Interface " + DelegateName(label) +
           L" nicht instanzieren!";
}

LONG RaiseMissingDelegate(const ProxyClass& cls, CInvoiceBase* common, const void* key) noexcept {
    try {
        const std::wstring text = MissingDelegateText(cls.label);
        if (common) {
            common->SetAbortCode(key, CBstr(text), kMissingDelegateStatus);
        } else {
            // No common object (the manager is gone): the text stays readable
            // through GetAbortInfo, which answers the exception messages then.
            AddExceptionMessage("%s", ExceptionLineText(text).c_str());
        }
    } catch (...) {
    }
    return kMissingDelegateStatus;
}

void ReportFailure(const ProxyClass& cls, CInvoiceBase* common, const void* key) noexcept {
    try {
        std::wstring text = GetExceptionMessagesWide();
        // No message collected: the failure's own text stays (a call-back that the server refused says why).
        if (text.empty()) text = rechnova::ThreadErrorDescription();
        const int32_t last = LastExceptionCode();
        HRESULT code = last >= 1 && last <= 65535 ? HRESULT(0x80070000u + uint32_t(last)) : HRESULT(last);
        if (code >= 0) code = E_FAIL;
        if (common) common->SetAbortInfo(key, code, CBstr(text));
        ICreateErrorInfo* create = nullptr;
        if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
            create->SetDescription(const_cast<wchar_t*>(text.c_str()));
            create->SetGUID(*cls.iid);
            create->SetSource(const_cast<wchar_t*>(cls.progId ? cls.progId : L""));
            IErrorInfo* info = nullptr;
            if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
                SetErrorInfo(0, info);
                info->Release();
            }
            create->Release();
        }
    } catch (...) {
    }
}

}  // namespace oop
