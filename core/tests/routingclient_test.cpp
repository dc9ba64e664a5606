// The routing directory's HTTP client: URLs, the exchange with a directory
// played by a plain-HTTP server on 127.0.0.1 in this process, and the values
// of an answer. (The HTTPS exchange with its certificate checks is covered
// through SetTransport in routing_test.cpp.)
#include "objects/routingclient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using rechnova::core::RoutingClient;
using rechnova::core::RoutingExchange;

// A directory on 127.0.0.1 that answers each connection with the next of its
// canned replies (raw bytes; an empty reply closes without answering) and
// keeps the request heads it received.
class LoopbackDirectory {
public:
    explicit LoopbackDirectory(std::vector<std::string> replies) : m_replies(std::move(replies)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~LoopbackDirectory() {
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) ::close(m_listener);
    }
    LoopbackDirectory(const LoopbackDirectory&) = delete;
    LoopbackDirectory& operator=(const LoopbackDirectory&) = delete;

    int Port() const { return m_port; }
    // The request heads received; read after the client's calls returned.
    std::vector<std::string> Requests() {
        if (m_thread.joinable()) m_thread.join();
        return m_requests;
    }

private:
    void Serve() {
        for (const std::string& reply : m_replies) {
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            std::string head;
            char buffer[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                head.append(buffer, static_cast<size_t>(got));
            }
            m_requests.push_back(head);
            for (size_t sent = 0; sent < reply.size();) {
                const ssize_t put = ::write(connection, reply.data() + sent, reply.size() - sent);
                if (put <= 0) break;
                sent += static_cast<size_t>(put);
            }
            ::close(connection);
        }
    }

    std::vector<std::string> m_replies;
    std::vector<std::string> m_requests;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

std::string Reply(const std::string& statusLine, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

RoutingClient LoopbackClient(int port) {
    RoutingClient::Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port;
    endpoint.secure = false;
    return RoutingClient(endpoint);
}

TEST(RoutingClient, QueryUrls) {
    RoutingClient::Endpoint endpoint;
    endpoint.host = "directory.example";
    EXPECT_EQ("https://directory.example/v100/queryRHS.cgi?a=1", RoutingClient(endpoint).QueryUrl("a=1"));
    endpoint.port = 8443;
    EXPECT_EQ("https://directory.example:8443/v100/queryRHS.cgi?a=1", RoutingClient(endpoint).QueryUrl("a=1"));
    endpoint.secure = false;
    endpoint.port = 80;
    EXPECT_EQ("http://directory.example/v100/queryRHS.cgi?a=1", RoutingClient(endpoint).QueryUrl("a=1"));
}

// Each answer of the directory as the client reports it: the status, and the
// body only for 200.
TEST(RoutingClient, StatusesAndAnswersOfTheDirectory) {
    const std::string routeBody = R"({"glnFrom":"7601000000019","glnTo":"7601003000115"})";
    struct Case {
        const char* name;
        std::string reply;
        long status;
        std::string answer;
    };
    const Case cases[] = {
        {"route", Reply("200 OK", routeBody, "Content-Type: application/json\r\n"), 200, routeBody},
        {"unknown recipient", Reply("404 Not Found", "no route"), 404, ""},
        {"server failure", Reply("503 Service Unavailable", "busy"), 503, ""},
        // A redirection is not followed.
        {"redirection", Reply("302 Found", "", "Location: http://127.0.0.1:1/\r\n"), 302, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackDirectory directory({c.reply});
        ASSERT_NE(0, directory.Port());
        std::string answer = "left over";
        EXPECT_EQ(c.status, LoopbackClient(directory.Port()).Query("glnTo=7601003000115", answer));
        EXPECT_EQ(c.answer, answer);
    }
}

// What the directory receives: one GET of the query path with the agent name
// and the form content type, over HTTP/1.1.
TEST(RoutingClient, TheRequestTheDirectorySees) {
    LoopbackDirectory directory({Reply("200 OK", "{}")});
    ASSERT_NE(0, directory.Port());
    std::string answer;
    EXPECT_EQ(200, LoopbackClient(directory.Port()).Query("glnProvider=7601000000010&glnTo=x%20y", answer));
    const std::vector<std::string> requests = directory.Requests();
    ASSERT_EQ(1u, requests.size());
    const std::string& head = requests[0];
    EXPECT_EQ(0u, head.find("GET /v100/queryRHS.cgi?glnProvider=7601000000010&glnTo=x%20y HTTP/1.1\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nUser-Agent: kavrinLumerouteHandler\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n")) << head;
}

// Failures on this side are "no connection" (500) with the reason as answer:
// a directory that closes without a word, a port where nobody listens, and a
// TLS client meeting a plain-HTTP directory.
TEST(RoutingClient, FailuresOnTheWayAreNoConnection) {
    {
        LoopbackDirectory directory({""});
        ASSERT_NE(0, directory.Port());
        std::string answer;
        EXPECT_EQ(RoutingExchange::kStatusNoConnection, LoopbackClient(directory.Port()).Query("a=1", answer));
        EXPECT_FALSE(answer.empty());
        EXPECT_EQ(std::string::npos, answer.find('\n'));
    }
    {
        int port = 0;
        {
            LoopbackDirectory closed({});
            port = closed.Port();
        }
        std::string answer;
        EXPECT_EQ(RoutingExchange::kStatusNoConnection, LoopbackClient(port).Query("a=1", answer));
        EXPECT_FALSE(answer.empty());
    }
    {
        LoopbackDirectory directory({Reply("200 OK", "{}")});
        ASSERT_NE(0, directory.Port());
        RoutingClient::Endpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = directory.Port();
        std::string answer;
        EXPECT_EQ(RoutingExchange::kStatusNoConnection, RoutingClient(endpoint).Query("a=1", answer));
        EXPECT_FALSE(answer.empty());
    }
}

TEST(RoutingClient, AnswerValues) {
    struct Case {
        const char* answer;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {R"({"glnFrom":"7601000000019","glnVia":"7601001304307"})", "glnFrom", "7601000000019"},
        {R"({"glnFrom":"7601000000019","glnVia":"7601001304307"})", "glnVia", "7601001304307"},
        // "glnVia" is not found inside "glnVia2"; keys compare without case.
        {R"({"glnVia2":"7601001304321","GLNVIA":"7601001304307"})", "glnVia", "7601001304307"},
        {R"({"glnVia":"7601001304307"})", "glnVia2", ""},
        // White space and quotes round a value, in any mix.
        {"{\"glnTo\" :\r\n\t\" 7601003000115 \"\r\n}", "glnTo", "7601003000115"},
        {"{\"glnTo\": 7601003000115 }", "glnTo", "7601003000115"},
        // A value ends at the next comma, else at the next closing brace.
        {R"({"glnTo":"76010,03000115"})", "glnTo", "76010"},
        {R"({"glnTo":"7601003000115")", "glnTo", ""},
        {R"({"glnTo")", "glnTo", ""},
        {"", "glnTo", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " / " + c.key);
        EXPECT_EQ(c.value, RoutingClient::AnswerValue(c.answer, c.key));
    }
}

TEST(RoutingClient, PercentEncoding) {
    struct Case {
        std::string value;
        const char* encoded;
    };
    const Case cases[] = {
        {"GeneralInvoiceRequest450", "GeneralInvoiceRequest450"},
        {"a-b.c_d~e", "a-b.c_d~e"},
        {"7601&x=1#0000", "7601%26x%3D1%230000"},
        {"a b/c?d+e%f", "a%20b%2Fc%3Fd%2Be%25f"},
        {"\xc3\xa9\n", "%C3%A9%0A"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(c.encoded, rechnova::core::PercentEncode(c.value));
    }
}

TEST(RoutingClient, UrlsThatCannotBeTakenApartSendNothing) {
    const char* urls[] = {
        "127.0.0.1/v100/queryRHS.cgi?a=1",      // no scheme
        "https://127.0.0.1",                    // no path
        "https://:443/v100/queryRHS.cgi?a=1",   // no host
        "https://127.0.0.1:/v100/queryRHS.cgi",  // empty port
        "https://127.0.0.1:65536/v100/queryRHS.cgi",
        "https://127.0.0.1:44x/v100/queryRHS.cgi",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        std::string answer = "left over";
        EXPECT_EQ(400, RoutingClient({}).Get(url, answer));
        EXPECT_EQ("", answer);
    }
}

}  // namespace
