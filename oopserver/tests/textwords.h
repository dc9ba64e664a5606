// What the tests of texts in the module language share: the words of a text, to judge which
// language it is in, what a road answered to a call, and a fixture that reaches the engine
// in process, out of process and over REST.
#pragma once

#include <rechnova/Rechnova450.h>
#include <rechnova/ini.h>
#include <rechnova/rpc.h>

#include "coretest.h"
#include "restpeer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace rechnova::test {

// The words of a text (runs of letters; a byte of a multi-byte character
// counts as a letter), with the given names (a path, a component) taken out.
inline std::set<std::string> TextWords(std::string text, std::initializer_list<std::string> names) {
    for (const std::string& name : names)
        if (!name.empty()) text = ReplaceAll(text, name, " ");
    std::set<std::string> words;
    std::string word;
    for (unsigned char c : text + " ") {
        if (std::isalpha(c) || c >= 0x80) {
            word += char(c);
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

// What a road answered to a call: the code and the abort text.
struct Answer {
    long code = 0;
    std::string text;
};

// The core registered, and a REST server of this test's data folder started once a test calls
// over REST (stopped with the test).
class ModuleTextTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
    }
    void TearDown() override {
        m_rest.reset();
        // The out-of-process server ends one time-out after its last client.
        rpc::DisconnectAll();
        if (m_serverPid > 0) {
            for (int i = 0; i < 1500 && ::kill(m_serverPid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_NE(::kill(m_serverPid, 0), 0);
        }
        CoreTest::TearDown();
    }

    // The out-of-process server registered, ending 0.3 s after its last client.
    void RegisterOutOfProcess() {
        ASSERT_EQ(Shell(ShellQuote(RECHNOVA_BIN_DIR "/oopProxyRechnova450") + " /RegServer").status, 0);
        ini::WriteInt(DataDir() + "/oopProxyRechnovaApp450.ini", L"PARAMS", L"ExeTimeOut", 300);
    }
    // A manager of the out-of-process server (RegisterOutOfProcess first); null when there is none.
    ComPtr<IRechnova> CreateOutOfProcessManager() {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(L"oopProxyRechnova450.Rechnova", &clsid), S_OK);
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, unknown.put_void()), S_OK);
        if (!unknown) return {};
        m_serverPid = rpc::ServerProcessId(clsid);
        EXPECT_NE(m_serverPid, ::getpid());
        return unknown.As<IRechnova>(IID_IRechnova);
    }

    // The REST server; null when it could not be started (the failure is reported).
    RestPeer* Rest() {
        if (!m_rest) {
            m_rest = std::make_unique<RestPeer>();
            if (!m_rest->Start(DataDir(), WorkDir(), Root() + "/restserver.txt")) m_rest.reset();
        }
        return m_rest.get();
    }
    // A call with a JSON body.
    std::string RestCall(const std::string& method, const std::string& path, const std::string& json) {
        const std::string body = Root() + "/call.json";
        WriteFileText(body, json);
        return m_rest->Call(method, path, "application/json", body);
    }
    // A member of a JSON reply as text; empty for null.
    std::string RestMember(const std::string& reply, const std::string& key) {
        WriteFileText(Root() + "/reply.json", reply);
        std::string value = Shell("jq -j ." + key + " " + ShellQuote(Root() + "/reply.json")).output;
        return value == "null" ? std::string() : value;
    }
    // A new manager over REST in the module language; its handle (empty without a server).
    std::string RestManager(LanguageType language) {
        if (!Rest()) return {};
        const std::string m = RestMember(m_rest->Call("GET", "/IRechnova/GetCreateRechnova"), "pIRechnova");
        RestCall("PUT", "/IRechnova/PutModuleLanguage",
                 "{\"pIRechnova\":" + m + ",\"eLanguage\":" + std::to_string(int(language)) + "}");
        return m;
    }
    // What a REST reply says: its abort code and text, or the whole reply where it carries no
    // abort code though it did not succeed.
    Answer RestAnswer(const std::string& reply) {
        Answer a;
        a.code = std::atol(RestMember(reply, "abortCode").c_str());
        a.text = RestMember(reply, "pbstrAbort");
        if (a.code == 0 && RestMember(reply, "pbStatus") != "true") a.text = reply;  // a reply the test did not expect
        return a;
    }
    void RestDestruct(const std::string& manager) {
        RestCall("PUT", "/IRechnova/PutDestructRechnova", "{\"pIRechnova\":" + manager + "}");
    }

    std::unique_ptr<RestPeer> m_rest;
    pid_t m_serverPid = 0;
};

}  // namespace rechnova::test
