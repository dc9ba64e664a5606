// The server's manager: creates the core's manager in this process, keeps
// one request and one result proxy, and forwards every member of IRechnova.
#include "proxies.h"

#include <cstdio>

namespace oop {

const ProxyClass CRechnova::kClass = {"Rechnova", L"IRechnova", &oopproxy::IID_IRechnova,
                                      L"oopProxyRechnova450.Rechnova.1"};

CRechnova::CRechnova() {
    // The link points into this object and is shared with the proxies handed out, so clearing its
    // one pointer in FinalRelease cuts them all off at once, however long clients keep them.
    m_link = std::make_shared<ManagerLink>();
    m_link->common = &m_invoiceBase;
    m_invoiceBase.language = 1;
}

CRechnova::~CRechnova() {
    if (m_pCore) m_pCore->Release();
    m_pCore = nullptr;
}

HRESULT CRechnova::FinalConstruct() {
    HRESULT hr = rechnova::CComObject<CGeneralInvoiceRequest>::CreateInstance(&m_pRequestProxy);
    if (SUCCEEDED(hr)) {
        // CreateInstance hands back an object that nobody has counted yet, so this AddRef makes
        // the reference that FinalRelease gives back.
        m_pRequestProxy->AddRef();
        m_pRequestProxy->m_link = m_link;
        hr = rechnova::CComObject<CGeneralInvoiceResult>::CreateInstance(&m_pResultProxy);
    }
    if (SUCCEEDED(hr)) {
        m_pResultProxy->AddRef();
        m_pResultProxy->m_link = m_link;
    }
    if (SUCCEEDED(hr) && !m_pCore) {
        IUnknown* unknown = nullptr;
        hr = CoCreateInstance(::CLSID_Rechnova, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown));
        if (SUCCEEDED(hr) && unknown) {
            hr = OleRun(unknown);
            // QueryInterface gives the manager its own reference to the core; the IUnknown from
            // the creation is released whether or not this succeeds.
            if (SUCCEEDED(hr)) hr = unknown->QueryInterface(::IID_IRechnova, reinterpret_cast<void**>(&m_pCore));
            unknown->Release();
        }
        if (SUCCEEDED(hr) && !m_pCore) hr = REGDB_E_CLASSNOTREG;
    }
    DumpRefCounts("CRechnova::FinalConstruct", 0);
    return hr;
}

void CRechnova::FinalRelease() {
    DumpRefCounts("CRechnova::FinalRelease", -1);
    // Proxies that clients still hold answer 612 from now on and never reach
    // the core objects or the common object that go with this manager.
    m_link->common = nullptr;
    // The two proxies only borrow their core pointers, whose references are released further down.
    // A client may keep a proxy alive past this point, so its pointer must be cleared first.
    if (m_pRequestProxy) m_pRequestProxy->m_pCore = nullptr;
    if (m_pResultProxy) m_pResultProxy->m_pCore = nullptr;
    if (m_pRequestProxy) m_pRequestProxy->Release();
    m_pRequestProxy = nullptr;
    if (m_pResultProxy) m_pResultProxy->Release();
    m_pResultProxy = nullptr;
    // Exactly the references this manager holds: objects that the core
    // handed out elsewhere keep theirs.
    if (m_pCoreRequest) m_pCoreRequest->Release();
    m_pCoreRequest = nullptr;
    if (m_pCoreResult) m_pCoreResult->Release();
    m_pCoreResult = nullptr;
    if (m_pCore) m_pCore->Release();
    m_pCore = nullptr;
}

// Takes over the reference in core on every path: it is kept in m_pCoreRequest or released. Any hr
// other than 0 counts as no object, so a positive status also gives the client null.
HRESULT CRechnova::HandOut(HRESULT hr, ::IGeneralInvoiceRequest* core, oopproxy::IGeneralInvoiceRequest** pp) {
    if (hr != 0 || !core || !m_pRequestProxy) {
        if (core) core->Release();
        if (pp) *pp = nullptr;
        return hr;
    }
    // Asked before anything is swapped, so a failure leaves the proxy on its previous core object.
    // With pp null hr stays 0 and the proxy is still pointed at the new one.
    if (pp) hr = m_pRequestProxy->QueryInterface(oopproxy::IID_IGeneralInvoiceRequest, reinterpret_cast<void**>(pp));
    if (hr != 0) {
        core->Release();
        return hr;
    }
    // If the core returned the same object again, the reference in core keeps it alive across this
    // Release. Since there is one request proxy, a pointer that a client got earlier now reaches
    // the new core object as well.
    if (m_pCoreRequest) m_pCoreRequest->Release();
    m_pCoreRequest = core;
    m_pRequestProxy->m_pCore = core;
    return hr;
}

HRESULT CRechnova::HandOut(HRESULT hr, ::IGeneralInvoiceResult* core, oopproxy::IGeneralInvoiceResult** pp) {
    if (hr != 0 || !core || !m_pResultProxy) {
        if (core) core->Release();
        if (pp) *pp = nullptr;
        return hr;
    }
    if (pp) hr = m_pResultProxy->QueryInterface(oopproxy::IID_IGeneralInvoiceResult, reinterpret_cast<void**>(pp));
    if (hr != 0) {
        core->Release();
        return hr;
    }
    if (m_pCoreResult) m_pCoreResult->Release();
    m_pCoreResult = core;
    m_pResultProxy->m_pCore = core;
    return hr;
}

HRESULT CRechnova::put_ModuleLanguage(oopproxy::LanguageType newVal) {
    // With nullptr as the line, Forward takes no start time and writes no call-log line.
    return Forward(
        [&](::IRechnova* core) {
            const HRESULT hr = core->put_ModuleLanguage(static_cast<::LanguageType>(newVal));
            m_invoiceBase.language = LONG(newVal);  // the server's own texts follow, whatever the core answered
            return hr;
        },
        nullptr);
}

namespace {

// The current count of an object by an AddRef and a Release; -10 when absent.
template <class T>
int CountOf(T* object) {
    // With a correction of -1 an absent object shows as -11, a number no live count gives.
    if (!object) return -10;
    object->AddRef();
    return int(object->Release());
}

}  // namespace

void CRechnova::DumpRefCounts(const char* name, int correction) {
    if (!m_invoiceBase.logging) return;
    try {
        char line[512];
        std::snprintf(line, sizeof line,
                      "====> %s: refCount MGR=[%d]/[%d], REQ=[%d]/[%d], RES=[%d]/[%d], Addr. this/COM=[%lX]/[%lX], "
                      "instanceID/taskID=[%d]/[%d]",
                      name, int(RefCount()) + correction, CountOf(m_pCore) + correction,
                      CountOf(m_pRequestProxy) + correction, CountOf(m_pCoreRequest) + correction,
                      CountOf(m_pResultProxy) + correction, CountOf(m_pCoreResult) + correction,
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m_pCore)), int(m_dwInstanceID),
                      int(m_dwTaskID));
        m_invoiceBase.Trace(std::string(line), LONG(m_dwTaskID));
    } catch (...) {
    }
}

}  // namespace oop
