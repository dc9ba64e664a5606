// Helpers for the REST server's tests: the fixture (the shared temporary
// environment plus a unit folder), the core's objects, curl, and log lines.
#pragma once

#include "comptr.h"
#include "workingfolder.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/com.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/freeport.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace rechnova::rest::test {

using rechnova::test::ReadFileText;
using rechnova::test::ScopedEnv;
using rechnova::test::Shell;
using rechnova::test::ShellOutcome;
using rechnova::test::ShellQuote;
using rechnova::test::Snapshot;
using rechnova::test::WriteFileText;

// Runs a command through the shell and takes its standard output byte for byte
// (binary bodies included); with joinErrors its errors too.
inline ShellOutcome Capture(const std::string& command, bool joinErrors = true) {
    ShellOutcome result;
    FILE* pipe = popen((command + (joinErrors ? " 2>&1" : "")).c_str(), "r");
    if (!pipe) return result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

using rechnova::test::FreePort;

// One HTTP exchange as curl saw it.
struct HttpReply {
    int status = 0;
    std::string headers;  // the header block of the final response
    std::string body;
    int curlExit = -1;
};

// Sends one request with curl. bodyFile: a file sent as the body (--data-binary @file).
inline HttpReply Curl(const std::string& method, const std::string& url, const std::string& contentType = "",
                      const std::string& bodyFile = "", const std::string& extra = "") {
    // -k: an https server of a test shows a self-signed certificate.
    std::string command = "curl -sS -i -k --noproxy '*' -X " + method;
    if (!contentType.empty()) command += " -H " + ShellQuote("Content-Type: " + contentType);
    if (!bodyFile.empty()) command += " --data-binary @" + ShellQuote(bodyFile);
    command += " " + extra + " " + ShellQuote(url);
    ShellOutcome outcome = Capture(command, false);
    HttpReply reply;
    reply.curlExit = outcome.status;
    std::string text = outcome.output;
    // Skip interim responses (100 Continue).
    for (;;) {
        size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) break;
        reply.headers = text.substr(0, end);
        reply.body = text.substr(end + 4);
        if (reply.headers.rfind("HTTP/1.1 100", 0) == 0) {
            text = reply.body;
            continue;
        }
        break;
    }
    if (reply.headers.size() > 12) reply.status = std::atoi(reply.headers.c_str() + 9);
    return reply;
}

// A raw client connection to a loopback port: for clients that send slowly,
// stop halfway or never read.
class RawClient {
public:
    // `source`: the loopback address the client connects from (127.0.0.2 is another peer).
    explicit RawClient(int port, const char* source = nullptr)
        : m_fd(rechnova::test::ConnectToLoopback(port, source ? ntohl(::inet_addr(source)) : 0)) {}
    ~RawClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_fd >= 0; }
    bool Send(const std::string& bytes) {
        return m_fd >= 0 && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One reply (headers and a body of its Content-Length), or what arrives
    // until the peer closes or `seconds` pass without data.
    std::string ReceiveReply(int seconds) {
        timeval wait{seconds, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
            const size_t end = text.find("\r\n\r\n");
            const size_t length = text.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos && length < end &&
                text.size() >= end + 4 + std::stoul(text.substr(length + 16)))
                break;
        }
        return text;
    }

    // Whether the peer closes the connection within `seconds` (what it sends meanwhile is dropped).
    bool ClosedByPeer(int seconds) {
        timeval wait{seconds, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0) {
        }
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int m_fd = -1;
};

// The shared temporary environment (data folder, registry, work, tmp, xdg) plus
// <root>/units ($RECHNOVA_UNIT_DIR), outside any service manager.
class RestTest : public rechnova::test::EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        m_root = Root();
        std::filesystem::create_directory(UnitDir());
        m_env.emplace_back(std::make_unique<ScopedEnv>("RECHNOVA_UNIT_DIR", UnitDir()));
        // The installed service's data folder is the test's data folder.
        m_env.emplace_back(std::make_unique<ScopedEnv>("RECHNOVA_SERVICE_DATA_DIR", DataDir()));
        m_env.emplace_back(std::make_unique<ScopedEnv>("NOTIFY_SOCKET", std::nullopt));
        m_env.emplace_back(std::make_unique<ScopedEnv>("INVOCATION_ID", std::nullopt));
    }

    void TearDown() override {
        m_env.clear();
        EnvironmentTest::TearDown();
    }

    std::string UnitDir() const { return m_root + "/units"; }
    std::string IniFile() const { return DataDir() + "/RechnovaServer450.ini"; }
    std::string LogFile() const { return DataDir() + "/RechnovaServer450.log.txt"; }
    // The working folder that TMPDIR_CSIDL=<root>/work gives.
    std::string WorkingFolder() const { return ServerFolder(WorkDir()); }
    // The server's working folder below a base, for the practice of this process's environment.
    static std::string ServerFolder(const std::string& base) { return base + "/kavrin/" + CWorkingFolder::Leaf() + "/"; }

    // The built core and its report renderer registered into this test's registry with regsvr.
    bool RegisterCore() {
        for (const char* library : {RECHNOVA_LIB_DIR "/libRechnova450.so", RECHNOVA_LIB_DIR "/libReportView.so"}) {
            ShellOutcome outcome = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(library));
            EXPECT_EQ(outcome.status, 0) << outcome.output;
            if (outcome.status != 0) return false;
        }
        return true;
    }

    // A core manager made by its ProgID, as a client makes one.
    static ComPtr<IRechnova> CreateManager() {
        CLSID clsid{};
        if (FAILED(CLSIDFromProgID(L"Rechnova450.Rechnova", &clsid))) return {};
        ComPtr<IUnknown> unknown;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.put_void()))) return {};
        OleRun(unknown.get());
        return unknown.As<IRechnova>(IID_IRechnova);
    }
    static ComPtr<IGeneralInvoiceRequest> RequestOf(IRechnova* manager) {
        ComPtr<IGeneralInvoiceRequest> request;
        manager->get_GeneralInvoiceRequest(request.put());
        return request;
    }
    static ComPtr<IAddress> NewAddress(IGeneralInvoiceRequest* request) {
        ComPtr<IAddress> address;
        request->get_CreateAddress(address.put());
        return address;
    }

    // The lines of a log file that contain `part`, in file order.
    static std::vector<std::string> LinesWith(const std::string& path, const std::string& part) {
        std::vector<std::string> found;
        std::istringstream text(ReadFileText(path));
        std::string line;
        while (std::getline(text, line))
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    // LinesWith once `count` lines are there: a request's log entry is written
    // just after its reply, so the client may be a moment ahead of it.
    static std::vector<std::string> AwaitLines(const std::string& path, const std::string& part, size_t count) {
        std::vector<std::string> found;
        for (int i = 0; i < 100; ++i) {
            found = LinesWith(path, part);
            if (found.size() >= count) break;
            usleep(50 * 1000);
        }
        return found;
    }

    std::string m_root;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

}  // namespace rechnova::rest::test
