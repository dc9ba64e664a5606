// The routing directory's HTTP exchange over libcurl.
#include "objects/routingexchange.h"

#include "objects/routingclient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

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

long HttpGet(const std::string& url, const std::string& caFile, std::string& answer) {
    answer.clear();
    try {
        if (!CurlStarted()) return RoutingExchange::kStatusNoConnection;
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) return RoutingExchange::kStatusNoConnection;

        std::unique_ptr<curl_slist, CurlListDeleter> headers(
            curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
        if (!headers) return RoutingExchange::kStatusNoConnection;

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
            // The reason for whoever reads the answer.
            answer = error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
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

}  // namespace rechnova::core
