// The server's service input: one core service input behind it, owned.
#include "proxies.h"

namespace oop {

const ProxyClass CServiceExInput::kClass = {"ServiceExInput", L"IServiceExInput", &oopproxy::IID_IServiceExInput,
                                            nullptr};

void CServiceExInput::FinalRelease() {
    try {
        if (m_pCore) m_pCore->Release();
    } catch (...) {
        rechnova::core::RecordCurrentException(kClass.sourceName, RECHNOVA_FRAME_SITE, true);
    }
    m_pCore = nullptr;
}

::IServiceExInput* CServiceExInput::CoreOf(oopproxy::IServiceExInput* candidate) {
    // By identity: only this server's own objects count; no value that a
    // caller can choose is ever taken as an address.
    auto* own = dynamic_cast<CServiceExInput*>(candidate);
    return own ? own->LiveCore() : nullptr;
}

HRESULT WrapServiceExInput(HRESULT hr, ::IServiceExInput* core, const std::shared_ptr<ManagerLink>& link,
                           oopproxy::IServiceExInput** pp) {
    if (hr != 0 || !core || !pp) {
        if (core) core->Release();
        return hr;
    }
    rechnova::CComObject<CServiceExInput>* proxy = nullptr;
    hr = rechnova::CComObject<CServiceExInput>::CreateInstance(&proxy);
    if (SUCCEEDED(hr)) hr = proxy->QueryInterface(oopproxy::IID_IServiceExInput, reinterpret_cast<void**>(pp));
    if (FAILED(hr)) {
        core->Release();
        return hr;
    }
    proxy->m_link = link;
    proxy->m_pCore = core;
    return hr;
}

}  // namespace oop
