// The routing-directory query of SetTransport: recognises
// "queryrhs(<provider GLN>,<recipient GLN>)" in the recipient argument, sends
// one HTTPS GET to the routing directory and takes the sender, the
// intermediates and the recipient from its answer.
//
// The exchange runs on the caller's thread with libcurl. It always verifies
// the server's certificate and host name, sends only GLNs of 13 decimal
// digits, percent-encodes every query value, and gives up after the connect
// and total time-outs of RoutingExchange. Whatever goes wrong on the way
// takes the "no connection" path: the recipient becomes the recipient GLN of
// "queryrhs(...)", the sender and both intermediates stay as given, and no
// error is recorded. Only a directory that answers 404 records error 685.
#include "objects/routing.h"

#include "objects/coresettings.h"
#include "objects/generalinvoicerequest.h"

#include <rechnova/errortable.h>
#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

using rechnova::core::RoutingExchange;
using rechnova::core::RoutingSettings;

namespace {

// The standard the directory is asked about: the document type run together,
// followed by the version.
constexpr const char* kStandardName = "GeneralInvoiceRequest";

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

// The narrow copy of a routing text that the query works on.
std::string Narrow(const CBstr& text) { return rechnova::sys::ToCp1252(text.str()); }
std::string Narrow(const std::wstring& text) { return rechnova::sys::ToCp1252(text); }
CBstr Wide(const std::string& utf8) { return CBstr(rechnova::sys::FromUtf8(utf8)); }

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

// ------------------------------------------------------------------ settings

std::string RoutingSettings::Host() {
    std::wstring host = ini::GetString(CoreSettings::FilePath(), CoreSettings::kSection, L"routingHost", L"");
    if (host.empty()) return RECHNOVA_ROUTING_DIRECTORY_HOST;
    return sys::ToUtf8(host);
}

int RoutingSettings::Port() {
    const int port = ini::GetInt(CoreSettings::FilePath(), CoreSettings::kSection, L"routingPort", kDefaultPort);
    return (port >= 1 && port <= 65535) ? port : kDefaultPort;
}

std::string RoutingSettings::CAFile() {
    return sys::ToUtf8(ini::GetString(CoreSettings::FilePath(), CoreSettings::kSection, L"routingCAFile", L""));
}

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

}  // namespace rechnova::core

// ================================================================ QueryRoutingDirectory

LONG CGeneralInvoiceRequest::QueryRoutingDirectory(LONG& lVersion, CBstr& from, CBstr& via, CBstr& via2,
                                                   CBstr& to) {
    // The pseudo-argument is found with its letters lowered and its blanks removed.
    std::wstring lowered;
    for (wchar_t c : to.str()) {
        if (c == L' ') continue;
        lowered.push_back((c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c);
    }
    static const std::wstring kPseudo = L"queryrhs(";
    const size_t start = lowered.find(kPseudo);
    if (start == std::wstring::npos) return 0;

    // Provider: up to the first comma behind "queryrhs(" (none: empty).
    // Recipient: behind that comma up to the next ")"; without a comma the
    // search for ")" starts at the beginning of the text.
    const size_t open = start + kPseudo.size();
    const size_t comma = lowered.find(L',', open);
    const std::wstring providerGln = comma == std::wstring::npos ? std::wstring() : lowered.substr(open, comma - open);
    const size_t begin = comma == std::wstring::npos ? 0 : comma + 1;
    const size_t close = lowered.find(L')', begin);
    const std::wstring recipientGln =
        close == std::wstring::npos ? std::wstring() : lowered.substr(begin, close - begin);

    const std::string provider = Narrow(providerGln);
    const std::string recipient = Narrow(recipientGln);
    const std::string sender = Narrow(from);
    const std::string intermediate = Narrow(via);

    // Only GLNs the directory can route are sent; otherwise nobody is asked.
    if (!IsRoutingGLN(provider, false) || !IsRoutingGLN(recipient, false) || !IsRoutingGLN(sender, true) ||
        !IsRoutingGLN(intermediate, false)) {
        to = CBstr(recipientGln);
        return 0;
    }

    const std::string query = "glnProvider=" + rechnova::core::PercentEncode(provider) +
                              "&glnFrom=" + rechnova::core::PercentEncode(sender) +
                              "&glnIntermediate=" + rechnova::core::PercentEncode(intermediate) +
                              "&standardName=" +
                              rechnova::core::PercentEncode(kStandardName + std::to_string(lVersion)) +
                              "&glnRecipient=" + rechnova::core::PercentEncode(recipient);
    const int port = RoutingSettings::Port();
    std::string authority = RoutingSettings::Host();
    if (port != RoutingSettings::kDefaultPort) authority += ":" + std::to_string(port);
    const std::string url = "https://" + authority + RoutingExchange::kQueryPath + "?" + query;

    std::string answer;
    const LONG status = SendRoutingRequest(url, answer);

    if (status == 200) {
        from = Wide(GetAnswerValue(answer, "glnFrom"));
        via = Wide(GetAnswerValue(answer, "glnVia"));
        via2 = Wide(GetAnswerValue(answer, "glnVia2"));
        to = Wide(GetAnswerValue(answer, "glnTo"));
        return 0;
    }

    to = CBstr(recipientGln);
    if (status == 404) {
        // The directory knows no route to that recipient.
        const std::wstring insert = rechnova::sys::FromUtf8(query);
        if (m_pCommon) return m_pCommon->RaiseError(FALSE, 685, this, insert.c_str());
        return 685 + 513;
    }
    return 0;
}

// ================================================================ IsRoutingGLN

bool CGeneralInvoiceRequest::IsRoutingGLN(const std::string& text, bool bLoose) {
    if (text.size() != 13) return false;
    for (char c : text)
        if (!IsDigit(c)) return false;
    const int prefix = (text[0] - '0') * 10 + (text[1] - '0');
    if (prefix == 76) return true;
    return bLoose && prefix >= 20 && prefix <= 29;
}

// ================================================================ SendRoutingRequest

LONG CGeneralInvoiceRequest::SendRoutingRequest(const std::string& url, std::string& answer) {
    try {
        answer.clear();
        const size_t schemeEnd = url.find("://");
        if (schemeEnd == std::string::npos) return RoutingExchange::kStatusBadUrl;
        const bool secure = LowerAscii(url.substr(0, schemeEnd)) == "https";
        LONG port = secure ? 443 : 80;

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
        return HttpExchange(host, objectName, port, secure, answer);
    } catch (...) {
        answer.clear();
        return RoutingExchange::kStatusBadUrl;
    }
}

// ================================================================ HttpExchange

LONG CGeneralInvoiceRequest::HttpExchange(const std::string& host, const std::string& objectName, LONG port,
                                          bool bSecure, std::string& answer) {
    answer.clear();
    try {
        if (!CurlStarted()) return RoutingExchange::kStatusNoConnection;
        std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
        if (!curl) return RoutingExchange::kStatusNoConnection;

        std::unique_ptr<curl_slist, CurlListDeleter> headers(
            curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
        if (!headers) return RoutingExchange::kStatusNoConnection;

        const std::string url =
            std::string(bSecure ? "https://" : "http://") + host + ":" + std::to_string(port) + objectName;
        const std::string caFile = RoutingSettings::CAFile();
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
        return static_cast<LONG>(status);
    } catch (...) {
        answer.clear();
        return RoutingExchange::kStatusNoConnection;
    }
}

// ================================================================ GetAnswerValue

std::string CGeneralInvoiceRequest::GetAnswerValue(const std::string& answer, const std::string& key) {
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
