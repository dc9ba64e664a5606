// HRESULT texts, the live-object count and the client-side com_error.
#include <rechnova/comutil.h>

#include "internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace rechnova {

// Gives HRESULTs their texts, counts live objects for the process and implements com_error, the
// exception that carries a failed HRESULT with its optional error record. com_issue_errorex
// decides whether the thread's record belongs to the failure, takes it if so, and throws. A
// com_error holds one reference to its record for as long as it lives and reads the details from
// it on demand. The text for its code comes from HResultMessage when it is first asked for.
std::wstring HResultMessage(HRESULT hr) {
    static const struct {
        HRESULT hr;
        const wchar_t* text;
    } kTexts[] = {
        {S_OK, L"The operation completed successfully."},
        {E_FAIL, L"Unspecified error"},
        {E_NOTIMPL, L"Not implemented"},
        {E_NOINTERFACE, L"No such interface supported"},
        {E_POINTER, L"Invalid pointer"},
        {E_ABORT, L"Operation aborted"},
        {E_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
        {E_INVALIDARG, L"The parameter is incorrect."},
        {E_ACCESSDENIED, L"Access is denied."},
        {E_HANDLE, L"The handle is invalid."},
        {E_UNEXPECTED, L"Catastrophic failure"},
        {CLASS_E_NOAGGREGATION, L"Class does not support aggregation (or class object is remote)"},
        {CLASS_E_CLASSNOTAVAILABLE, L"ClassFactory cannot supply requested class"},
        {REGDB_E_READREGDB, L"Could not read key from registry"},
        {REGDB_E_WRITEREGDB, L"Could not write key to registry"},
        {HRESULT(0x80040152) /* REGDB_E_KEYMISSING */, L"Could not find the key in the registry"},
        {HRESULT(0x80040153) /* REGDB_E_INVALIDVALUE */, L"Invalid value for registry"},
        {REGDB_E_CLASSNOTREG, L"Class not registered"},
        {REGDB_E_IIDNOTREG, L"Interface not registered"},
        {HRESULT(0x80040156) /* REGDB_E_BADTHREADINGMODEL */, L"Threading model entry is not valid"},
        {CO_E_NOTINITIALIZED, L"CoInitialize has not been called."},
        {CO_E_CLASSSTRING, L"Invalid class string"},
        {CO_E_ERRORINDLL, L"Error in the DLL"},
        {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), L"The specified module could not be found."},
        {HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION),
         L"No mapping for the Unicode character exists in the target multi-byte code page."},
    };
    // The table goes first because Windows codes and errno values overlap: E_ACCESSDENIED is
    // 0x80070005, and its low part, 5, would read as the errno text for an I/O error.
    for (const auto& entry : kTexts)
        if (entry.hr == hr) return entry.text;
    // Codes made from a system error (errno) carry its text.
    if ((uint32_t(hr) & 0xFFFF0000u) == 0x80070000u) {
        // The low 16 bits are the errno value: 0x80070002 gives 2, the text for a missing file. A
        // number the C library does not know gives null and falls through to the generic text.
        if (const char* text = strerrordesc_np(int(hr & 0xFFFF))) return rechnova::WideFromUtf8(text);
    }
    // The generic text takes 24 characters and a null, so 32 is enough.
    wchar_t buf[32];
    std::swprintf(buf, 32, L"Unknown error 0x%08X", unsigned(hr));
    return buf;
}

namespace {
// Atomic because objects may be created and destroyed on several threads at once.
std::atomic<LONG> g_liveObjects{0};
}

LONG LiveObjectCount() { return g_liveObjects.load(); }
// Returns the count after the change, as does the decrement, so the caller that releases the last
// object sees 0.
LONG LiveObjectIncrement() { return ++g_liveObjects; }
LONG LiveObjectDecrement() { return --g_liveObjects; }

}  // namespace rechnova

// ---------------------------------------------------------------- com_error
com_error::com_error(HRESULT hr, IErrorInfo* perrinfo, bool addRef) noexcept : m_hr(hr), m_info(perrinfo) {
    if (m_info && addRef) m_info->AddRef();
}

// The cached message is not copied; the copy builds its own when asked.
com_error::com_error(const com_error& other) noexcept : m_hr(other.m_hr), m_info(other.m_info) {
    if (m_info) m_info->AddRef();
}

com_error& com_error::operator=(const com_error& other) noexcept {
    if (this != &other) {
        // The new record is referenced before the old one is released: both errors may share one
        // record, and the opposite order could destroy it in between.
        if (other.m_info) other.m_info->AddRef();
        if (m_info) m_info->Release();
        m_hr = other.m_hr;
        m_info = other.m_info;
        // The cached text belongs to the old code; clearing it makes ErrorMessage build the new
        // one.
        m_message.clear();
    }
    return *this;
}

com_error::~com_error() {
    if (m_info) m_info->Release();
}

// Builds the text on the first call and keeps it. The pointer stays valid until this object is
// assigned to or destroyed, so it must not outlive the exception. When memory runs out the result
// is an empty text, since the function may not throw.
const wchar_t* com_error::ErrorMessage() const noexcept {
    try {
        if (m_message.empty()) m_message = rechnova::HResultMessage(m_hr);
    } catch (const std::bad_alloc&) {
        return L"";
    }
    return m_message.c_str();
}

namespace {
// Takes ownership of the BSTR and frees it. The length comes from the BSTR itself, so embedded
// nulls survive; a null BSTR gives an empty text.
std::wstring TakeBstr(BSTR bstr) {
    std::wstring text = bstr ? std::wstring(bstr, SysStringLen(bstr)) : std::wstring();
    SysFreeString(bstr);
    return text;
}
}  // namespace

std::wstring com_error::Description() const {
    BSTR bstr = nullptr;
    // Without a record, or when the record fails to answer, the result is empty.
    if (m_info && FAILED(m_info->GetDescription(&bstr))) bstr = nullptr;
    return TakeBstr(bstr);
}

std::wstring com_error::Source() const {
    BSTR bstr = nullptr;
    if (m_info && FAILED(m_info->GetSource(&bstr))) bstr = nullptr;
    return TakeBstr(bstr);
}

GUID com_error::Guid() const noexcept {
    GUID guid = GUID_NULL;
    // Reset on failure, as the call may have written part of the GUID.
    if (m_info && FAILED(m_info->GetGUID(&guid))) guid = GUID_NULL;
    return guid;
}

// The result, when not null, carries a reference of its own that the caller must release.
IErrorInfo* com_error::ErrorInfo() const noexcept {
    if (m_info) m_info->AddRef();
    return m_info;
}

// Without an object the thread's error info is taken; with one, only when the
// object declares error info for riid (ISupportErrorInfo), as on Windows.
void com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid) {
    IErrorInfo* info = nullptr;
    bool take = punk == nullptr;
    if (punk) {
        ISupportErrorInfo* support = nullptr;
        if (SUCCEEDED(punk->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) &&
            support) {
            // Only S_OK counts as yes: S_FALSE is a success code that means the interface does not
            // support error info. An object without ISupportErrorInfo leaves take false.
            take = support->InterfaceSupportsErrorInfo(riid) == S_OK;
            support->Release();
        }
    }
    // Fetching the record empties the thread's slot, so it is done only when the record is to be
    // used; otherwise it stays for a later caller.
    if (take && GetErrorInfo(0, &info) != S_OK) info = nullptr;
    throw com_error(hr, info);
}
