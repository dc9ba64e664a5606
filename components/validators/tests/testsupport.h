// Helpers of the validator tests: a temporary data folder and registry per
// test, owned interface pointers and texts, and running regsvr.
#pragma once

#include <rechnova/com.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace validators_test {

// An interface pointer released at the end of its scope.
template <class I>
class Ptr {
public:
    Ptr() = default;
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    ~Ptr() {
        if (m_p) m_p->Release();
    }
    I** operator&() { return &m_p; }
    I* operator->() const { return m_p; }
    I* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    I* m_p = nullptr;
};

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

struct Outcome {
    int status;
    std::string output;
};

inline Outcome Shell(const std::string& command) {
    Outcome result{-1, {}};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buf[512];
    while (fgets(buf, sizeof buf, pipe)) result.output += buf;
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Each test in its own data folder and registry; no object may outlive it.
class TempEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rechnova-valtest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_data = m_dir / "data";
        std::filesystem::create_directory(m_data);
        setenv("RECHNOVA_REGISTRY", (m_dir / "registry").c_str(), 1);
        setenv("RECHNOVA_DATA_DIR", m_data.c_str(), 1);
    }
    void TearDown() override {
        IErrorInfo* left = nullptr;
        if (GetErrorInfo(0, &left) == S_OK) left->Release();
        EXPECT_EQ(rechnova::LiveObjectCount(), 0);
        unsetenv("RECHNOVA_REGISTRY");
        unsetenv("RECHNOVA_DATA_DIR");
        std::filesystem::remove_all(m_dir);
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_data;
};

}  // namespace validators_test
