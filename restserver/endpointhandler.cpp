// Endpoint handler of the REST server: routing, uploads, downloads, errors,
// request log entries, the idle sweep and the shutdown.
#include "endpointhandler.h"

#include "modulelogfile.h"
#include "requestparams.h"
#include "resterrors.h"

#include <rechnova/sysutil.h>

#include <cpprest/filestream.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <future>
#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <strings.h>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace rechnova::rest {

using web::http::http_request;
using web::http::http_response;
using web::http::methods;
using web::json::value;

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
    return Lower(text).find(Lower(part)) != std::string::npos;
}

// '"' as '\'', CR and LF removed: the form of JSON inside log lines.
std::string FlatQuotes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        out += c == '"' ? '\'' : c;
    }
    return out;
}

bool NamesPassword(const std::string& key) { return ContainsNoCase(key, "password"); }

value MaskSecrets(const value& input) {
    if (input.is_object()) {
        value masked = value::object();
        for (const auto& member : input.as_object()) {
            const bool secret = NamesPassword(member.first);
            const bool empty = member.second.is_string() && member.second.as_string().empty();
            masked[member.first] = secret && !member.second.is_null() && !empty ? value::string("####")
                                                                                : MaskSecrets(member.second);
        }
        return masked;
    }
    if (input.is_array()) {
        value masked = value::array(input.size());
        for (size_t i = 0; i < input.size(); ++i) masked[i] = MaskSecrets(input.at(i));
        return masked;
    }
    return input;
}

// Percent-decodes a part of an address; a part that does not decode stays as sent.
std::string Decoded(const std::string& text) {
    try {
        return web::uri::decode(text);
    } catch (...) {
        return text;
    }
}

// The pairs of a query as sent: split at '&' and ';' first, then each key and
// value decoded, so that an encoded '&', ';' or '=' stays inside its value. A
// part without '=' is no pair.
std::vector<std::pair<std::string, std::string>> SplitQuery(const std::string& rawQuery) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t start = 0; start <= rawQuery.size();) {
        size_t end = rawQuery.find_first_of("&;", start);
        if (end == std::string::npos) end = rawQuery.size();
        const std::string part = rawQuery.substr(start, end - start);
        const size_t equals = part.find('=');
        if (equals != std::string::npos) pairs.emplace_back(Decoded(part.substr(0, equals)), Decoded(part.substr(equals + 1)));
        start = end + 1;
    }
    return pairs;
}

// The query's pairs: every value a JSON string; a later pair of the same name wins.
value QueryParams(const std::string& rawQuery) {
    value params = value::object();
    for (const auto& pair : SplitQuery(rawQuery)) params[pair.first] = value::string(pair.second);
    return params;
}

// A request's address below the endpoint path: the path decoded, the query and
// the fragment as sent. Read from the address as sent, so that no decoding comes
// before the query is split and no decoded character can make it unreadable.
struct RelativeAddress {
    std::string path;
    std::string query;
    std::string fragment;

    RelativeAddress(const http_request& request, const std::string& endpointPath) {
        const web::uri& address = request.request_uri();
        path = Decoded(address.path());
        const std::string prefix = Decoded(endpointPath);
        if (prefix != "/" && path.size() >= prefix.size() && EqualsNoCase(path.substr(0, prefix.size()), prefix))
            path.erase(0, prefix.size());
        if (path.empty()) path = "/";
        query = address.query();
        fragment = address.fragment();
    }
    // As sent after the path: "?query#fragment" or less.
    std::string Tail() const {
        return (query.empty() ? "" : "?" + query) + (fragment.empty() ? "" : "#" + fragment);
    }
};

bool IsEmptyObject(const value& params) { return !params.is_object() || params.as_object().size() == 0; }

// An upload keeps the client's extension only when it is a plain one.
std::string UploadExtension(const std::string& fileName) {
    size_t dot = fileName.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return ".xml";
    const std::string extension = fileName.substr(dot);
    if (extension.size() < 2 || extension.size() > 17) return ".xml";
    for (size_t i = 1; i < extension.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(extension[i]))) return ".xml";
    return extension;
}

// Opens a plain name of the folder for reading, its letter case aside (names
// compare without case, as clients expect), never through a link, and without
// waiting: a FIFO or a device is opened non-blocking (and then refused by the
// caller's type check), so that no open hangs on a missing peer. -1 with errno.
int OpenInFolder(const std::string& folder, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open((folder + name).c_str(), kFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return -1;
    std::string match;
    while (struct dirent* entry = ::readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            match = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    if (match.empty()) {
        errno = ENOENT;
        return -1;
    }
    return ::open((folder + match).c_str(), kFlags);
}

const char* VerbLabel(int verb) {
    static const char* const kLabels[] = {"handle_get", "handle_post", "handle_put"};
    return kLabels[verb];
}

}  // namespace

std::string LogText(const value& params, size_t limit) {
    if (!params.is_object()) return FlatQuotes(MaskSecrets(params).serialize().substr(0, limit));
    // Member by member, each value cut, until the limit is passed.
    std::string text = "{";
    for (const auto& member : params.as_object()) {
        if (text.size() > limit) {
            text += "...";
            break;
        }
        value item = MaskSecrets(value::object({{member.first, member.second}})).at(member.first);
        if (item.is_string() && item.as_string().size() > limit) {
            std::string cut = item.as_string().substr(0, limit);
            while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
            if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
            item = value::string(cut + "...");
        }
        if (text.size() > 1) text += ',';
        text += value::string(member.first).serialize() + ':' + item.serialize();
    }
    return FlatQuotes(text + "}");
}

std::string MaskQueryPasswords(const std::string& address) {
    const size_t question = address.find('?');
    if (question == std::string::npos) return Decoded(address);
    // Pair by pair as sent, the fragment's pairs too: each decoded, a password's value masked.
    std::string masked = Decoded(address.substr(0, question + 1));
    size_t start = question + 1;
    while (start <= address.size()) {
        size_t end = address.find_first_of("&;#", start);
        if (end == std::string::npos) end = address.size();
        const std::string part = address.substr(start, end - start);
        const size_t equals = part.find('=');
        const std::string key = Decoded(part.substr(0, equals));
        if (equals != std::string::npos && equals + 1 < part.size() && NamesPassword(key))
            masked += key + "=####";
        else
            masked += Decoded(part);
        if (end < address.size()) masked += address[end];
        start = end + 1;
    }
    return masked;
}

struct CEndpointHandler::Call {
    std::string interfaceName;
    std::string methodName;
    value params = value::object();
    long handle = 0;
    bool logEntry = true;
    const char* label = "";
    // The body that is read before the dispatch: a JSON text, or an upload's file.
    BodyUse body = BodyUse::kNone;
    int64_t bodyLimit = 0;
    int64_t readLimit = -1;  // what the body reader keeps: bodyLimit, or 0 for a body refused by its length
    BodyEnd bodyEnd = BodyEnd::kFailed;
    int status = 0;
    std::string json;
    int64_t bodyBytes = 0;  // of a JSON body, as received
    std::string uploadKey;
    std::string uploadPath;
    int uploadFd = -1;
    bool uploadWritten = true;

    ~Call() {
        if (uploadFd >= 0) ::close(uploadFd);
    }
};

namespace {

// Refuses the rest of a request body: the library's next write into the body
// fails, so it stops reading the connection instead of buffering what comes.
// With `now` the body also counts as ended at once, so that a reply goes out
// before the client sends it (a client that waits for "100 Continue" then sends
// nothing). true when part of the body was still to come.
bool StopBody(const http_request& request, bool now = false) {
    try {
        auto buffer = request.body().streambuf();
        if (!buffer || !buffer.can_write()) return false;
        const auto refused = std::make_exception_ptr(std::runtime_error("request body refused"));
        buffer.close(std::ios_base::out, refused).then([](const pplx::task<void>& closed) {
            try {
                closed.get();
            } catch (...) {
            }
        });
        if (now) request._get_impl()->_complete(0, refused);
        return true;
    } catch (...) {
        return false;
    }
}

// The Content-Length a request declares; -1 when it declares none.
int64_t DeclaredLength(const http_request& request) {
    const auto found = request.headers().find(web::http::header_names::content_length);
    if (found == request.headers().end()) return -1;
    return static_cast<int64_t>(std::strtoll(found->second.c_str(), nullptr, 10));
}

// A refused body of at most this much beyond its limit is still read (and
// dropped), so that the client, still sending, gets the refusal on an intact
// connection; a larger one is cut off and the connection closed.
constexpr int64_t kDrainBytes = 1024 * 1024;

// Reads a request body chunk by chunk as the library receives it, so that no
// thread waits for a body: each chunk is handed to `sink` (false stops the
// reading). Bytes beyond `limit` are dropped; beyond `limit` + kDrainBytes the
// reading stops and the rest is left to the refusal.
class BodyReader : public std::enable_shared_from_this<BodyReader> {
public:
    using Sink = std::function<bool(const uint8_t*, size_t)>;

    BodyReader(const http_request& request, int64_t limit, Sink sink)
        : m_request(request), m_buffer(request.body().streambuf()), m_limit(limit), m_sink(std::move(sink)),
          m_chunk(kChunk) {}

    static pplx::task<BodyEnd> Read(const http_request& request, int64_t limit, Sink sink) {
        auto reader = std::make_shared<BodyReader>(request, limit, std::move(sink));
        reader->Next();
        return pplx::create_task(reader->m_done);
    }

private:
    static constexpr size_t kChunk = 64 * 1024;

    void Next() {
        auto self = shared_from_this();
        m_buffer.getn(m_chunk.data(), m_chunk.size()).then([self](const pplx::task<size_t>& read) {
            self->Received(read);
        });
    }

    void Received(const pplx::task<size_t>& read) {
        size_t count = 0;
        try {
            count = read.get();
        } catch (...) {
            m_done.set(BodyEnd::kFailed);  // the connection ended before the body did
            return;
        }
        if (count == 0) {
            m_done.set(m_total > m_limit ? BodyEnd::kTooLarge : BodyEnd::kComplete);
            return;
        }
        m_total += static_cast<int64_t>(count);
        if (m_total > m_limit) {
            if (m_total > m_limit + kDrainBytes) {
                m_done.set(BodyEnd::kCut);  // the refusal stops the body
                return;
            }
            Next();  // dropped
            return;
        }
        if (!m_sink(m_chunk.data(), count)) {
            StopBody(m_request);
            m_done.set(BodyEnd::kFailed);
            return;
        }
        Next();
    }

    http_request m_request;
    concurrency::streams::streambuf<uint8_t> m_buffer;
    int64_t m_limit;
    int64_t m_total = 0;
    Sink m_sink;
    std::vector<uint8_t> m_chunk;
    pplx::task_completion_event<BodyEnd> m_done;
};

// The character sets a JSON body may come in: UTF-8 (also ASCII or none named),
// Latin-1 and UTF-16, which are read as UTF-8; any other is refused.
enum class JsonCharset { kUtf8, kLatin1, kUtf16, kUtf16Le, kUtf16Be, kRefused };

// The charset of a JSON body by its media type; kRefused for another media type.
JsonCharset JsonBodyCharset(const std::string& contentType) {
    const std::string lower = Lower(contentType);
    auto trim = [](std::string text) {
        const size_t begin = text.find_first_not_of(" \t");
        const size_t end = text.find_last_not_of(" \t");
        return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    };
    const size_t semicolon = lower.find(';');
    if (trim(lower.substr(0, semicolon)) != "application/json") return JsonCharset::kRefused;
    if (semicolon == std::string::npos) return JsonCharset::kUtf8;
    const size_t charset = lower.find("charset=", semicolon);
    if (charset == std::string::npos) return JsonCharset::kUtf8;
    std::string name = trim(lower.substr(charset + 8, lower.find(';', charset) - charset - 8));
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    if (name == "utf-8" || name == "utf8" || name == "us-ascii") return JsonCharset::kUtf8;
    if (name == "iso-8859-1" || name == "iso_8859-1" || name == "latin1" || name == "latin-1")
        return JsonCharset::kLatin1;
    if (name == "utf-16") return JsonCharset::kUtf16;
    if (name == "utf-16le") return JsonCharset::kUtf16Le;
    if (name == "utf-16be") return JsonCharset::kUtf16Be;
    return JsonCharset::kRefused;
}

// A body's text in UTF-8: ISO-8859-1 as the web reads that label (windows-1252,
// so 0x80-0x9F are "€", "–", "’" and their kind); UTF-16 in the byte order of its
// byte-order mark (little-endian without one, the order its Windows clients
// write), its mark dropped. False when the text does not decode (an odd length,
// a lone surrogate).
bool BodyToUtf8(std::string& text, JsonCharset charset) {
    if (charset == JsonCharset::kUtf8) return true;
    if (charset == JsonCharset::kLatin1) {
        text = Utf8FromCp1252(text);
        return true;
    }
    std::string_view units = text;
    bool big = charset == JsonCharset::kUtf16Be;
    if (charset == JsonCharset::kUtf16 && units.size() >= 2) {
        if (units.substr(0, 2) == "\xFE\xFF") big = true, units.remove_prefix(2);
        else if (units.substr(0, 2) == "\xFF\xFE") units.remove_prefix(2);
    }
    std::string out;
    if (!Utf8FromUtf16Bytes(units, big, out)) return false;
    text.swap(out);
    return true;
}

// Whether a text of the body holds a NUL (written "\u0000"), which no parameter can carry.
bool HoldsNul(const value& item) {
    if (item.is_string()) return item.as_string().find('\0') != std::string::npos;
    if (item.is_array()) {
        for (size_t i = 0; i < item.size(); ++i)
            if (HoldsNul(item.at(i))) return true;
    } else if (item.is_object()) {
        for (const auto& member : item.as_object())
            if (member.first.find('\0') != std::string::npos || HoldsNul(member.second)) return true;
    }
    return false;
}

// Gives the memory of a large body back to the system once it is freed: the
// allocator would keep it for the process. Small bodies leave nothing worth it.
void TrimFreedMemory(int64_t bodySize) {
    if (bodySize >= 1024 * 1024) RequestMemoryTrim();
}

}  // namespace

CEndpointHandler::CEndpointHandler(const web::uri& address, const std::string& iniPath,
                                   std::unique_ptr<CRestDispatch> dispatch, EndpointOptions options)
    : m_iniPath(iniPath),
      m_settings(iniPath),
      m_options(std::move(options)),
      m_dispatch(std::move(dispatch)),
      m_files(iniPath),
      m_objects([this] { return Now(); }, [this] { return static_cast<int64_t>(m_settings.GetMaxInactivitySec()); }),
      m_listener([&] {
          web::http::experimental::listener::http_listener_config config;
          if (Lower(address.scheme()) == "https") {
              const std::string certificate = m_settings.GetTlsCertificateFile();
              const std::string key = m_settings.GetTlsKeyFile();
              config.set_ssl_context_callback([certificate, key](boost::asio::ssl::context& context) {
                  context.set_options(boost::asio::ssl::context::default_workarounds |
                                      boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                                      boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
                  context.use_certificate_chain_file(certificate);
                  context.use_private_key_file(key, boost::asio::ssl::context::pem);
              });
          }
          return web::http::experimental::listener::http_listener(address, config);
      }()),
      m_guard(static_cast<uint16_t>(address.port() > 0 ? address.port() : Lower(address.scheme()) == "https" ? 443 : 80),
              Lower(address.scheme()) == "https", [this] {
                  // A chunk may be as large as the larger body limit, and what is read past it.
                  ConnectionLimits limits = m_options.connections;
                  if (limits.maxChunkBytes == 0)
                      limits.maxChunkBytes = std::max<int64_t>(m_settings.GetMaxJsonBytes(), m_settings.GetMaxUploadBytes()) +
                                             kDrainBytes;
                  return limits;
              }()) {
    m_listener.support(methods::GET, [this](http_request request) { handle_get(std::move(request)); });
    m_listener.support(methods::PUT, [this](http_request request) { handle_put(std::move(request)); });
    m_listener.support(methods::POST, [this](http_request request) { handle_post(std::move(request)); });
    std::cout << "\nstart listening on [GET],[PUT],[POST] methods...\n" << std::flush;
}

CEndpointHandler::~CEndpointHandler() {
    // A bounded close has ended, and requests whose body was still being read
    // end before the handler does.
    std::unique_lock<std::mutex> guard(m_pendingLock);
    if (std::shared_future<void> closing = m_closing; closing.valid()) {
        guard.unlock();
        closing.wait();
        guard.lock();
    }
    m_pendingDone.wait(guard, [this] { return m_pending == 0; });
}

int64_t CEndpointHandler::Now() const {
    return m_options.now ? m_options.now() : static_cast<int64_t>(time(nullptr));
}

bool CEndpointHandler::CloseWithin(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::shared_future<void> done;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        if (!m_closing.valid()) {
            // The close runs on a thread of its own: a request that never ends
            // keeps it waiting, and the caller must not wait with it.
            auto closed = std::make_shared<std::promise<void>>();
            m_closing = closed->get_future().share();
            std::thread([this, closed] {
                try {
                    m_listener.close().wait();
                } catch (...) {
                }
                closed->set_value();
            }).detach();
        }
        done = m_closing;
    }
    if (done.wait_until(deadline) != std::future_status::ready) return false;
    std::unique_lock<std::mutex> guard(m_pendingLock);
    return m_pendingDone.wait_until(guard, deadline, [this] { return m_pending == 0; });
}

void CEndpointHandler::handle_get(http_request request) {
    std::cout << "\nhandle GET\n" << std::flush;
    Handle(Verb::kGet, request);
}

void CEndpointHandler::handle_post(http_request request) {
    std::cout << "\nhandle POST\n" << std::flush;
    Handle(Verb::kPost, request);
}

void CEndpointHandler::handle_put(http_request request) {
    std::cout << "\nhandle PUT\n" << std::flush;
    Handle(Verb::kPut, request);
}

int CEndpointHandler::Fail(const http_request& request, int id, const char* insert1, const char* insert2,
                           const char* insert3) {
    ReplyRestError(request, id, insert1, insert2, insert3);
    return id;
}

int CEndpointHandler::Guarded(const http_request& request, const std::function<int()>& step) {
    try {
        return step();
    } catch (...) {
        // Nothing of the request could be carried out: one reply all the same.
        try {
            SendReply(request, web::http::status_codes::InternalError);
        } catch (...) {
        }
        return 500;
    }
}

void CEndpointHandler::Handle(Verb verb, const http_request& request) {
    auto call = std::make_shared<Call>();
    call->label = VerbLabel(static_cast<int>(verb));
    // A GET's body is never read.
    if (verb == Verb::kGet) StopBody(request);
    const int status = Guarded(request, [&] { return Route(verb, request, *call); });
    if (status != kReadBody) {
        // Answered before its body was read: the rest of the body is not wanted.
        StopBody(request);
        LogEntry(*call, status);
        return;
    }
    BodyReader::Sink sink;
    if (call->body == BodyUse::kUpload) {
        sink = [call](const uint8_t* data, size_t count) {
            for (size_t done = 0; done < count;) {
                const ssize_t n = ::write(call->uploadFd, data + done, count - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return call->uploadWritten = false;
                done += static_cast<size_t>(n);
            }
            return true;
        };
    } else {
        sink = [call](const uint8_t* data, size_t count) {
            call->json.append(reinterpret_cast<const char*>(data), count);
            call->bodyBytes += static_cast<int64_t>(count);
            return true;
        };
    }
    pplx::task<BodyEnd> body;
    try {
        body = BodyReader::Read(request, call->readLimit < 0 ? call->bodyLimit : call->readLimit, std::move(sink));
    } catch (...) {
        body = pplx::task_from_result(BodyEnd::kFailed);
    }
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        ++m_pending;
    }
    body.then([this, verb, request, call](const pplx::task<BodyEnd>& read) {
        try {
            call->bodyEnd = read.get();
        } catch (...) {
            call->bodyEnd = BodyEnd::kFailed;
        }
        const int status = Guarded(request, [&] { return AfterBody(verb, request, *call); });
        try {
            LogEntry(*call, status);
        } catch (...) {
        }
        call->params = value();
        TrimFreedMemory(call->bodyBytes);
        std::lock_guard<std::mutex> guard(m_pendingLock);
        if (--m_pending == 0) m_pendingDone.notify_all();
    });
}

void CEndpointHandler::LogEntry(const Call& call, int status) {
    if (!call.logEntry) return;
    const int logged = status == 200 ? 0 : status == 204 ? 1 : status;
    const std::string handle = call.label == std::string("handle_files") ? "99999" : std::to_string(call.handle);
    const std::string params = call.params.is_string() ? call.params.as_string() : LogText(call.params);
    ModuleLog().WriteEntry(logged, call.label, call.interfaceName, call.methodName, params, handle);
}

int CEndpointHandler::Route(Verb verb, const http_request& request, Call& call) {
    const RelativeAddress relative(request, m_listener.uri().path());
    const std::vector<std::string> segments = web::uri::split_path(relative.path);
    if (segments.size() < 2) {
        const std::string address = relative.path + Decoded(relative.Tail());
        const int language = 1;
        const value reply = RestErrorJson(kErrUriPath, GetRestErrorText(language, kErrUriPath, address.c_str()));
        SendReply(request, web::http::status_codes::BadRequest, reply);
        // The log shows the address with the values of password parameters masked.
        const value logged =
            RestErrorJson(kErrUriPath, GetRestErrorText(language, kErrUriPath,
                                                        (relative.path + MaskQueryPasswords(relative.Tail())).c_str()));
        static const char* const kPrefixes[] = {"handle_get01: ", "handle_post01: ", "handle_put01: "};
        ModuleLog().WriteComment(0, kPrefixes[static_cast<int>(verb)] + FlatQuotes(logged.serialize()));
        call.logEntry = false;
        return kErrUriPath;
    }
    if (verb == Verb::kGet && EqualsNoCase(segments[0], "files")) return Download(request, call, segments);

    call.interfaceName = segments[segments.size() - 2];
    call.methodName = segments[segments.size() - 1];
    const char* iface = call.interfaceName.c_str();

    if (verb == Verb::kGet) {
        call.params = QueryParams(relative.query);
        if (!IsEmptyObject(call.params)) {
            call.handle = GetAddressFromJson(call.interfaceName, call.params);
            if (call.handle == 0) return Fail(request, kErrNoHandle, iface);
        }
        return Dispatch(verb, request, call);
    }
    const std::string contentType = Lower(request.headers().content_type());
    if (verb == Verb::kPost) {
        if (contentType.rfind("application/json", 0) == 0) return ExpectJsonBody(request, call);
        if (contentType.rfind("multipart/form-data", 0) == 0) return Fail(request, kErrNoHandle, iface);
        if (contentType.rfind("application/octet-stream", 0) == 0) return Upload(request, call);
        return Fail(request, kErrContentType, contentType.c_str());
    }
    if (contentType.find("application/json") == std::string::npos)
        return Fail(request, kErrContentType, contentType.c_str());
    return ExpectJsonBody(request, call);
}

int CEndpointHandler::ExpectJsonBody(const http_request& request, Call& call) {
    call.body = BodyUse::kJson;
    call.bodyLimit = m_settings.GetMaxJsonBytes();
    if (RefuseByLength(request, call)) return call.status;
    // The text is taken in once, at its declared size.
    const int64_t declared = DeclaredLength(request);
    if (declared > 0 && declared <= call.bodyLimit) call.json.reserve(static_cast<size_t>(declared));
    return kReadBody;
}

bool CEndpointHandler::RefuseByLength(const http_request& request, Call& call) {
    const int64_t declared = DeclaredLength(request);
    if (declared <= call.bodyLimit) return false;
    if (declared > call.bodyLimit + kDrainBytes) {
        // Refused before any of it is read.
        call.status = RefuseTooLarge(request, call, true);
        return true;
    }
    // A little over the limit: read and dropped, then refused.
    call.readLimit = 0;
    return false;
}

int CEndpointHandler::RefuseTooLarge(const http_request& request, Call& call, bool cut) {
    if (call.uploadFd >= 0) {
        ::close(call.uploadFd);
        call.uploadFd = -1;
        ::unlink(call.uploadPath.c_str());
    }
    const std::string limit = std::to_string(call.bodyLimit);
    const int language = 1;
    http_response response(web::http::status_codes::BadRequest);
    response.set_body(RestErrorJson(kErrUploadTooLarge, GetRestErrorText(language, kErrUploadTooLarge, limit.c_str())));
    if (cut) {
        // The rest of the body is not read: the reply goes out at once (also to
        // a client that waits for "100 Continue") and the connection ends with it.
        StopBody(request, true);
        response.headers().add(web::http::header_names::connection, "close");
    }
    SendReply(request, std::move(response));
    return kErrUploadTooLarge;
}

int CEndpointHandler::AfterBody(Verb verb, const http_request& request, Call& call) {
    if (call.bodyEnd == BodyEnd::kTooLarge || call.bodyEnd == BodyEnd::kCut)
        return RefuseTooLarge(request, call, call.bodyEnd == BodyEnd::kCut);
    if (call.body == BodyUse::kUpload) {
        if (int error = StoreUpload(request, call)) return error;
    } else {
        if (int error = ReadJsonBody(request, call)) return error;
    }
    if (call.handle == 0) {
        call.handle = GetAddressFromJson(call.interfaceName, call.params);
        if (call.handle == 0) return Fail(request, kErrNoHandle, call.interfaceName.c_str());
    }
    return Dispatch(verb, request, call);
}

int CEndpointHandler::ReadJsonBody(const http_request& request, Call& call) {
    value body;
    try {
        const JsonCharset charset = JsonBodyCharset(request.headers().content_type());
        if (call.bodyEnd != BodyEnd::kComplete || charset == JsonCharset::kRefused || !BodyToUtf8(call.json, charset))
            throw std::invalid_argument("no JSON body");
        // An empty body reads as null, as the library's own reading gave it.
        body = call.json.empty() ? value::null() : value::parse(call.json);
    } catch (...) {
        return Fail(request, kErrJsonUndecodable);
    }
    std::string().swap(call.json);
    if (!body.is_object()) {
        char head[32];
        std::snprintf(head, sizeof head, "JSONDump: [%d] - [", static_cast<int>(body.type()));
        std::string dump = MaskSecrets(body).serialize();
        dump.erase(std::remove_if(dump.begin(), dump.end(), [](char c) { return c == '\r' || c == '\n'; }),
                   dump.end());
        // A log line holds at most what the log file keeps of it.
        if (dump.size() > CModuleLogFile::kMaxCommentLength) dump.resize(CModuleLogFile::kMaxCommentLength);
        ModuleLog().WriteComment(0, head + dump + "]");
        return Fail(request, kErrJsonNotObject);
    }
    // The members are moved, not copied, and the parameter object is made in one
    // step (inserting member by member would cost time in the square of their number).
    std::vector<std::pair<std::string, value>> kept;
    for (auto& member : body.as_object()) {
        value& item = member.second;
        // Text that is no UTF-8 (overlong forms, surrogates, escaped lone surrogates) cannot be decoded.
        if (!IsWellFormedUtf8(member.first) || !IsWellFormedJson(item) || member.first.find('\0') != std::string::npos ||
            HoldsNul(item))
            return Fail(request, kErrJsonUndecodable);
        if (!item.is_number() && !item.is_boolean() && !item.is_string()) continue;
        // Members come sorted by name; of one name twice the later is kept.
        if (!kept.empty() && kept.back().first == member.first) kept.pop_back();
        kept.emplace_back(member.first, std::move(item));
    }
    body = value();
    call.params = value::object(std::move(kept));
    return 0;
}

int CEndpointHandler::Upload(const http_request& request, Call& call) {
    const char* iface = call.interfaceName.c_str();
    call.params = QueryParams(RelativeAddress(request, m_listener.uri().path()).query);
    if (IsEmptyObject(call.params)) return Fail(request, kErrNoHandle, iface);
    call.handle = GetAddressFromJson(call.interfaceName, call.params);
    if (call.handle == 0) return Fail(request, kErrNoHandle, iface);

    const std::string key = UploadParameter(call.interfaceName, call.methodName, call.params, m_files.GetWorkingFolder());
    if (!call.params.has_field(key))
        return Fail(request, kErrMissingParam, iface, call.methodName.c_str(), key.c_str());
    // Only the extension of the client's name counts (and only a plain one), whatever its bytes.
    const std::string fileName = CWorkingFolder::FileNameOf(call.params.at(key).as_string());

    call.body = BodyUse::kUpload;
    call.bodyLimit = m_settings.GetMaxUploadBytes();
    if (RefuseByLength(request, call)) return call.status;
    if (call.readLimit == 0) return kReadBody;  // no file for a body refused by its length

    const std::string path = m_files.MakeUniqueFileName(UploadExtension(fileName), static_cast<int64_t>(time(nullptr)));
    if (path.empty()) return Fail(request, kErrFatal, iface, call.methodName.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(request, kErrFatal, iface, call.methodName.c_str());
    call.uploadKey = key;
    call.uploadPath = path;
    call.uploadFd = fd;
    // The body is streamed into the file as it arrives (Handle), then StoreUpload.
    return kReadBody;
}

int CEndpointHandler::StoreUpload(const http_request& request, Call& call) {
    const bool closed = ::close(call.uploadFd) == 0;
    call.uploadFd = -1;
    if (call.bodyEnd != BodyEnd::kComplete || !call.uploadWritten || !closed) {
        ::unlink(call.uploadPath.c_str());
        return Fail(request, kErrFatal, call.interfaceName.c_str(), call.methodName.c_str());
    }
    call.params[call.uploadKey] = value::string(call.uploadPath);
    return 0;
}

int CEndpointHandler::Download(const http_request& request, Call& call, const std::vector<std::string>& segments) {
    call.label = "handle_files";
    call.interfaceName = segments[0];
    call.methodName = segments[1];
    const std::string name = Lower(segments[1]);
    call.params = value::string(name);

    // Only a plain name of the working folder, a regular file, opened without following links.
    const std::string folder = m_files.GetWorkingFolder();
    if (segments.size() != 2 || !IsPlainFileName(name) || folder.empty()) {
        SendReply(request, web::http::status_codes::NotFound);
        return 404;
    }
    const int fd = OpenInFolder(folder, name);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int status = fd < 0 && errno == EACCES ? 403 : 404;
        if (fd >= 0) ::close(fd);
        SendReply(request, static_cast<web::http::status_code>(status));
        return status;
    }
    // The stream reopens the descriptor that was checked, so a file swapped in
    // meanwhile is never served.
    const std::string opened = "/proc/self/fd/" + std::to_string(fd);
    try {
        auto stream = concurrency::streams::fstream::open_istream(opened).get();
        ::close(fd);
        http_response response(web::http::status_codes::OK);
        response.headers().add("Content-Disposition", "attachment; filename=\"" + name + "\"");
        response.headers().add("Cache-Control", "no-cache");
        response.set_body(stream, static_cast<utility::size64_t>(info.st_size), "application/octet-stream");
        SendReply(request, std::move(response));
        return 0;
    } catch (...) {
        ::close(fd);
        SendReply(request, web::http::status_codes::NotFound);
        return 404;
    }
}

int CEndpointHandler::Dispatch(Verb verb, const http_request& request, Call& call) {
    const std::string handleText = std::to_string(call.handle);
    const char* iface = call.interfaceName.c_str();
    if (m_objects.Validate(call.interfaceName, call.methodName, call.handle) != 0)
        return Fail(request, kErrUnknownInstance, iface, handleText.c_str());

    std::shared_ptr<ManagerLock> lock = m_objects.GetLock(call.handle);
    // Destructions release each object under its manager's lock themselves.
    if (verb == Verb::kPut && ContainsNoCase(call.methodName, "PutDestruct")) lock.reset();
    std::unique_lock<ManagerLock> held;
    if (lock) {
        held = std::unique_lock<ManagerLock>(*lock, std::defer_lock);
        if (!held.try_lock_for(m_options.lockWait)) {
            const std::string seconds =
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_options.lockWait).count());
            return Fail(request, kErrLockTimeout, iface, handleText.c_str(), seconds.c_str());
        }
    }
    try {
        switch (verb) {
            case Verb::kGet:
                return m_dispatch->dispatch_get(*this, call.interfaceName, call.methodName, call.handle, call.params,
                                                request);
            case Verb::kPost:
                return m_dispatch->dispatch_post(*this, call.interfaceName, call.methodName, call.handle,
                                                 call.params, request);
            case Verb::kPut:
                return m_dispatch->dispatch_put(*this, call.interfaceName, call.methodName, call.handle, call.params,
                                                request);
        }
    } catch (...) {
    }
    try {
        ReplyRestError(request, kErrFatal, iface, call.methodName.c_str());
    } catch (...) {
        // The dispatcher had answered before it failed.
    }
    return kErrFatal;
}

void CEndpointHandler::RunSanityChecks(bool deleteMode) {
    if (!deleteMode) CWorkingFolder::CleanWorkingFolder(m_files.GetWorkingFolder(), static_cast<time_t>(Now()));
    const char* mode = deleteMode ? "doDelete" : "doCheck";
    char line[128];
    std::snprintf(line, sizeof line, "Start of CEndpointHandler::RunSanityChecks(%s) = (0,0)", mode);
    ModuleLog().WriteComment(0, line);
    const int released = m_objects.ReleaseIdle(deleteMode);
    ::malloc_trim(0);  // what the released objects held goes back to the system
    std::snprintf(line, sizeof line, "End   of CEndpointHandler::RunSanityChecks(%s) = (%d,%d)", mode, released, 0);
    ModuleLog().WriteComment(0, line);
}

void CEndpointHandler::Shutdown() {
    RunSanityChecks(true);
    m_objects.ReleaseRemaining();
}

}  // namespace rechnova::rest
