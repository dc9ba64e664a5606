// Helpers for the core's tests.
//
// CoreTest is a fixture that gives every test its own temporary folder with
//   <root>/data      $RECHNOVA_DATA_DIR (session log, Rechnova450.ini)
//   <root>/registry  $RECHNOVA_REGISTRY
//   <root>/work      the base of the working folders (TMPDIR_CSIDL in the ini)
//   <root>/tmp       $TMPDIR
//   <root>/xdg       $XDG_DATA_HOME (the special folders)
// and restores the environment afterwards. Client tests register the built
// core with regsvr (RegisterCore) and create managers by ProgID
// (CreateManager), through the public headers only:
//
//   class MyTest : public rechnova::test::CoreTest {};
//   TEST_F(MyTest, Something) {
//       ASSERT_TRUE(RegisterCore());
//       rechnova::test::ComPtr<IRechnova> manager = CreateManager();
//       ASSERT_TRUE(manager);
//       rechnova::test::ComPtr<IGeneralInvoiceRequest> request = GetRequest(manager.get());
//       ...
//       auto entries = SessionLogEntries();   // replay lines as attribute maps
//   }
//
// Unit tests that link the static core use the same fixture for the folders.
#pragma once

#include <rechnova/Rechnova450.h>
#include <rechnova/com.h>
#include <rechnova/comutil.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace rechnova::test {

// An owning interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // Takes over a reference.
    explicit ComPtr(T* p) : m_p(p) {}
    ComPtr(const ComPtr& other) : m_p(other.m_p) {
        if (m_p) m_p->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() {
        if (m_p) std::exchange(m_p, nullptr)->Release();
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // The place for an [out] interface pointer; releases the current one first.
    T** put() {
        reset();
        return &m_p;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    // QueryInterface for another interface; empty when refused.
    template <class U>
    ComPtr<U> As(REFIID iid) const {
        ComPtr<U> other;
        if (m_p) m_p->QueryInterface(iid, other.put_void());
        return other;
    }

private:
    T* m_p = nullptr;
};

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

// Output of a program run through the shell (stderr joined).
struct ShellOutcome {
    int status = -1;
    std::string output;
};

inline ShellOutcome Shell(const std::string& command) {
    ShellOutcome result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buf[512];
    while (fgets(buf, sizeof buf, pipe)) result.output += buf;
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A shell word in single quotes.
inline std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What xmllint says of an invoice file against the published request schema
// of a version (450, 440 or 430) that the build puts beside the core.
struct SchemaVerdict {
    bool valid;
    std::string output;
};

inline SchemaVerdict SchemaPeer(const std::string& file, int version) {
    const std::string schema = RECHNOVA_LIB_DIR "/generalInvoiceRequest_" + std::to_string(version) + ".xsd";
    const ShellOutcome outcome =
        Shell("xmllint --noout --nonet --schema " + ShellQuote(schema) + " " + ShellQuote(file));
    return {outcome.status == 0, outcome.output};
}

inline std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        setenv(name, value.c_str(), 1);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// One entry of the session log: its attributes (status, interface, methode,
// argv1..., argn, taskID, addrID, ...) with the XML escapes undone.
using LogEntry = std::map<std::string, std::string>;

inline std::string XmlUnescape(const std::string& text) {
    static const std::pair<const char*, char> kEscapes[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool done = false;
        if (text[i] == '&') {
            for (const auto& [escape, c] : kEscapes) {
                if (text.compare(i, std::char_traits<char>::length(escape), escape) == 0) {
                    out += c;
                    i += std::char_traits<char>::length(escape);
                    done = true;
                    break;
                }
            }
        }
        if (!done) out += text[i++];
    }
    return out;
}

// The entry elements of a session log text, in file order.
inline std::vector<LogEntry> ParseLogEntries(const std::string& text) {
    std::vector<LogEntry> entries;
    const std::string open = "<kavrinLog:entry";
    for (size_t pos = text.find(open); pos != std::string::npos; pos = text.find(open, pos + 1)) {
        size_t end = text.find("/>", pos);
        if (end == std::string::npos) break;
        LogEntry entry;
        size_t i = pos + open.size();
        while (i < end) {
            size_t eq = text.find("=\"", i);
            if (eq == std::string::npos || eq >= end) break;
            size_t nameStart = text.find_last_of(' ', eq);
            std::string name = text.substr(nameStart + 1, eq - nameStart - 1);
            size_t close = text.find('"', eq + 2);
            if (close == std::string::npos || close > end) break;
            entry[name] = XmlUnescape(text.substr(eq + 2, close - eq - 2));
            i = close + 1;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string base = std::filesystem::temp_directory_path().string() + "/rechnova-coretest-XXXXXX";
        std::vector<char> tmpl(base.begin(), base.end());
        tmpl.push_back('\0');
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl.data();
        for (const char* sub : {"data", "work", "tmp", "xdg"}) std::filesystem::create_directory(m_root + "/" + sub);
        m_env.emplace_back(std::make_unique<ScopedEnv>("RECHNOVA_DATA_DIR", DataDir()));
        m_env.emplace_back(std::make_unique<ScopedEnv>("RECHNOVA_REGISTRY", RegistryFile()));
        m_env.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", TmpDir()));
        m_env.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", XdgDataHome()));
        // Working folders go below <root>/work; the routing directory is a
        // closed loopback port, so no test reaches beyond this machine.
        WriteFileText(IniFile(), "[PARAMS]\r\nTMPDIR_CSIDL=" + WorkDir() +
                                     "\r\nroutingHost=127.0.0.1\r\nroutingPort=1\r\n");
    }

    void TearDown() override {
        IErrorInfo* left = nullptr;
        if (GetErrorInfo(0, &left) == S_OK && left) left->Release();
        m_env.clear();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    const std::string& Root() const { return m_root; }
    std::string DataDir() const { return m_root + "/data"; }
    std::string RegistryFile() const { return m_root + "/registry"; }
    std::string WorkDir() const { return m_root + "/work"; }
    std::string TmpDir() const { return m_root + "/tmp"; }
    std::string XdgDataHome() const { return m_root + "/xdg"; }
    std::string IniFile() const { return DataDir() + "/Rechnova450.ini"; }
    std::string SessionLogFile() const { return DataDir() + "/Rechnova450.log.txt"; }

    // The built core registered into this test's registry with regsvr.
    static std::string CoreLibrary() { return RECHNOVA_LIB_DIR "/libRechnova450.so"; }
    bool RegisterCore() {
        ShellOutcome outcome = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(CoreLibrary()));
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        return outcome.status == 0;
    }

    // A manager made by its ProgID, as clients do: IUnknown, OleRun, IRechnova.
    ComPtr<IRechnova> CreateManager() {
        CLSID clsid{};
        HRESULT hr = CLSIDFromProgID(L"Rechnova450.Rechnova", &clsid);
        EXPECT_EQ(hr, S_OK);
        if (FAILED(hr)) return {};
        ComPtr<IUnknown> unknown;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                              IID_IUnknown, unknown.put_void());
        EXPECT_EQ(hr, S_OK);
        if (FAILED(hr)) return {};
        EXPECT_EQ(OleRun(unknown.get()), S_OK);
        ComPtr<IRechnova> manager = unknown.As<IRechnova>(IID_IRechnova);
        EXPECT_TRUE(manager);
        return manager;
    }

    // The manager's request (property GeneralInvoiceRequest).
    static ComPtr<IGeneralInvoiceRequest> GetRequest(IRechnova* manager) {
        ComPtr<IGeneralInvoiceRequest> request;
        EXPECT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK);
        return request;
    }

    // The abort text of an object (any interface with GetAbortInfo).
    template <class I>
    static std::wstring AbortText(I* object) {
        Bstr text;
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(object->GetAbortInfo(text.put(), &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        return text.str();
    }

    // The replay entries of the session log (comment lines left out).
    std::vector<LogEntry> SessionLogEntries() const { return ParseLogEntries(ReadFileText(SessionLogFile())); }

private:
    std::string m_root;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

}  // namespace rechnova::test
