#include "checkerobject.h"

#include <rechnova/registry.h>

namespace rechnova::validators {

namespace {

std::wstring InstallKey(const wchar_t* name) { return std::wstring(L"SOFTWARE\\Drevlan\\Kavrin\\") + name; }

}  // namespace

// The classes and the install folder's key, as one change of the registry.
HRESULT RegisterComponent(CComModule& module, const wchar_t* name) {
    return module.DllRegisterServer([name](registry::Changes& changes, const std::wstring& path) {
        changes.SetValue(InstallKey(name), L"root", path.substr(0, path.find_last_of(L'/')));
    });
}

HRESULT UnregisterComponent(CComModule& module, const wchar_t* name) {
    return module.DllUnregisterServer([name](registry::Changes& changes) { changes.DeleteTree(InstallKey(name)); });
}

}  // namespace rechnova::validators
