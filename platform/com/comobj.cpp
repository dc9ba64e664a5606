// CComModule: the class table behind a server library's exported entry points.
#include <rechnova/comobj.h>
#include <rechnova/registry.h>

#include "internal.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <optional>
#include <string>

namespace rechnova {

namespace {
// Table texts may be null; std::wstring must not be built from a null pointer.
const wchar_t* Text(const wchar_t* s) { return s ? s : L""; }
// Registering and unregistering both use this version, so both name the same type library entry.
constexpr wchar_t kTypeLibVersion[] = L"1.0";
}  // namespace

// Keeps only the pointers: the table, the library id and the help text must outlive the module.
CComModule::CComModule(const ObjectEntry* entries, size_t count, const GUID* libid, const wchar_t* typeLibHelp)
    : m_entries(entries), m_count(count), m_libid(libid), m_typeLibHelp(typeLibHelp) {}

HRESULT CComModule::DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (size_t i = 0; i < m_count; ++i) {
        const ObjectEntry& e = m_entries[i];
        // An entry without a creator function is passed over, and the search goes on.
        if (*e.pclsid == rclsid && e.pfnGetClassObject) return e.pfnGetClassObject(this, riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CComModule::DllCanUnloadNow() {
    // Both counts must be zero: a lock keeps the library in use even when no object is alive.
    return LiveObjectCount() == 0 && GetLockCount() == 0 ? S_OK : S_FALSE;
}

// The absolute file name of the library that holds `address`, as the system gives its bytes.
static std::string LibraryFile(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
    char resolved[PATH_MAX];
    // realpath makes the name absolute and resolves symbolic links; it fails when the file no
    // longer exists, which gives an empty name.
    if (!realpath(info.dli_fname, resolved)) return {};
    return resolved;
}

// Uses the module's own address to find its library, so the object must be a static one inside
// that library; one on the heap would not lead there.
std::wstring CComModule::ModulePath() const { return registry::ModulePathValue(LibraryFile(this)).value_or(L""); }

static registry::ClassRegistration Registration(const ObjectEntry& e, const std::wstring& path, const GUID* libid) {
    registry::ClassRegistration reg;
    reg.clsid = *e.pclsid;
    reg.description = Text(e.description);
    reg.progId = Text(e.progId);
    reg.viProgId = Text(e.viProgId);
    reg.modulePath = path;
    if (libid) reg.libid = *libid;
    return reg;
}

HRESULT CComModule::DllRegisterServer(
    const std::function<void(registry::Changes&, const std::wstring& path)>& more) {
    try {
        // The path as the registry's text, or nothing registered.
        const std::string file = LibraryFile(this);
        if (file.empty()) return E_UNEXPECTED;
        std::string error;
        const std::optional<std::wstring> value = registry::ModulePathValue(file, &error);
        if (!value) {
            detail::SetThreadError(L"DllRegisterServer", WideFromUtf8(error), GUID_NULL);
            return HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
        }
        const std::wstring& path = *value;
        // Collects everything first; Apply is called once, after the caller's additions.
        registry::Changes changes;
        if (m_libid) changes.RegisterTypeLib(*m_libid, kTypeLibVersion, Text(m_typeLibHelp), path);
        for (size_t i = 0; i < m_count; ++i) changes.RegisterInprocClass(Registration(m_entries[i], path, m_libid));
        if (more) more(changes, path);
        const HRESULT hr = changes.Apply();
        // S_FALSE from Apply counts as success; failures are passed on.
        return hr == S_FALSE ? S_OK : hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Mirrors DllRegisterServer but needs no library path, so it does not depend on finding the file.
HRESULT CComModule::DllUnregisterServer(const std::function<void(registry::Changes&)>& more) {
    try {
        registry::Changes changes;
        for (size_t i = 0; i < m_count; ++i)
            changes.UnregisterInprocClass(Registration(m_entries[i], std::wstring(), m_libid));
        if (m_libid) changes.UnregisterTypeLib(*m_libid, kTypeLibVersion);
        if (more) more(changes);
        const HRESULT hr = changes.Apply();
        return hr == S_FALSE ? S_OK : hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace rechnova
