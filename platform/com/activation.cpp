// Activation: CoInitialize, class objects registered by this process,
// in-process servers found through the registry and loaded with dlopen, and
// local servers reached through their socket (rpc.cpp).
//
// Libraries stay loaded for the life of the process (one handle per path):
// objects and class objects they handed out may outlive any unload check.
#include <rechnova/registry.h>
#include <rechnova/rpc.h>
#include <rechnova/sysutil.h>

#include "internal.h"

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using rechnova::GuidToString;

// ---------------------------------------------------------------- class objects of this process
struct ClassObject {
    CLSID clsid;
    // Counted reference owned by the table: taken when the entry is added, given up on revoke or
    // when the table is destroyed.
    IUnknown* unk;
    DWORD context;
    DWORD cookie;
};

// The mutex guards both the entries and the cookie counter. Cookies start at 1 and are not handed
// back after a revoke, so the first registrations get 1, 2, 3.
struct ClassObjectTable {
    std::mutex mutex;
    std::vector<ClassObject> entries;
    DWORD nextCookie = 1;
    ~ClassObjectTable() {
        for (ClassObject& e : entries) e.unk->Release();
    }
};

// Built on first use, so a registration made during static initialisation of another file finds a
// ready table.
ClassObjectTable& ClassObjects() {
    static ClassObjectTable table;
    return table;
}

}  // namespace

// Returns the first entry with this class and a common context bit, or null. An object registered
// for CLSCTX_LOCAL_SERVER alone is not found by a request for CLSCTX_INPROC_SERVER alone. The
// caller must release the result.
IUnknown* rechnova::detail::FindRegisteredClassObject(REFCLSID clsid, DWORD context) {
    ClassObjectTable& table = ClassObjects();
    std::lock_guard<std::mutex> lock(table.mutex);
    for (ClassObject& e : table.entries) {
        if (e.clsid == clsid && (e.context & context)) {
            // Taken under the lock: otherwise a revoke on another thread could drop the last
            // reference before the caller has its own.
            e.unk->AddRef();
            return e.unk;
        }
    }
    return nullptr;
}

namespace {

// ---------------------------------------------------------------- loaded libraries
std::mutex g_libraryMutex;

// Maps the UTF-8 path to its dlopen handle. Callers hold g_libraryMutex while they use the map.
std::map<std::string, void*>& Libraries() {
    static std::map<std::string, void*> libraries;  // never unloaded
    return libraries;
}

// Loads the library once per path and finds its DllGetClassObject. On failure the
// thread's error info says why.
HRESULT LoadServer(const std::wstring& path, PFN_DllGetClassObject* entry) {
    std::string file = rechnova::Utf8FromWide(path);
    std::string failure;
    HRESULT hr = S_OK;
    {
        // Held across lookup, load and insert, so two threads asking for one path cannot both load
        // it.
        std::lock_guard<std::mutex> lock(g_libraryMutex);
        auto& libraries = Libraries();
        auto it = libraries.find(file);
        void* handle = it == libraries.end() ? nullptr : it->second;
        if (!handle) {
            // RTLD_NOW makes an unresolved symbol fail here instead of in a later call; RTLD_LOCAL
            // keeps the library's symbols out of the lookup for libraries loaded after it.
            handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle) {
                libraries.emplace(file, handle);
            } else {
                // dlerror clears its message when read, so it is called once and the result kept;
                // it may be null.
                const char* why = dlerror();
                failure = "Cannot load the library \"" + file + "\": " + (why ? why : "unknown reason");
                hr = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
            }
        }
        if (handle) {
            *entry = reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
            // The handle stays in the map, so a later request for this path repeats only the
            // dlsym.
            if (!*entry) {
                failure = "The library \"" + file + "\" has no entry point DllGetClassObject";
                hr = CO_E_ERRORINDLL;
            }
        }
    }
    if (FAILED(hr)) rechnova::detail::SetThreadError(L"CoGetClassObject", rechnova::WideFromUtf8(failure), GUID_NULL);
    return hr;
}

thread_local int t_initCount = 0;

}  // namespace

extern "C" {

// COM needs no set-up here; the count only tells a first call from a repeated one.
HRESULT CoInitializeEx(void*, DWORD) { return t_initCount++ == 0 ? S_OK : S_FALSE; }
HRESULT CoInitialize(void* pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }
// Surplus calls are ignored and the count stays at zero. After balanced calls the thread's next
// CoInitialize returns S_OK again.
void CoUninitialize() {
    if (t_initCount > 0) --t_initCount;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD, DWORD* lpdwRegister) {
    if (!pUnk || !lpdwRegister) return E_INVALIDARG;
    DWORD cookie = 0;
    {
        ClassObjectTable& table = ClassObjects();
        std::lock_guard<std::mutex> lock(table.mutex);
        cookie = table.nextCookie++;
        table.entries.push_back({rclsid, pUnk, dwClsContext, cookie});
        pUnk->AddRef();
    }
    // Done after the lock is released, because the rollback below goes through
    // CoRevokeClassObject, which takes the same non-recursive mutex.
    if (dwClsContext & CLSCTX_LOCAL_SERVER) {
        // Other processes reach the class object through its socket.
        HRESULT hr = rechnova::detail::OpenLocalServer(rclsid, cookie);
        if (FAILED(hr)) {
            CoRevokeClassObject(cookie);
            return hr;
        }
    }
    *lpdwRegister = cookie;
    return S_OK;
}

// The local server is closed first, for whatever cookie is passed, before the table gives up its
// reference. An unknown or already revoked cookie ends in CO_E_OBJNOTREG.
HRESULT CoRevokeClassObject(DWORD dwRegister) {
    rechnova::detail::CloseLocalServer(dwRegister);
    IUnknown* revoked = nullptr;
    {
        ClassObjectTable& table = ClassObjects();
        std::lock_guard<std::mutex> lock(table.mutex);
        for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
            if (it->cookie == dwRegister) {
                revoked = it->unk;
                table.entries.erase(it);
                break;
            }
        }
    }
    if (!revoked) return CO_E_OBJNOTREG;
    revoked->Release();  // outside the lock: the object may revoke or register in its destructor
    return S_OK;
}

// Tries three sources in order: class objects registered in this process, the library named in the
// registry, then a local server. The context flags decide which are open to the request.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    // A match ends the search: if it lacks riid, its error is returned and the registry is not
    // consulted.
    if (IUnknown* local = rechnova::detail::FindRegisteredClassObject(rclsid, dwClsContext)) {
        HRESULT hr = local->QueryInterface(riid, ppv);
        local->Release();
        return hr;
    }
    std::optional<std::wstring> path;
    if (dwClsContext & CLSCTX_INPROC_SERVER) {
        std::string refused;
        path = rechnova::registry::GetPathValue(L"CLSID\\" + GuidToString(rclsid) + L"\\InprocServer32", &refused);
        // A refused path is an error of its own: it does not fall through to a local server, even
        // when the context allows one.
        if (!refused.empty()) {
            rechnova::detail::SetThreadError(L"CoGetClassObject", rechnova::WideFromUtf8(refused), GUID_NULL);
            return REGDB_E_CLASSNOTREG;
        }
    }
    if (!path) {
        // No library to load: a local server, when the context allows one.
        if (dwClsContext & CLSCTX_LOCAL_SERVER) return rechnova::rpc::GetLocalClassObject(rclsid, riid, ppv);
        return rechnova::detail::RegistryMiss(
            REGDB_E_CLASSNOTREG, L"CoGetClassObject",
            "library of the class: its key [CLSID\\" + rechnova::Utf8FromWide(GuidToString(rclsid)) +
                "\\InprocServer32] is missing or empty");
    }
    // A module of another installation never runs on this one's platform library and data folder.
    if (const std::string other = rechnova::sys::OtherInstallation(rechnova::Utf8FromWide(*path), false);
        !other.empty()) {
        rechnova::detail::SetThreadError(L"CoGetClassObject", rechnova::WideFromUtf8(other), GUID_NULL);
        return REGDB_E_CLASSNOTREG;
    }
    PFN_DllGetClassObject entry = nullptr;
    HRESULT hr = LoadServer(*path, &entry);
    if (FAILED(hr)) return hr;
    hr = entry(rclsid, riid, ppv);
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

// Gets the class factory, asks it for one object and lets it go. pUnkOuter is passed on as it is,
// so the factory decides about aggregation.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_UNEXPECTED;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

HRESULT OleRun(IUnknown* pUnknown) { return pUnknown ? S_OK : E_INVALIDARG; }

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = GUID_NULL;
    std::wstring progId = lpszProgID;
    // A ProgID is a single key name; a path would reach other keys.
    if (progId.empty() || progId.find(L'\\') != std::wstring::npos) return CO_E_CLASSSTRING;
    std::optional<std::wstring> text = rechnova::registry::GetValue(progId + L"\\CLSID");
    if (!text)
        return rechnova::detail::RegistryMiss(CO_E_CLASSSTRING, L"CLSIDFromProgID",
                                              "class named " + rechnova::Utf8FromWide(progId) + ": its key [" +
                                                  rechnova::Utf8FromWide(progId) + "\\CLSID] is missing");
    if (!rechnova::GuidFromString(*text, lpclsid)) return CO_E_CLASSSTRING;
    return S_OK;
}

// On success the caller owns the text and frees it with CoTaskMemFree; on failure the result is
// null.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
    if (!lplpszProgID) return E_INVALIDARG;
    *lplpszProgID = nullptr;
    std::optional<std::wstring> progId = rechnova::registry::GetValue(L"CLSID\\" + GuidToString(clsid) + L"\\ProgID");
    if (!progId)
        return rechnova::detail::RegistryMiss(REGDB_E_CLASSNOTREG, L"ProgIDFromCLSID",
                                              "name of the class: its key [CLSID\\" +
                                                  rechnova::Utf8FromWide(GuidToString(clsid)) + "\\ProgID] is missing");
    // One more character for the terminating null: a three-character name needs four OLECHARs.
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((progId->size() + 1) * sizeof(OLECHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::wmemcpy(out, progId->c_str(), progId->size() + 1);
    *lplpszProgID = out;
    return S_OK;
}

}  // extern "C"
