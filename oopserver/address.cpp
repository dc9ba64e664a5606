// The server's address object: one core address behind it, owned.
#include "proxies.h"

namespace oop {

const ProxyClass CAddress::kClass = {"Address", L"IAddress", &oopproxy::IID_IAddress, nullptr};

void CAddress::FinalRelease() {
    if (m_pCore) m_pCore->Release();
    m_pCore = nullptr;
}

HRESULT CAddress::GetRefusedCalls(BSTR* pbstrName, BSTR* pbstrPostal) {
    // Not a member of the server's interface: no frame, no line; nothing once the manager is gone.
    ::IAddress* core = LiveCore();
    if (!core) return E_NOINTERFACE;
    rechnova::ComPtr<IAddressRefusals> refusals;
    if (FAILED(core->QueryInterface(IID_IAddressRefusals, refusals.put_void())) || !refusals) return E_NOINTERFACE;
    return refusals->GetRefusedCalls(pbstrName, pbstrPostal);
}

HRESULT WrapAddress(HRESULT hr, ::IAddress* core, const std::shared_ptr<ManagerLink>& link, oopproxy::IAddress** pp) {
    if (hr != 0 || !core || !pp) {
        if (core) core->Release();  // a core address the caller does not receive
        return hr;
    }
    rechnova::CComObject<CAddress>* proxy = nullptr;
    hr = rechnova::CComObject<CAddress>::CreateInstance(&proxy);
    if (SUCCEEDED(hr)) hr = proxy->QueryInterface(oopproxy::IID_IAddress, reinterpret_cast<void**>(pp));
    if (FAILED(hr)) {
        core->Release();
        return hr;
    }
    proxy->m_link = link;
    proxy->m_pCore = core;  // the core's reference passes to the proxy
    return hr;
}

}  // namespace oop
