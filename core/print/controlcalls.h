// Calls into the report renderer: texts as BSTRs and failed calls as exceptions
// that the host's steps catch and report with their codes.
#pragma once

#include <rechnova/com.h>

#include <new>
#include <stdexcept>
#include <string>

namespace rechnova::print {

class ControlFailure : public std::runtime_error {
public:
    explicit ControlFailure(HRESULT hr) : std::runtime_error("report renderer call failed"), m_hr(hr) {}
    HRESULT Result() const { return m_hr; }

private:
    HRESULT m_hr;
};

inline void Check(HRESULT hr) {
    if (FAILED(hr)) throw ControlFailure(hr);
}

// An in-argument.
class InText {
public:
    explicit InText(const std::wstring& text) : m_b(SysAllocStringLen(text.data(), UINT(text.size()))) {
        if (!m_b) throw std::bad_alloc();
    }
    InText(const InText&) = delete;
    InText& operator=(const InText&) = delete;
    ~InText() { SysFreeString(m_b); }
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
};

// An out-argument, freed at the end of its scope.
class OutText {
public:
    OutText() = default;
    OutText(const OutText&) = delete;
    OutText& operator=(const OutText&) = delete;
    ~OutText() { SysFreeString(m_b); }
    BSTR* operator&() {
        SysFreeString(m_b);
        m_b = nullptr;
        return &m_b;
    }
    std::wstring str() const { return m_b ? std::wstring(m_b, SysStringLen(m_b)) : std::wstring(); }

private:
    BSTR m_b = nullptr;
};

}  // namespace rechnova::print
