// Client-side COM support: com_error (the role of _com_error) and the check
// that turns a failed HRESULT into an exception.
#pragma once

#include <rechnova/com.h>

#include <string>

class com_error {
public:
    // Takes the error info as given; with addRef the caller keeps its own reference.
    explicit com_error(HRESULT hr, IErrorInfo* perrinfo = nullptr, bool addRef = false) noexcept;
    com_error(const com_error& other) noexcept;
    com_error& operator=(const com_error& other) noexcept;
    ~com_error();

    HRESULT Error() const noexcept { return m_hr; }
    // The system text of the HRESULT ("Unspecified error" for E_FAIL).
    const wchar_t* ErrorMessage() const noexcept;
    // The error info's fields; empty when there is no error info.
    std::wstring Description() const;
    std::wstring Source() const;
    GUID Guid() const noexcept;
    IErrorInfo* ErrorInfo() const noexcept;  // with a reference for the caller, or null

private:
    HRESULT m_hr;
    IErrorInfo* m_info;
    mutable std::wstring m_message;
};
typedef com_error _com_error;

// Throws com_error with the thread's error info when hr is negative.
void com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid);
inline void com_check(HRESULT hr) {
    if (FAILED(hr)) com_issue_errorex(hr, nullptr, IID_NULL);
}
