// Helpers for the REST server's tests: a temporary data folder, files, and
// running programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "comptr.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/com.h>

namespace rechnova::rest::test {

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

struct ShellOutcome {
    int status = -1;
    std::string output;
};

// Runs a command through the shell; its standard output (and, with joinErrors, its errors).
inline ShellOutcome Shell(const std::string& command, bool joinErrors = true) {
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

inline std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A loopback port that was free a moment ago.
inline int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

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
    std::string command = "curl -sS -i --noproxy '*' -X " + method;
    if (!contentType.empty()) command += " -H " + ShellQuote("Content-Type: " + contentType);
    if (!bodyFile.empty()) command += " --data-binary @" + ShellQuote(bodyFile);
    command += " " + extra + " " + ShellQuote(url);
    ShellOutcome outcome = Shell(command, false);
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

// A fixture with its own folder: <root>/data ($RECHNOVA_DATA_DIR), <root>/registry
// ($RECHNOVA_REGISTRY), <root>/tmp ($TMPDIR), <root>/xdg ($XDG_DATA_HOME), <root>/work
// (the base of the working folder).
class RestTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string base = std::filesystem::temp_directory_path().string() + "/rechnova-resttest-XXXXXX";
        std::vector<char> tmpl(base.begin(), base.end());
        tmpl.push_back('\0');
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_root = tmpl.data();
        for (const char* sub : {"data", "work", "tmp", "xdg", "units"}) std::filesystem::create_directory(m_root + "/" + sub);
        m_env.emplace_back(std::make_unique<ScopedEnv>("RECHNOVA_DATA_DIR", DataDir()));
        m_env.emplace_back(std::make_unique<ScopedEnv>("RECHNOVA_REGISTRY", m_root + "/registry"));
        m_env.emplace_back(std::make_unique<ScopedEnv>("RECHNOVA_UNIT_DIR", UnitDir()));
        m_env.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", m_root + "/tmp"));
        m_env.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", m_root + "/xdg"));
        unsetenv("NOTIFY_SOCKET");
        unsetenv("INVOCATION_ID");
    }

    void TearDown() override {
        m_env.clear();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    std::string DataDir() const { return m_root + "/data"; }
    std::string WorkDir() const { return m_root + "/work"; }
    std::string UnitDir() const { return m_root + "/units"; }
    std::string IniFile() const { return DataDir() + "/RechnovaServer450.ini"; }
    std::string LogFile() const { return DataDir() + "/RechnovaServer450.log.txt"; }
    // The working folder that TMPDIR_CSIDL=<root>/work gives.
    std::string WorkingFolder() const { return WorkDir() + "/kavrin/Fakturo450Rest/"; }

    // The built core registered into this test's registry with regsvr.
    bool RegisterCore() {
        ShellOutcome outcome = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " +
                                     ShellQuote(RECHNOVA_LIB_DIR "/libRechnova450.so"));
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        return outcome.status == 0;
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

    std::string m_root;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

}  // namespace rechnova::rest::test
