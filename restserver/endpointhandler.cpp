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
#include <dirent.h>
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

value MaskSecrets(const value& input) {
    if (input.is_object()) {
        value masked = value::object();
        for (const auto& member : input.as_object()) {
            const bool secret = ContainsNoCase(member.first, "password");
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

// The query of a relative address, decoded as a whole: every pair a JSON string.
value QueryParams(const web::uri& relative) {
    value params = value::object();
    for (const auto& pair : web::uri::split_query(web::uri::decode(relative.query())))
        params[pair.first] = value::string(pair.second);
    return params;
}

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
// compare without case, as clients expect), never through a link. -1 with errno.
int OpenInFolder(const std::string& folder, const std::string& name) {
    int fd = ::open((folder + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
    return ::open((folder + match).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

const char* VerbLabel(int verb) {
    static const char* const kLabels[] = {"handle_get", "handle_post", "handle_put"};
    return kLabels[verb];
}

}  // namespace

std::string LogText(const value& params) { return FlatQuotes(MaskSecrets(params).serialize()); }

struct CEndpointHandler::Call {
    std::string interfaceName;
    std::string methodName;
    value params = value::object();
    long handle = 0;
    bool logEntry = true;
    const char* label = "";
    const pplx::task<value>* body = nullptr;  // the JSON body, when read before the call
};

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
      }()) {
    m_listener.support(methods::GET, [this](http_request request) { handle_get(std::move(request)); });
    m_listener.support(methods::PUT, [this](http_request request) { handle_put(std::move(request)); });
    m_listener.support(methods::POST, [this](http_request request) { handle_post(std::move(request)); });
    std::cout << "\nstart listening on [GET],[PUT],[POST] methods...\n" << std::flush;
}

CEndpointHandler::~CEndpointHandler() = default;

int64_t CEndpointHandler::Now() const {
    return m_options.now ? m_options.now() : static_cast<int64_t>(time(nullptr));
}

void CEndpointHandler::handle_get(http_request request) {
    std::cout << "\nhandle GET\n" << std::flush;
    Handle(Verb::kGet, request);
}

void CEndpointHandler::handle_post(http_request request) {
    std::cout << "\nhandle POST\n" << std::flush;
    HandleWhenBodyIsIn(Verb::kPost, request);
}

void CEndpointHandler::handle_put(http_request request) {
    std::cout << "\nhandle PUT\n" << std::flush;
    HandleWhenBodyIsIn(Verb::kPut, request);
}

void CEndpointHandler::HandleWhenBodyIsIn(Verb verb, const http_request& request) {
    // The same test as Route's: a POST of application/json, a PUT naming it.
    const std::string contentType = Lower(request.headers().content_type());
    const bool json = verb == Verb::kPost ? contentType.rfind("application/json", 0) == 0
                                          : contentType.find("application/json") != std::string::npos;
    if (!json) {
        Handle(verb, request);
        return;
    }
    request.extract_json(false).then([this, verb, request](const pplx::task<value>& body) {
        try {
            Handle(verb, request, &body);
        } catch (...) {
            // Handle answers every request itself; nothing may escape the continuation.
        }
    });
}

int CEndpointHandler::Fail(const http_request& request, int id, const char* insert1, const char* insert2,
                           const char* insert3) {
    ReplyRestError(request, id, insert1, insert2, insert3);
    return id;
}

void CEndpointHandler::Handle(Verb verb, const http_request& request, const pplx::task<value>* body) {
    Call call;
    call.label = VerbLabel(static_cast<int>(verb));
    call.body = body;
    int status;
    try {
        status = Route(verb, request, call);
    } catch (...) {
        // Nothing of the request could be carried out: one reply all the same.
        status = 500;
        try {
            SendReply(request, web::http::status_codes::InternalError);
        } catch (...) {
        }
    }
    if (!call.logEntry) return;
    const int logged = status == 200 ? 0 : status == 204 ? 1 : status;
    const std::string handle = call.label == std::string("handle_files") ? "99999" : std::to_string(call.handle);
    const std::string params =
        call.params.is_string() ? call.params.as_string() : LogText(call.params);
    ModuleLog().WriteEntry(logged, call.label, call.interfaceName, call.methodName, params, handle);
}

int CEndpointHandler::Route(Verb verb, const http_request& request, Call& call) {
    const web::uri relative = request.relative_uri();
    const std::vector<std::string> segments = web::uri::split_path(web::uri::decode(relative.path()));
    if (segments.size() < 2) {
        const std::string address = web::uri::decode(relative.to_string());
        const int language = 1;
        const value reply = RestErrorJson(kErrUriPath, GetRestErrorText(language, kErrUriPath, address.c_str()));
        SendReply(request, web::http::status_codes::BadRequest, reply);
        static const char* const kPrefixes[] = {"handle_get01: ", "handle_post01: ", "handle_put01: "};
        ModuleLog().WriteComment(0, kPrefixes[static_cast<int>(verb)] + FlatQuotes(reply.serialize()));
        call.logEntry = false;
        return kErrUriPath;
    }
    if (verb == Verb::kGet && EqualsNoCase(segments[0], "files")) return Download(request, call, segments);

    call.interfaceName = segments[segments.size() - 2];
    call.methodName = segments[segments.size() - 1];
    const char* iface = call.interfaceName.c_str();

    if (verb == Verb::kGet) {
        call.params = QueryParams(relative);
        if (!IsEmptyObject(call.params)) {
            call.handle = GetAddressFromJson(call.interfaceName, call.params);
            if (call.handle == 0) return Fail(request, kErrNoHandle, iface);
        }
    } else {
        const std::string contentType = Lower(request.headers().content_type());
        if (verb == Verb::kPost) {
            if (contentType.rfind("application/json", 0) == 0) {
                if (int error = ReadJsonBody(request, call)) return error;
            } else if (contentType.rfind("multipart/form-data", 0) == 0) {
                return Fail(request, kErrNoHandle, iface);
            } else if (contentType.rfind("application/octet-stream", 0) == 0) {
                if (int error = Upload(request, call)) return error;
            } else {
                return Fail(request, kErrContentType, contentType.c_str());
            }
        } else {
            if (contentType.find("application/json") == std::string::npos)
                return Fail(request, kErrContentType, contentType.c_str());
            if (int error = ReadJsonBody(request, call)) return error;
        }
        if (call.handle == 0) {
            call.handle = GetAddressFromJson(call.interfaceName, call.params);
            if (call.handle == 0) return Fail(request, kErrNoHandle, iface);
        }
    }
    return Dispatch(verb, request, call);
}

int CEndpointHandler::ReadJsonBody(const http_request& request, Call& call) {
    value body;
    try {
        // A body read before is complete: get() does not wait.
        body = call.body ? call.body->get() : request.extract_json(false).get();
    } catch (...) {
        return Fail(request, kErrJsonUndecodable);
    }
    if (!body.is_object()) {
        char head[32];
        std::snprintf(head, sizeof head, "JSONDump: [%d] - [", static_cast<int>(body.type()));
        std::string dump = MaskSecrets(body).serialize();
        dump.erase(std::remove_if(dump.begin(), dump.end(), [](char c) { return c == '\r' || c == '\n'; }),
                   dump.end());
        ModuleLog().WriteComment(0, head + dump + "]");
        return Fail(request, kErrJsonNotObject);
    }
    for (const auto& member : body.as_object()) {
        const value& item = member.second;
        // Text that is no UTF-8 (overlong forms, surrogates, escaped lone surrogates) cannot be decoded.
        if (!IsWellFormedJson(value::string(member.first)) || !IsWellFormedJson(item))
            return Fail(request, kErrJsonUndecodable);
        if (item.is_number() || item.is_boolean() || item.is_string()) call.params[member.first] = item;
    }
    return 0;
}

int CEndpointHandler::Upload(const http_request& request, Call& call) {
    const char* iface = call.interfaceName.c_str();
    call.params = QueryParams(request.relative_uri());
    if (IsEmptyObject(call.params)) return Fail(request, kErrNoHandle, iface);
    call.handle = GetAddressFromJson(call.interfaceName, call.params);
    if (call.handle == 0) return Fail(request, kErrNoHandle, iface);

    const std::string key = UploadParameter(call.interfaceName, call.methodName, call.params, m_files.GetWorkingFolder());
    if (!call.params.has_field(key))
        return Fail(request, kErrMissingParam, iface, call.methodName.c_str(), key.c_str());
    // Only the extension of the client's name counts (and only a plain one), whatever its bytes.
    const std::string fileName = CWorkingFolder::FileNameOf(call.params.at(key).as_string());

    const int64_t limit = m_settings.GetMaxUploadBytes();
    const std::string limitText = std::to_string(limit);
    const auto declared = request.headers().find(web::http::header_names::content_length);
    if (declared != request.headers().end() && std::strtoll(declared->second.c_str(), nullptr, 10) > limit)
        return Fail(request, kErrUploadTooLarge, limitText.c_str());

    const std::string path = m_files.MakeUniqueFileName(UploadExtension(fileName), static_cast<int64_t>(time(nullptr)));
    if (path.empty()) return Fail(request, kErrFatal, iface, call.methodName.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(request, kErrFatal, iface, call.methodName.c_str());

    bool written = true;
    int64_t total = 0;
    try {
        auto body = request.body().streambuf();
        std::vector<uint8_t> chunk(64 * 1024);
        for (;;) {
            const size_t read = body.getn(chunk.data(), chunk.size()).get();
            if (read == 0) break;
            total += static_cast<int64_t>(read);
            if (total > limit) break;
            for (size_t done = 0; done < read;) {
                ssize_t n = ::write(fd, chunk.data() + done, read - done);
                if (n <= 0) {
                    written = false;
                    break;
                }
                done += static_cast<size_t>(n);
            }
            if (!written) break;
        }
    } catch (...) {
        written = false;
    }
    ::close(fd);
    if (total > limit || !written) {
        ::unlink(path.c_str());
        if (total > limit) return Fail(request, kErrUploadTooLarge, limitText.c_str());
        return Fail(request, kErrFatal, iface, call.methodName.c_str());
    }
    call.params[key] = value::string(path);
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
    std::snprintf(line, sizeof line, "End   of CEndpointHandler::RunSanityChecks(%s) = (%d,%d)", mode, released, 0);
    ModuleLog().WriteComment(0, line);
}

void CEndpointHandler::Shutdown() {
    RunSanityChecks(true);
    m_objects.ReleaseRemaining();
}

}  // namespace rechnova::rest
