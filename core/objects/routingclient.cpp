// The routing directory's HTTP client: URL parts, the libcurl exchange and
// the values of an answer.
#include "objects/routingclient.h"

#include "objects/routing.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Taken off both ends of an answer value, in any mix: the value's quotes and
// the white space of a pretty-printed answer, inside the quotes or outside.
constexpr const char* kWhiteSpaceAndQuotes = " \t\r\n\v\f\"";

std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Removes every trailing, then every leading character of `set`.
void TrimRight(std::string& text, const char* set) {
    const size_t last = text.find_last_not_of(set);
    text.erase(last == std::string::npos ? 0 : last + 1);
}
void TrimLeft(std::string& text, const char* set) {
    const size_t first = text.find_first_not_of(set);
    text.erase(0, first == std::string::npos ? text.size() : first);
}

// ------------------------------------------------------------------ libcurl

// libcurl is started once per process and never cleaned up, so that a query
// on one thread never races a clean-up on another.
bool CurlStarted() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return started;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Appends the received bytes to the answer as they come. A failure to store
// them ends the transfer (libcurl then reports a write error).
size_t AppendBody(char* data, size_t size, size_t count, void* answer) {
    const size_t bytes = size * count;
    try {
        static_cast<std::string*>(answer)->append(data, bytes);
        return bytes;
    } catch (...) {
        return 0;
    }
}

// Stops at the first option that libcurl refuses.
class CurlOptions {
public:
    explicit CurlOptions(CURL* curl) : m_curl(curl) {}
    template <class T>
    CurlOptions& Set(CURLoption option, T value) {
        if (m_result == CURLE_OK) m_result = curl_easy_setopt(m_curl, option, value);
        return *this;
    }
    CURLcode Result() const { return m_result; }

private:
    CURL* m_curl;
    CURLcode m_result = CURLE_OK;
};

}  // namespace

namespace rechnova::core {

std::string PercentEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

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
    if (m_endpoint.port != schemePort) authority += ":" + std::to_string(m_endpoint.port);
    return std::string(m_endpoint.secure ? "https://" : "http://") + authority + RoutingExchange::kQueryPath + "?" +
           query;
}

long RoutingClient::Query(const std::string& query, std::string& answer) const {
    return Get(QueryUrl(query), answer);
}

long RoutingClient::Get(const std::string& url, std::string& answer) const {
    try {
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
        const size_t colon = host.find(':', bracket == std::string::npos ? 0 : bracket);
        if (colon != std::string::npos) {
            const std::string digits = host.substr(colon + 1);
            if (digits.empty() || digits.size() > 5) return RoutingExchange::kStatusBadUrl;
            for (char c : digits)
                if (!IsDigit(c)) return RoutingExchange::kStatusBadUrl;
            port = std::atol(digits.c_str());
            if (port < 1 || port > 65535) return RoutingExchange::kStatusBadUrl;
            host.erase(colon);
        }
        if (host.empty()) return RoutingExchange::kStatusBadUrl;

        const size_t question = url.find('?', slash);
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
    answer.clear();
    try {
        if (!CurlStarted()) return RoutingExchange::kStatusNoConnection;
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) return RoutingExchange::kStatusNoConnection;

        std::unique_ptr<curl_slist, CurlListDeleter> headers(
            curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
        if (!headers) return RoutingExchange::kStatusNoConnection;

        const std::string url =
            std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(port) + objectName;
        const std::string& caFile = m_endpoint.caFile;
        char error[CURL_ERROR_SIZE] = {};
        std::string body;

        CurlOptions options(curl.get());
        options.Set(CURLOPT_ERRORBUFFER, error)
            .Set(CURLOPT_NOSIGNAL, 1L)
            .Set(CURLOPT_URL, url.c_str())
            .Set(CURLOPT_HTTPGET, 1L)
            .Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
            .Set(CURLOPT_USERAGENT, RoutingExchange::kUserAgent)
            .Set(CURLOPT_HTTPHEADER, headers.get())
            .Set(CURLOPT_FOLLOWLOCATION, 0L)
            .Set(CURLOPT_SSL_VERIFYPEER, 1L)
            .Set(CURLOPT_SSL_VERIFYHOST, 2L)
            .Set(CURLOPT_CONNECTTIMEOUT_MS, RoutingExchange::kConnectTimeoutMs)
            .Set(CURLOPT_TIMEOUT_MS, RoutingExchange::kTotalTimeoutMs)
            .Set(CURLOPT_WRITEFUNCTION, &AppendBody)
            .Set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
        // A configured file holds the only authorities trusted.
        if (!caFile.empty())
            options.Set(CURLOPT_CAINFO, caFile.c_str()).Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));

        CURLcode result = options.Result();
        if (result == CURLE_OK) result = curl_easy_perform(curl.get());
        if (result != CURLE_OK) {
            // The reason, without trailing line breaks, for whoever reads the answer.
            answer = error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
            TrimRight(answer, "\r\n");
            return RoutingExchange::kStatusNoConnection;
        }

        long status = 0;
        if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
            return RoutingExchange::kStatusNoConnection;
        // Only a 200 answer's body is kept, exactly as received.
        if (status == 200) answer = std::move(body);
        return status;
    } catch (...) {
        answer.clear();
        return RoutingExchange::kStatusNoConnection;
    }
}

std::string RoutingClient::AnswerValue(const std::string& answer, const std::string& key) {
    try {
        const std::string text = LowerAscii(answer);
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
