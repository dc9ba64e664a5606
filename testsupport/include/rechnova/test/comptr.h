// Owned interface pointers and texts for tests and benchmarks.
#pragma once

#include <rechnova/com.h>
#include <rechnova/comptr.h>

#include <string>
#include <utility>

namespace rechnova::test {

using rechnova::ComPtr;

// A BSTR owned by the test.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(const wchar_t* text) : m_b(SysAllocString(text)) {}
    explicit Bstr(const std::wstring& text) : m_b(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(m_b); }
    BSTR get() const { return m_b; }
    BSTR* put() {
        SysFreeString(m_b);
        m_b = nullptr;
        return &m_b;
    }
    bool null() const { return m_b == nullptr; }
    std::wstring str() const { return m_b ? std::wstring(m_b, SysStringLen(m_b)) : std::wstring(); }

private:
    BSTR m_b = nullptr;
};

// The thread's error information, taken (null when there is none).
inline ComPtr<IErrorInfo> TakeErrorInfo() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK) info.reset();
    return info;
}

}  // namespace rechnova::test
