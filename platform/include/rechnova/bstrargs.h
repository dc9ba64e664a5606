// BSTR arguments of interface calls: an in-argument made from a wide text and
// an out-argument freed at the end of its scope.
#pragma once

#include <rechnova/com.h>

#include <new>
#include <string>

namespace rechnova {

// An in-argument; throws std::bad_alloc when the text cannot be allocated.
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

// An out-argument, freed at the end of its scope; `&text` frees the previous value.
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

}  // namespace rechnova
