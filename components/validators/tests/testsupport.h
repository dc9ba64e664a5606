// Helpers of the validator tests: owned interface pointers and texts, and the
// test support library's temporary environment and shell runner.
#pragma once

#include <rechnova/com.h>
#include <rechnova/comptr.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace validators_test {

// An interface pointer released at the end of its scope.
template <class I>
using Ptr = rechnova::ComPtr<I>;

// A BSTR out parameter freed at the end of its scope.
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

// An in-argument BSTR.
class InText {
public:
    explicit InText(const std::wstring& s) : m_b(SysAllocStringLen(s.data(), UINT(s.size()))) {}
    InText(const InText&) = delete;
    InText& operator=(const InText&) = delete;
    ~InText() { SysFreeString(m_b); }
    operator BSTR() const { return m_b; }

private:
    BSTR m_b;
};

using Outcome = rechnova::test::ShellOutcome;
using rechnova::test::Shell;

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    rechnova::test::WriteFileText(path.string(), text);
}

// Each test in its own data folder and registry; no object may outlive it.
class ValidatorTest : public rechnova::test::EnvironmentTest {
protected:
    ValidatorTest() { m_expectNoLiveObjects = true; }
    void SetUp() override {
        EnvironmentTest::SetUp();
        m_data = DataDir();
    }

    std::filesystem::path m_data;
};

}  // namespace validators_test
