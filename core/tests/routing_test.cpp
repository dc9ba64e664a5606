// The routing-directory query behind SetTransport's "queryrhs(provider,recipient)":
// the request sent, the answer's values taken into the transport group, error
// 685 for an unknown recipient and the "no connection" path for every other
// failure. The directory is played by components/routingserver/routingserver.py
// on 127.0.0.1, with a certificate authority made by openssl for each test.
#include "coretest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "staticmanager.h"
#include "objects/routing.h"

#include <rechnova/comobj.h>
#include <rechnova/errortable.h>
#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using rechnova::test::Bstr;
using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;

// The request of every exchange below: SetTransport's sender and
// intermediate, and the pseudo-argument with blanks and capitals.
constexpr const wchar_t* kSender = L"2099999999998";
constexpr const wchar_t* kIntermediate = L"7601001304307";
constexpr const wchar_t* kPseudoRecipient = L"QUERYRHS( 7601000000010 , 7601003000115 )";
constexpr const wchar_t* kNamedRecipient = L"7601003000115";
constexpr const char* kQuery =
    "glnProvider=7601000000010&glnFrom=2099999999998&glnIntermediate=7601001304307"
    "&standardName=GeneralInvoiceRequest450&glnRecipient=7601003000115";
// What the test directory receives for it: target, agent, content type.
const std::string kReceived = std::string("/v100/queryRHS.cgi?") + kQuery +
                              "\tkavrinLumerouteHandler\tapplication/x-www-form-urlencoded";

std::string ServerScript() {
    return (std::filesystem::path(RECHNOVA_TEST_DATA).parent_path().parent_path().parent_path() / "components" /
            "routingserver" / "routingserver.py")
        .string();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// ------------------------------------------------------------------ test certificates

// Runs openssl in `dir`; false (with the output as a test failure) when it fails.
bool OpenSsl(const std::string& dir, const std::string& args) {
    const auto outcome = Shell("cd " + ShellQuote(dir) + " && openssl " + args);
    EXPECT_EQ(0, outcome.status) << "openssl " << args << "\n" << outcome.output;
    return outcome.status == 0;
}

constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// <name>.pem and <name>.key: a certificate authority of its own.
bool MakeAuthority(const std::string& dir, const std::string& name) {
    return OpenSsl(dir, std::string("req -x509 ") + kNewKey + " -keyout " + name + ".key -out " + name +
                            ".pem -days 2 -subj " + ShellQuote("/CN=" + name) +
                            " -addext basicConstraints=critical,CA:TRUE"
                            " -addext keyUsage=critical,keyCertSign,cRLSign");
}

// <name>.pem and <name>.key: a server certificate for `altName` (e.g.
// "IP:127.0.0.1") issued by the authority `issuer`.
bool MakeServerCertificate(const std::string& dir, const std::string& name, const std::string& issuer,
                           const std::string& altName, int serial) {
    rechnova::test::WriteFileText(dir + "/" + name + ".ext", "subjectAltName=" + altName +
                                                                 "\nbasicConstraints=CA:FALSE\n"
                                                                 "keyUsage=critical,digitalSignature\n"
                                                                 "extendedKeyUsage=serverAuth\n");
    return OpenSsl(dir, std::string("req -new ") + kNewKey + " -keyout " + name + ".key -out " + name +
                            ".csr -subj /CN=routing-test") &&
           OpenSsl(dir, "x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
                            ".key -set_serial " + std::to_string(serial) + " -days 2 -extfile " + name +
                            ".ext -out " + name + ".pem");
}

// ------------------------------------------------------------------ test directory

// One run of the test directory. It prints its port when it listens and ends
// after its requests, when its standard input is closed (Stop), or after its
// own time limit.
class RoutingServer {
public:
    RoutingServer() = default;
    RoutingServer(const RoutingServer&) = delete;
    RoutingServer& operator=(const RoutingServer&) = delete;
    ~RoutingServer() { Stop(); }

    // Starts the server and waits for its port; false when it does not come.
    bool Start(const std::string& mode, const std::string& certificate, const std::string& key,
               const std::string& log, int maxRequests) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);

        std::vector<std::string> args = {"python3",  ServerScript(), "--mode",         mode,
                                         "--cert",   certificate,    "--key",          key,
                                         "--log",    log,            "--max-requests", std::to_string(maxRequests),
                                         "--time-limit", "120"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        if (spawned != 0) {
            m_pid = -1;
            return false;
        }

        std::string line;
        char c = 0;
        while (::read(m_stdout, &c, 1) == 1 && c != '\n') line.push_back(c);
        m_port = std::atoi(line.c_str());
        return m_port > 0;
    }

    int Port() const { return m_port; }

    // Ends the server (closing its input) and waits for it.
    void Stop() {
        if (m_stdin >= 0) ::close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        m_pid = -1;
        if (m_stdout >= 0) ::close(m_stdout);
        m_stdout = -1;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_port = 0;
};

// A port of 127.0.0.1 that is bound but never listens: connections to it are
// refused for as long as the object lives.
class ClosedPort {
public:
    ClosedPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~ClosedPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// ------------------------------------------------------------------ fixture

// A manager of the static core with its request; the routing settings point
// at 127.0.0.1 and trust only the test's own authority "ca".
class RoutingTest : public rechnova::test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // Loopback is never sent through a proxy of the environment.
        m_noProxy = std::make_unique<rechnova::test::ScopedEnv>("no_proxy", "*");
        m_pki = Root() + "/pki";
        std::filesystem::create_directory(m_pki);
        ASSERT_TRUE(MakeAuthority(m_pki, "ca"));
        ASSERT_TRUE(MakeAuthority(m_pki, "otherca"));
        ASSERT_TRUE(MakeServerCertificate(m_pki, "server", "ca", "IP:127.0.0.1", 2));
        ASSERT_TRUE(MakeServerCertificate(m_pki, "foreign", "otherca", "IP:127.0.0.1", 3));
        ASSERT_TRUE(MakeServerCertificate(m_pki, "othername", "ca", "DNS:other.invalid", 4));
        SetSetting(L"routingHost", L"127.0.0.1");
        SetSetting(L"routingCAFile", rechnova::sys::FromUtf8(m_pki + "/ca.pem"));

        m_manager = rechnova::test::NewStaticManager();
        ASSERT_TRUE(m_manager);
        m_request = m_manager->GetRequest();
        ASSERT_NE(m_request, nullptr);
    }
    void TearDown() override {
        m_manager.reset();
        m_noProxy.reset();
        CoreTest::TearDown();
    }

    void SetSetting(const wchar_t* key, const std::wstring& value) {
        ASSERT_TRUE(rechnova::ini::WriteString(IniFile(), L"PARAMS", key, value));
    }
    void SetPort(int port) { SetSetting(L"routingPort", std::to_wstring(port)); }

    // Starts the test directory with the certificate `name` from the test's
    // folder, and points the settings at it.
    bool StartServer(RoutingServer& server, const std::string& mode, const std::string& name, int maxRequests) {
        if (!server.Start(mode, m_pki + "/" + name + ".pem", m_pki + "/" + name + ".key", ServerLog(), maxRequests))
            return false;
        SetPort(server.Port());
        return true;
    }
    std::string ServerLog() const { return Root() + "/received.log"; }
    std::vector<std::string> Received() const { return Lines(ReadFileText(ServerLog())); }

    // SetTransport without certificate files; its status.
    HRESULT SetTransport(const wchar_t* from, const wchar_t* via, const wchar_t* to, VARIANT_BOOL* ok) {
        Bstr bFrom(from), bVia(via), bTo(to);
        return m_request->SetTransport(bFrom.get(), nullptr, nullptr, bVia.get(), bTo.get(), nullptr, ok);
    }

    std::wstring Abort() { return AbortText<IGeneralInvoiceRequest>(m_request); }

    void ExpectRoute(const wchar_t* from, const wchar_t* via, const wchar_t* via2, const wchar_t* to) {
        EXPECT_EQ(from, m_request->transport.bstrFromEAN.str());
        EXPECT_EQ(via, m_request->transport.bstrViaEAN.str());
        EXPECT_EQ(via2, m_request->transport.bstrVia2EAN.str());
        EXPECT_EQ(to, m_request->transport.bstrToEAN.str());
        EXPECT_EQ(450, m_request->transport.lRoutingVersion);
    }

    std::string m_pki;
    rechnova::test::StaticManager m_manager;
    CGeneralInvoiceRequest* m_request = nullptr;

private:
    std::unique_ptr<rechnova::test::ScopedEnv> m_noProxy;
};

// ------------------------------------------------------------------ exchanges through SetTransport

TEST_F(RoutingTest, TheDirectorysAnswerBecomesTheRoute) {
    struct Case {
        const char* mode;
        const wchar_t* via2;
    };
    // full: every key, the glnFrom value across byte 1023 of the body;
    // partial: no glnVia2, pretty-printed, a key in capitals, blanks inside quotes.
    const Case cases[] = {{"full", L"7601555555552"}, {"partial", L""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove(ServerLog());
        RoutingServer server;
        ASSERT_TRUE(StartServer(server, c.mode, "server", 1));

        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, SetTransport(kSender, kIntermediate, kPseudoRecipient, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        server.Stop();

        ExpectRoute(L"7601234567890", L"7601987654328", c.via2, L"7601444444448");
        EXPECT_EQ(L"", Abort());
        EXPECT_EQ(std::vector<std::string>{kReceived}, Received());
    }
}

TEST_F(RoutingTest, FailuresKeepTheRouteAndTakeTheNamedRecipient) {
    struct Case {
        const char* name;
        const char* mode;         // null: nothing listens on the port
        const char* certificate;  // the server's
        bool reachesServer;       // an HTTP request arrives
        bool unknownRecipient;    // error 685 recorded
    };
    const Case cases[] = {
        {"recipient unknown (404)", "404", "server", true, true},
        {"directory fails (500)", "500", "server", true, false},
        {"certificate of another authority", "full", "foreign", false, false},
        {"certificate for another host", "full", "othername", false, false},
        {"nothing listens", nullptr, nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ServerLog());
        RoutingServer server;
        ClosedPort closed;
        if (c.mode) {
            ASSERT_TRUE(StartServer(server, c.mode, c.certificate, 1));
        } else {
            ASSERT_NE(0, closed.Port());
            SetPort(closed.Port());
        }

        VARIANT_BOOL ok = VARIANT_FALSE;
        // SetTransport goes on whatever the directory answered.
        EXPECT_EQ(S_OK, SetTransport(kSender, kIntermediate, kPseudoRecipient, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        server.Stop();

        ExpectRoute(kSender, kIntermediate, L"", kNamedRecipient);
        const std::wstring expected =
            c.unknownRecipient ? L"Der Empfänger-RHS von queryRHS(" + rechnova::sys::FromUtf8(kQuery) +
                                     L") konnte auf " RECHNOVA_ROUTING_DIRECTORY_HOST L" nicht gefunden werden."
                               : L"";
        EXPECT_EQ(expected, Abort());
        EXPECT_EQ(c.reachesServer ? std::vector<std::string>{kReceived} : std::vector<std::string>{}, Received());
    }
}

TEST_F(RoutingTest, NothingIsSentUnlessEveryGlnCanBeRouted) {
    struct Case {
        const wchar_t* from;
        const wchar_t* via;
        const wchar_t* to;
        const wchar_t* storedFrom;
        const wchar_t* storedVia;
        const wchar_t* storedTo;
    };
    const wchar_t* P = L"2099999999998";  // placeholder of a missing or malformed GLN
    const Case cases[] = {
        // No pseudo-argument: all stays as given.
        {kSender, kIntermediate, L"7601003000115", kSender, kIntermediate, L"7601003000115"},
        // Provider or recipient of 12 or 14 digits, or not starting with 76.
        {kSender, kIntermediate, L"queryrhs(760100000001,7601003000115)", kSender, kIntermediate, kNamedRecipient},
        {kSender, kIntermediate, L"queryrhs(7601000000010,76010030001150)", kSender, kIntermediate, P},
        {kSender, kIntermediate, L"queryrhs(7501000000010,7601003000115)", kSender, kIntermediate, kNamedRecipient},
        {kSender, kIntermediate, L"queryrhs(7601000000010,2099999999998)", kSender, kIntermediate, P},
        // No comma, no closing parenthesis.
        {kSender, kIntermediate, L"queryrhs(7601003000115)", kSender, kIntermediate, P},
        {kSender, kIntermediate, L"queryrhs(7601000000010,7601003000115", kSender, kIntermediate, P},
        // An empty sender fails the loose test; an intermediate must start with 76.
        {L"", kIntermediate, kPseudoRecipient, P, kIntermediate, kNamedRecipient},
        {kSender, L"", kPseudoRecipient, kSender, P, kNamedRecipient},
        {kSender, L"2099999999998", kPseudoRecipient, kSender, P, kNamedRecipient},
        // Thirteen characters that are not all digits never reach the directory.
        {kSender, L"7601&x=1#0000", kPseudoRecipient, kSender, P, kNamedRecipient},
        {L"20999999999+8", kIntermediate, kPseudoRecipient, P, kIntermediate, kNamedRecipient},
        {kSender, kIntermediate, L"queryrhs(76010000000a1,7601003000115)", kSender, kIntermediate,
         kNamedRecipient},
        {kSender, kIntermediate, L"queryrhs(7601000000010,760100300011%)", kSender, kIntermediate, P},
        {kSender, L"7601001304307\n", kPseudoRecipient, kSender, P, kNamedRecipient},
    };

    RoutingServer server;
    ASSERT_TRUE(StartServer(server, "full", "server", 100));
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(std::wstring(c.from) + L" " + c.via + L" " + c.to));
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(S_OK, SetTransport(c.from, c.via, c.to, &ok));
        EXPECT_EQ(VARIANT_TRUE, ok);
        ExpectRoute(c.storedFrom, c.storedVia, L"", c.storedTo);
        EXPECT_EQ(L"", Abort());
    }
    server.Stop();
    EXPECT_EQ(std::vector<std::string>{}, Received());
}

// ------------------------------------------------------------------ the parts of the exchange

TEST(RoutingParts, RoutingGlns) {
    struct Case {
        const char* text;
        bool strict;
        bool loose;
    };
    const Case cases[] = {
        {"7601003000115", true, true},  {"2099999999998", false, true}, {"2999999999999", false, true},
        {"1999999999999", false, false}, {"3099999999999", false, false}, {"7501003000115", false, false},
        {"760100300011", false, false},  {"76010030001150", false, false}, {"", false, false},
        {"76010030001a5", false, false}, {"76 1003000115", false, false}, {"2+99999999998", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.strict, CGeneralInvoiceRequest::IsRoutingGLN(c.text, false));
        EXPECT_EQ(c.loose, CGeneralInvoiceRequest::IsRoutingGLN(c.text, true));
    }
}

}  // namespace
