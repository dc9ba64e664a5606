// Error info: the record that CreateErrorInfo makes and the per-thread slot
// that SetErrorInfo fills and GetErrorInfo empties.
#include "internal.h"

#include <rechnova/threaderror.h>

#include <atomic>
#include <new>
#include <string>

namespace {

// Holds error details in a reference-counted record and keeps at most one such record per thread.
// A record is filled through ICreateErrorInfo and read through IErrorInfo, two views of one object
// with a shared count. SetErrorInfo gives the thread's slot its own reference, and GetErrorInfo
// moves that reference to the caller, so a record can be fetched once. ThreadErrorDescription
// reads the slot without emptying it, and SetThreadError does the whole sequence of create, fill
// and install.
class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IErrorInfo))
            *ppv = static_cast<IErrorInfo*>(this);
        else if (IsEqualIID(riid, IID_ICreateErrorInfo))
            *ppv = static_cast<ICreateErrorInfo*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The decremented value is kept in a local because m_refs no longer exists after the
        // delete.
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    // IErrorInfo
    HRESULT GetGUID(GUID* pGUID) override {
        if (!pGUID) return E_INVALIDARG;
        *pGUID = m_guid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* p) override { return Out(m_source, p); }
    HRESULT GetDescription(BSTR* p) override { return Out(m_description, p); }
    HRESULT GetHelpFile(BSTR* p) override { return Out(m_helpFile, p); }
    HRESULT GetHelpContext(DWORD* p) override {
        if (!p) return E_INVALIDARG;
        *p = m_helpContext;
        return S_OK;
    }

    // ICreateErrorInfo
    HRESULT SetGUID(REFGUID rguid) override {
        m_guid = rguid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR s) override { return In(s, &m_source); }
    HRESULT SetDescription(LPOLESTR s) override { return In(s, &m_description); }
    HRESULT SetHelpFile(LPOLESTR s) override { return In(s, &m_helpFile); }
    HRESULT SetHelpContext(DWORD c) override {
        m_helpContext = c;
        return S_OK;
    }

private:
    // Each call allocates a new BSTR that the caller must free. An empty text gives an empty
    // string, not null, so null means that memory ran out.
    static HRESULT Out(const std::wstring& value, BSTR* p) {
        if (!p) return E_INVALIDARG;
        *p = SysAllocStringLen(value.data(), UINT(value.size()));
        return *p ? S_OK : E_OUTOFMEMORY;
    }
    // A null text clears the field. The allocation failure is caught because exceptions must not
    // cross a COM interface.
    static HRESULT In(LPOLESTR s, std::wstring* field) {
        try {
            field->assign(s ? s : L"");
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Starts at 1, the reference that CreateErrorInfo hands to its caller.
    std::atomic<ULONG> m_refs{1};
    GUID m_guid = GUID_NULL;
    std::wstring m_source, m_description, m_helpFile;
    DWORD m_helpContext = 0;
};

// The thread's record; released when the thread ends.
struct ThreadSlot {
    IErrorInfo* info = nullptr;
    ~ThreadSlot() {
        if (info) info->Release();
    }
};
// One slot per thread, so reading and replacing the pointer needs no lock.
thread_local ThreadSlot t_slot;

}  // namespace

extern "C" {

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    auto* info = new (std::nothrow) ErrorInfo;
    *pperrinfo = info;
    return info ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0) return E_INVALIDARG;
    // The new record is referenced before the old one is released, so setting the record that is
    // already there cannot destroy it.
    if (perrinfo) perrinfo->AddRef();
    IErrorInfo* old = t_slot.info;
    t_slot.info = perrinfo;
    // Released last, when the slot already holds its new value, because Release may run foreign
    // code that uses the slot again.
    if (old) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (dwReserved != 0 || !pperrinfo) return E_INVALIDARG;
    *pperrinfo = t_slot.info;  // the slot's reference goes to the caller
    t_slot.info = nullptr;
    // S_FALSE is a success code, so callers must compare with S_OK before they use the pointer.
    return *pperrinfo ? S_OK : S_FALSE;
}

}  // extern "C"

namespace rechnova {

std::wstring ThreadErrorDescription() {
    const IErrorInfo* info = t_slot.info;
    if (!info) return {};
    BSTR description = nullptr;
    // The cast is needed because GetDescription is not a const method; the slot keeps its
    // reference. On failure description stays null and the result is empty.
    const_cast<IErrorInfo*>(info)->GetDescription(&description);
    std::wstring text = description ? description : L"";
    SysFreeString(description);
    return text;
}

}  // namespace rechnova

namespace rechnova::detail {

void SetThreadError(const std::wstring& source, const std::wstring& description, REFGUID guid) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) return;
    create->SetGUID(guid);
    create->SetSource(const_cast<LPOLESTR>(source.c_str()));
    create->SetDescription(const_cast<LPOLESTR>(description.c_str()));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        // The record has one reference from creation and one from QueryInterface, and the slot
        // adds a third. The two releases that follow leave just the slot's.
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
}

}  // namespace rechnova::detail
