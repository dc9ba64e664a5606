// The client of the routing directory: one HTTP GET per query, over HTTPS with
// libcurl, the server's certificate and host name always verified.
//
// Statuses: the HTTP status of the answer; 500 (kStatusNoConnection) for any
// failure on this side (no connection, a failed certificate check, an expired
// time-out, a broken transfer); 400 (kStatusBadUrl) for a URL that cannot be
// taken apart. Only a 200 answer's body is handed back, exactly as received;
// for 500 the answer holds the reason, for every other status it is empty.
// Redirections are not followed.
//
// The exchange runs on the caller's thread; one client may be used by several
// threads at once (it holds only its endpoint).
#pragma once

#include <string>
#include <utility>

namespace rechnova::core {

// Fixed values of the exchange.
struct RoutingExchange {
    // The agent name the directory sees.
    static constexpr const char* kUserAgent = "kavrinLumerouteHandler";
    // The directory's query path.
    static constexpr const char* kQueryPath = "/v100/queryRHS.cgi";
    // Longest wait for the connection (TLS handshake included), and for the
    // whole exchange, in milliseconds. Expiry counts as "no connection".
    static constexpr long kConnectTimeoutMs = 10000;
    static constexpr long kTotalTimeoutMs = 30000;
    // Exchange status for a failure on this side: no connection, a failed
    // certificate check, an expired time-out, a broken transfer.
    static constexpr long kStatusNoConnection = 500;
    // Exchange status for a URL that cannot be taken apart.
    static constexpr long kStatusBadUrl = 400;
};

// Every byte but the unreserved characters (letters, digits, "-", ".", "_",
// "~") as "%XX" with capital hexadecimal digits.
std::string PercentEncode(const std::string& value);

class RoutingClient {
public:
    // Where the directory is and whom to trust.
    struct Endpoint {
        std::string host;
        int port = 443;
        // PEM file of the only authorities to trust; empty: the system's store.
        std::string caFile;
        // False asks over plain HTTP (the tests' loopback directory).
        bool secure = true;
    };

    // The endpoint of the settings file (RoutingSettings), read now.
    static Endpoint FromSettings();

    explicit RoutingClient(Endpoint endpoint) : m_endpoint(std::move(endpoint)) {}

    // The URL a query asks: scheme, host (":port" unless the scheme's own),
    // the query path and "?" + query. The query must be encoded already.
    std::string QueryUrl(const std::string& query) const;

    // GET QueryUrl(query); the status and answer as described above.
    [[nodiscard]] long Query(const std::string& query, std::string& answer) const;

    // One GET for a whole URL ("http" or "https", a port written in it
    // replaces the scheme's); the endpoint gives only the authorities to trust.
    [[nodiscard]] long Get(const std::string& url, std::string& answer) const;

    // The value written behind "key": in an answer (keys compared without
    // case, the text lowered), up to the next comma or closing brace, white
    // space and quotes taken off both ends; empty when missing.
    static std::string AnswerValue(const std::string& answer, const std::string& key);

private:
    [[nodiscard]] long Exchange(const std::string& host, const std::string& objectName, long port, bool secure,
                                std::string& answer) const;

    Endpoint m_endpoint;
};

}  // namespace rechnova::core
