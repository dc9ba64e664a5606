// COM objects in ATL's shape.
//
// An object class derives from CComObjectRootEx, from its interfaces (dual
// interfaces through IDispatchImpl) and usually from ISupportErrorInfoImpl, and
// lists what QueryInterface hands out in a COM map:
//
//   class CWidget : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
//                   public rechnova::IDispatchImpl<IWidget>,
//                   public rechnova::ISupportErrorInfoImpl<&IID_IWidget> {
//   public:
//       BEGIN_COM_MAP(CWidget)
//           COM_INTERFACE_ENTRY(IWidget)
//           COM_INTERFACE_ENTRY(IDispatch)
//           COM_INTERFACE_ENTRY(ISupportErrorInfo)
//       END_COM_MAP()
//       HRESULT FinalConstruct();   // optional: a failure aborts the creation
//       void FinalRelease();        // optional
//       ...
//   };
//
// Objects are made with CComObject<CWidget>::CreateInstance (reference count 0,
// as in ATL) or by a class factory. IUnknown is answered with the first entry
// of the map. Reference counts are atomic whatever the threading model says.
//
// A server library keeps one CComModule with its class table as a global and
// forwards its four exported entry points to it (see CComModule).
#pragma once

#include <rechnova/com.h>
#include <rechnova/comptr.h>

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <new>
#include <string>

namespace rechnova::registry {
class Changes;
}

namespace rechnova {

// ---------------------------------------------------------------- object root
struct CComSingleThreadModel {};
struct CComMultiThreadModel {};

class CComObjectRootBase {
public:
    // Hooks found by name (not virtual): a class declares its own to replace them.
    // FinalConstruct runs once after construction; a failure destroys the object.
    HRESULT FinalConstruct() { return S_OK; }
    // FinalRelease runs when the object is destroyed: after the last Release, or
    // after a failed FinalConstruct.
    void FinalRelease() {}

    // The current reference count (for traces).
    LONG RefCount() const { return m_dwRef.load(); }
    ULONG InternalAddRef() { return ULONG(++m_dwRef); }
    ULONG InternalRelease() { return ULONG(--m_dwRef); }

protected:
    std::atomic<LONG> m_dwRef{0};
};

template <class ThreadModel = CComSingleThreadModel>
class CComObjectRootEx : public CComObjectRootBase {};

using CComObjectRoot = CComObjectRootEx<CComSingleThreadModel>;

// ---------------------------------------------------------------- COM map
// Defines _InternalQueryInterface: the listed interfaces by IID, IUnknown as the first entry.
#define BEGIN_COM_MAP(cls)                                          \
public:                                                             \
    HRESULT _InternalQueryInterface(REFIID riid, void** ppv) {      \
        if (!ppv) return E_POINTER;                                 \
        *ppv = nullptr;                                             \
        IUnknown* rechnova_first_ = nullptr;                        \
        IUnknown* rechnova_hit_ = nullptr;

// An interface I known by the IID iid.
#define COM_INTERFACE_ENTRY_IID(iid, I)                                        \
        if (!rechnova_first_) rechnova_first_ = static_cast<I*>(this);         \
        if (!rechnova_hit_ && IsEqualIID(riid, iid)) rechnova_hit_ = static_cast<I*>(this);

// An interface I with the IID IID_I.
#define COM_INTERFACE_ENTRY(I) COM_INTERFACE_ENTRY_IID(IID_##I, I)

#define END_COM_MAP()                                                               \
        if (!rechnova_hit_ && IsEqualIID(riid, IID_IUnknown)) rechnova_hit_ = rechnova_first_; \
        if (!rechnova_hit_) return E_NOINTERFACE;                                   \
        rechnova_hit_->AddRef();                                                    \
        *ppv = rechnova_hit_;                                                       \
        return S_OK;                                                                \
    }

// ---------------------------------------------------------------- interface helpers
// IDispatch for a dual interface T whose callers bind early: no type information
// (GetTypeInfoCount answers 0) and no late binding (E_NOTIMPL). An interface with
// a generated invoker takes rechnova::dispatch::IDispatchInvokeImpl instead
// (<rechnova/dispinvoke.h>), which binds late through it.
template <class T>
class IDispatchImpl : public T {
public:
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo) *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
};

// ISupportErrorInfo: S_OK for the object's own interface *piid, S_FALSE for any other.
template <const IID* piid>
class ISupportErrorInfoImpl : public ISupportErrorInfo {
public:
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return IsEqualIID(riid, *piid) ? S_OK : S_FALSE; }
};

// ---------------------------------------------------------------- the object
// The created object: IUnknown over Base's COM map; counted in the process's
// live-object count from construction to destruction.
template <class Base>
class CComObject final : public Base {
public:
    CComObject() { LiveObjectIncrement(); }
    ~CComObject() {
        this->m_dwRef = -(INT32_MAX / 2);  // references taken and dropped in FinalRelease cannot delete again
        this->FinalRelease();
        LiveObjectDecrement();
    }
    CComObject(const CComObject&) = delete;
    CComObject& operator=(const CComObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override { return this->_InternalQueryInterface(riid, ppv); }
    ULONG AddRef() override { return this->InternalAddRef(); }
    ULONG Release() override {
        ULONG left = this->InternalRelease();
        if (left == 0) delete this;
        return left;
    }

    // Constructs the object and runs FinalConstruct, during which the count is held
    // at 1. On success *pp has reference count 0; on failure the object is gone.
    static HRESULT CreateInstance(CComObject** pp) {
        if (!pp) return E_POINTER;
        *pp = nullptr;
        CComObject* p = new (std::nothrow) CComObject();
        if (!p) return E_OUTOFMEMORY;
        p->InternalAddRef();
        HRESULT hr = p->FinalConstruct();
        p->InternalRelease();
        if (FAILED(hr)) {
            delete p;
            return hr;
        }
        *pp = p;
        return hr;
    }
};

// A new object of class Base held by `held` (null after a failure): the
// status of CComObject<Base>::CreateInstance.
template <class Base>
HRESULT CreateHeldInstance(ComPtr<CComObject<Base>>& held) {
    CComObject<Base>* created = nullptr;
    const HRESULT hr = CComObject<Base>::CreateInstance(&created);
    held = FAILED(hr) ? nullptr : ComPtr<CComObject<Base>>::Retain(created);
    return hr;
}

// ---------------------------------------------------------------- class factory and module
class CComModule;

// The IUnknown of a class object made with new: it answers IUnknown and
// IClassFactory and deletes itself with its last reference. A class object
// derives from it and adds CreateInstance and LockServer.
class ClassFactoryBase : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    ClassFactoryBase() = default;
    virtual ~ClassFactoryBase() = default;

private:
    std::atomic<ULONG> m_refs{0};
};

// The class object of a creatable class T. No aggregation; LockServer adjusts the module's lock count.
template <class T>
class CComClassFactory final : public ClassFactoryBase {
public:
    explicit CComClassFactory(CComModule* module) : m_module(module) {}

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        try {
            CComObject<T>* p = nullptr;
            HRESULT hr = CComObject<T>::CreateInstance(&p);
            if (FAILED(hr)) return hr;
            p->AddRef();
            hr = p->QueryInterface(riid, ppv);  // E_NOINTERFACE passes through; the object then goes
            p->Release();
            return hr;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {  // no exception crosses the COM boundary
            return E_FAIL;
        }
    }
    HRESULT LockServer(BOOL fLock) override;

private:
    CComModule* m_module;
};

// One row of a module's class table.
struct ObjectEntry {
    const CLSID* pclsid;
    // Makes the class object; null for a class that is registered but not creatable.
    HRESULT (*pfnGetClassObject)(CComModule* module, REFIID riid, void** ppv);
    const wchar_t* description;  // "Rechnova Class"
    const wchar_t* progId;       // "Rechnova450.Rechnova.1", or null
    const wchar_t* viProgId;     // "Rechnova450.Rechnova", or null
};

template <class T>
HRESULT CreateClassObject(CComModule* module, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    auto* factory = new (std::nothrow) CComClassFactory<T>(module);
    if (!factory) return E_OUTOFMEMORY;
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// A creatable class T.
template <class T>
constexpr ObjectEntry ObjectEntryCreatable(const CLSID& clsid, const wchar_t* description, const wchar_t* progId,
                                           const wchar_t* viProgId) {
    return {&clsid, &CreateClassObject<T>, description, progId, viProgId};
}
// A class that the library serves only from inside: registered under its CLSID so that
// activation reaches the library, which answers CLASS_E_CLASSNOTAVAILABLE.
constexpr ObjectEntry ObjectEntryNonCreatable(const CLSID& clsid, const wchar_t* description) {
    return {&clsid, nullptr, description, nullptr, nullptr};
}

// The module of a server library: its class table, type library and lock count.
// Declare it as a global of the library (its address tells the library's path):
//
//   static const rechnova::ObjectEntry kObjects[] = {
//       rechnova::ObjectEntryCreatable<CWidget>(CLSID_Widget, L"Widget Class", L"X.Widget.1", L"X.Widget"),
//   };
//   static rechnova::CComModule g_module(kObjects, &LIBID_X, L"X 1.0 Type Library");
//   RECHNOVA_MODULE_EXPORTS(g_module)
class CComModule {
public:
    // libid null: the module registers no type library.
    CComModule(const ObjectEntry* entries, size_t count, const GUID* libid = nullptr,
               const wchar_t* typeLibHelp = nullptr);
    template <size_t N>
    explicit CComModule(const ObjectEntry (&entries)[N], const GUID* libid = nullptr,
                        const wchar_t* typeLibHelp = nullptr)
        : CComModule(entries, N, libid, typeLibHelp) {}
    CComModule(const CComModule&) = delete;
    CComModule& operator=(const CComModule&) = delete;

    // The class object of a creatable class in the table; CLASS_E_CLASSNOTAVAILABLE otherwise.
    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
    // S_OK when no object is alive in the process and the module is not locked; else S_FALSE.
    HRESULT DllCanUnloadNow();
    // Registers the type library (version 1.0) and every class of the table with this
    // library's path; unregistering removes exactly those keys. Either is one change
    // of the registry, with what `more` adds to it (given the library's path).
    HRESULT DllRegisterServer(
        const std::function<void(registry::Changes&, const std::wstring& path)>& more = nullptr);
    HRESULT DllUnregisterServer(const std::function<void(registry::Changes&)>& more = nullptr);

    LONG Lock() { return ++m_lockCount; }
    LONG Unlock() { return --m_lockCount; }
    LONG GetLockCount() const { return m_lockCount.load(); }

    // The absolute path of the library that holds this module as the registry's text
    // (registry::ModulePathValue); empty when unknown or when it is not valid UTF-8, in
    // which case DllRegisterServer registers nothing and fails with
    // HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) and an error description naming it.
    std::wstring ModulePath() const;

private:
    const ObjectEntry* m_entries;
    size_t m_count;
    const GUID* m_libid;
    const wchar_t* m_typeLibHelp;
    std::atomic<LONG> m_lockCount{0};
};

// The four entry points of a server library, answered by its module (the
// CComModule global of the library).
#define RECHNOVA_MODULE_EXPORTS(module)                                               \
    STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {             \
        return (module).DllGetClassObject(rclsid, riid, ppv);                         \
    }                                                                                 \
    STDAPI DllCanUnloadNow() { return (module).DllCanUnloadNow(); }                   \
    STDAPI DllRegisterServer() { return (module).DllRegisterServer(); }               \
    STDAPI DllUnregisterServer() { return (module).DllUnregisterServer(); }

template <class T>
HRESULT CComClassFactory<T>::LockServer(BOOL fLock) {
    if (fLock)
        m_module->Lock();
    else
        m_module->Unlock();
    return S_OK;
}

}  // namespace rechnova
