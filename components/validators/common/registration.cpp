#include "checkerobject.h"

#include <rechnova/registry.h>

namespace rechnova::validators {

namespace {

std::wstring InstallKey(const wchar_t* name) { return std::wstring(L"SOFTWARE\\Drevlan\\Kavrin\\") + name; }

}  // namespace

HRESULT RegisterComponent(CComModule& module, const wchar_t* name) {
    HRESULT hr = module.DllRegisterServer();
    if (FAILED(hr)) return hr;
    try {
        std::wstring path = module.ModulePath();
        std::wstring folder = path.substr(0, path.find_last_of(L'/'));
        return registry::SetValue(InstallKey(name), L"root", folder);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterComponent(CComModule& module, const wchar_t* name) {
    HRESULT hr = module.DllUnregisterServer();
    HRESULT key = registry::DeleteTree(InstallKey(name));
    if (FAILED(hr)) return hr;
    return FAILED(key) ? key : S_OK;
}

}  // namespace rechnova::validators
