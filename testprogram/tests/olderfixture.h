// The older sample invoices' test fixture: a temporary registry with the
// recording stand-in registered, a dialog stand-in with a frozen clock
// (2025-03-14 10:30, time zone Europe/Zurich), and helpers to read the
// stand-in's transcript.
#pragma once

#include "scenarios/scenario.h"

#include <rechnova/OlderCores.h>
#include <rechnova/calvynexcep.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace rechnova::testprog::test {

inline constexpr const char* kAllValidators[] = {"ambulantChecker", "regionChecker",  "assayChecker", "pharmaChecker",
                                                  "deviceChecker",   "therapyChecker", "oralChecker"};

// The dialog as the samples see it: what it shows is kept.
class TestHost : public ScenarioHost {
public:
    std::wstring GetLanguageName() const override { return language.empty() ? L"german" : language; }
    bool IsValidatorInstalled(const std::string& name) const override {
        probes.push_back(name);
        return installed.count(name) > 0;
    }
    void ShowMessage(const std::wstring& text) override { messages.push_back(text); }
    std::wstring ChooseFile() override {
        if (files.empty()) return {};
        std::wstring file = files.front();
        files.pop_front();
        return file;
    }
    void InstallAll() { installed.insert(std::begin(kAllValidators), std::end(kAllValidators)); }

    std::wstring language;
    std::set<std::string> installed;
    std::deque<std::wstring> files;
    mutable std::vector<std::string> probes;
    std::vector<std::wstring> messages;
};

// The frozen clock of the samples: 2025-03-14 10:30.
inline constexpr DATE kFrozenNow = 45730.4375;

// The test id of a sample: "G430_05".
inline std::string TestId(int32_t version, int32_t number) {
    char id[16];
    std::snprintf(id, sizeof id, "G%d_%.2d", int(version), int(number));
    return id;
}

// One registered stand-in core of a version, with its control.
class OlderCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_environment.Ok());
        tzset();
        SetScenarioNow(kFrozenNow);
        ResetExceptionMessages();
        std::string regsvr = RECHNOVA_BIN_DIR "/regsvr " RECHNOVA_LIB_DIR "/libOlderCores.so";
        ASSERT_EQ(rechnova::test::Shell(regsvr).status, 0);
    }
    void TearDown() override {
        m_control.reset();
        m_manager.reset();
        SetScenarioNow(0);
    }

    // Creates the registered stand-in of the version by its ProgID.
    void CreateCore(LONG version) {
        std::wstring progId = L"Rechnova" + std::to_wstring(version) + L".Rechnova";
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(progId.c_str(), &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(m_manager.put())),
                  S_OK);
        ASSERT_EQ(m_manager->QueryInterface(IID_IRecordingControl, reinterpret_cast<void**>(m_control.put())), S_OK);
    }

    // Builds sample `test` of the version with the stand-in's manager, runs it once and destroys it.
    LONG RunScenario(int32_t version, int32_t test, bool inProcess = true, LONG mode = 0) {
        if (!m_manager) CreateCore(version);
        host.Members().Reset();  // as the runner does before each run
        const ScenarioEntry* entry = FindScenario(version, test);
        EXPECT_NE(entry, nullptr);
        if (!entry) return E_INVALIDARG;
        ComPtr<IUnknown> manager = ManagerInterface(version);
        return entry->create(host, manager.get(), inProcess)->Run(mode);
    }
    // The version's manager interface of the stand-in, as the core choice hands it to the samples.
    ComPtr<IUnknown> ManagerInterface(int32_t version) {
        const IID& iid = version == 440 ? IID_IRechnova440 : version == 430 ? IID_IRechnova430 : IID_IRechnova410;
        ComPtr<IUnknown> manager;
        EXPECT_EQ(m_manager->QueryInterface(iid, manager.put_void()), S_OK);
        return manager;
    }

    std::string Transcript() {
        BSTR text = nullptr;
        EXPECT_EQ(m_control->Transcript(&text), S_OK);
        std::string utf8 = sys::ToUtf8(text ? std::wstring(text, SysStringLen(text)) : std::wstring());
        SysFreeString(text);
        return utf8;
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::istringstream in(Transcript());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The lines of one object and member, e.g. ("Request", "SetLaw").
    std::vector<std::string> Calls(const std::string& object, const std::string& member) {
        std::vector<std::string> found;
        std::string prefix = object + "." + member + "(";
        for (const std::string& line : Lines())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
    void RefuseMethod(const wchar_t* member, LONG status, HRESULT hr, const wchar_t* text) {
        BSTR m = SysAllocString(member), t = SysAllocString(text);
        EXPECT_EQ(m_control->RefuseMethod(m, status, hr, t), S_OK);
        SysFreeString(m);
        SysFreeString(t);
    }

    rechnova::test::TempEnvironment m_environment{"rechnova-older"};
    rechnova::test::ScopedEnv m_timeZone{"TZ", "Europe/Zurich"};
    TestHost host;
    ComPtr<IUnknown> m_manager;
    ComPtr<IRecordingControl> m_control;
};

// The arguments of a transcript line, split at the top-level ", " (texts stay quoted).
std::vector<std::string> Arguments(const std::string& line);
// A quoted argument without its quotes and escapes.
std::string Unquote(const std::string& argument);

}  // namespace rechnova::testprog::test
