// The routing directory's HTTP client: URL parts, the libcurl exchange and
// the values of an answer.
#include "objects/routingclient.h"

#include "objects/routing.h"

#include "objects/routingexchange.h"

#include <cstdlib>
#include <string>

namespace {

// Taken off both ends of an answer value, in any mix: the value's quotes and
// the white space of a pretty-printed answer, inside the quotes or outside.
constexpr const char* kWhiteSpaceAndQuotes = " \t\r\n\v\f\"";

// Changes only the bytes A to Z, so the length and the positions in the text stay the same and
// bytes above 0x7F pass through untouched.
std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Removes every trailing, then every leading character of `set`.
void TrimRight(std::string& text, const char* set) {
    // When the text holds nothing but characters of the set, the search gives npos and the erase
    // starts at 0, which empties the text.
    const size_t last = text.find_last_not_of(set);
    text.erase(last == std::string::npos ? 0 : last + 1);
}
void TrimLeft(std::string& text, const char* set) {
    const size_t first = text.find_first_not_of(set);
    text.erase(0, first == std::string::npos ? text.size() : first);
}

}  // namespace

namespace rechnova::core {

// Works byte by byte, so a UTF-8 "é" (bytes C3 A9) becomes "%C3%A9". Text that is encoded already
// would be encoded again: "%20" turns into "%2520".
std::string PercentEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The unsigned type matters: a negative char would make c >> 4 a negative index into kHex.
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first: "/" is 0x2F, so the indexes 2 and 15 give "%2F".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// The secure flag is not set here, so a client built from the settings file uses HTTPS.
RoutingClient::Endpoint RoutingClient::FromSettings() {
    Endpoint endpoint;
    endpoint.host = RoutingSettings::Host();
    endpoint.port = RoutingSettings::Port();
    endpoint.caFile = RoutingSettings::CAFile();
    return endpoint;
}

std::string RoutingClient::QueryUrl(const std::string& query) const {
    const int schemePort = m_endpoint.secure ? 443 : 80;
    std::string authority = m_endpoint.host;
    // With secure set, port 443 leaves the host bare and port 8443 gives "host:8443". Get fills in
    // the same default when it finds no port.
    if (m_endpoint.port != schemePort) authority += ":" + std::to_string(m_endpoint.port);
    return std::string(m_endpoint.secure ? "https://" : "http://") + authority + RoutingExchange::kQueryPath + "?" +
           query;
}

long RoutingClient::Query(const std::string& query, std::string& answer) const {
    return Get(QueryUrl(query), answer);
}

long RoutingClient::Get(const std::string& url, std::string& answer) const {
    try {
        // Cleared before the first check, so a URL refused below leaves an empty answer.
        answer.clear();
        const size_t schemeEnd = url.find("://");
        if (schemeEnd == std::string::npos) return RoutingExchange::kStatusBadUrl;
        const bool secure = LowerAscii(url.substr(0, schemeEnd)) == "https";
        long port = secure ? 443 : 80;

        const size_t hostStart = schemeEnd + 3;
        const size_t slash = url.find('/', hostStart);
        if (slash == std::string::npos) return RoutingExchange::kStatusBadUrl;
        std::string host = url.substr(hostStart, slash - hostStart);

        // A port written in the URL replaces the scheme's port.
        const size_t bracket = host.rfind(']');
        // The search for the port starts at the closing bracket of an IPv6 address. In
        // "[::1]:8443" the bracket is at 4 and the colon found at 5; from 0 the colon at 1, inside
        // the address, would be taken.
        const size_t colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
        if (colon != std::string::npos) {
            const std::string digits = host.substr(colon + 1);
            // Five digits at most keep atol within range; "99999" passes here and is refused by
            // the range check below.
            if (digits.empty() || digits.size() > 5) return RoutingExchange::kStatusBadUrl;
            for (char c : digits)
                if (!IsDigit(c)) return RoutingExchange::kStatusBadUrl;
            port = std::atol(digits.c_str());
            if (port < 1 || port > 65535) return RoutingExchange::kStatusBadUrl;
            // The port now lives in its own variable, and Exchange writes it behind the host
            // again.
            host.erase(colon);
        }
        // Checked after the port is cut off, so that ":8080" alone is refused too.
        if (host.empty()) return RoutingExchange::kStatusBadUrl;

        const size_t question = url.find('?', slash);
        // In both cases this is the URL from the slash on, query included.
        const std::string objectName = question == std::string::npos
                                           ? url.substr(slash)
                                           : url.substr(slash, question - slash) + "?" + url.substr(question + 1);
        return Exchange(host, objectName, port, secure, answer);
    } catch (...) {
        answer.clear();
        return RoutingExchange::kStatusBadUrl;
    }
}

long RoutingClient::Exchange(const std::string& host, const std::string& objectName, long port, bool secure,
                             std::string& answer) const {
    try {
        // The port is written out even when it is the scheme's own.
        const std::string url =
            std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(port) + objectName;
        const long status = HttpGet(url, m_endpoint.caFile, answer);
        // A failure's reason, without trailing line breaks, for whoever reads the answer.
        if (status != 200) TrimRight(answer, "\r\n");
        return status;
    } catch (...) {
        // Get has an outer catch that gives kStatusBadUrl; catching here keeps a failure of the
        // exchange apart from a URL that cannot be taken apart.
        answer.clear();
        return RoutingExchange::kStatusNoConnection;
    }
}

// In {"glnTo":"123"} the key is found at 1, the colon at 8 and, with no comma, the brace at 14.
// The five characters between are "123" with its quotes, and trimming leaves 123.
std::string RoutingClient::AnswerValue(const std::string& answer, const std::string& key) {
    try {
        const std::string text = LowerAscii(answer);
        // The closing quote belongs to the needle, so that "glnVia" does not match the key
        // "glnVia2".
        const std::string needle = "\"" + LowerAscii(key) + "\"";
        const size_t found = text.find(needle);
        if (found == std::string::npos) return std::string();
        const size_t colon = text.find(':', found);
        if (colon == std::string::npos) return std::string();
        size_t end = text.find(',', colon);
        if (end == std::string::npos) end = text.find('}', colon);
        if (end == std::string::npos) return std::string();

        std::string value = text.substr(colon + 1, end - colon - 1);
        TrimRight(value, kWhiteSpaceAndQuotes);
        TrimLeft(value, kWhiteSpaceAndQuotes);
        return value;
    } catch (...) {
        return std::string();
    }
}

}  // namespace rechnova::core
