// The HTTP face of the REST server: the listener on the endpoint, the routing of
// GET, POST and PUT requests to the method dispatch (path, content type, handle,
// object check and the manager's lock), uploads and downloads of the working
// folder, the protocol error replies, one module-log entry per request, and the
// idle sweep and shutdown of the kept objects.
//
// Every request ends with exactly one reply.
#pragma once

#include "connectionguard.h"
#include "keptobjects.h"
#include "restdispatch.h"
#include "serversettings.h"
#include "workingfolder.h"

#include <cpprest/http_listener.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace rechnova::rest {

struct EndpointOptions {
    // How long a request waits for its manager's lock.
    std::chrono::milliseconds lockWait{10000};
    // The clock of the instance table and the cleanup (seconds since 1970); the system clock when empty.
    std::function<int64_t()> now;
    // The cap and time-outs of the listener's connections.
    ConnectionLimits connections;
};

// What a request's body is read into before the dispatch.
enum class BodyUse { kNone, kJson, kUpload };
// How the reading of a body ended: in full, over its limit (read to its end),
// cut off far over its limit, or broken off.
enum class BodyEnd { kComplete, kTooLarge, kCut, kFailed };

class CEndpointHandler : public CDispatchHost {
public:
    // Builds the listener on the whole endpoint address (not yet listening). An
    // https endpoint uses the certificate and key files of the settings.
    CEndpointHandler(const web::uri& address, const std::string& iniPath, std::unique_ptr<CRestDispatch> dispatch,
                     EndpointOptions options = {});
    ~CEndpointHandler() override;

    CEndpointHandler(const CEndpointHandler&) = delete;
    CEndpointHandler& operator=(const CEndpointHandler&) = delete;

    pplx::task<void> open() { return m_listener.open(); }
    pplx::task<void> close() { return m_listener.close(); }
    // Closes the listener and waits for the requests in progress, at most `bound`;
    // false when some request had not ended by then (the listener's close then
    // goes on on a thread of its own, and the handler must not be destroyed).
    bool CloseWithin(std::chrono::milliseconds bound);

    // The sweep: in check mode (false) cleans the working folder and releases idle
    // objects; in delete mode (true) releases every kept object. Logs its start and
    // end lines and one "sanity" line per object.
    void RunSanityChecks(bool deleteMode);
    // Releases every kept object; only after the listener has been closed.
    void Shutdown();

    CKeptObjects& Objects() override { return m_objects; }
    CWorkingFolder& Files() override { return m_files; }

private:
    enum class Verb { kGet, kPost, kPut };
    // Route's answer when the body is to be read first (then AfterBody).
    static constexpr int kReadBody = -1;
    struct Call;

    void handle_get(web::http::http_request request);
    void handle_post(web::http::http_request request);
    void handle_put(web::http::http_request request);

    // Routes the request; a body is read as it arrives (no thread of the shared
    // pool waits for it: with every pool thread waiting for a body, none would be
    // left to receive one), and the call goes on once it is in.
    void Handle(Verb verb, const web::http::http_request& request);
    // Runs a step of the request; an exception is answered with HTTP 500.
    int Guarded(const web::http::http_request& request, const std::function<int()>& step);
    // The checks that need no body and, for a GET, the dispatch; the status for
    // the module log (0 after 401: no entry), or kReadBody.
    int Route(Verb verb, const web::http::http_request& request, Call& call);
    int AfterBody(Verb verb, const web::http::http_request& request, Call& call);
    int Download(const web::http::http_request& request, Call& call, const std::vector<std::string>& segments);
    int Upload(const web::http::http_request& request, Call& call);
    int StoreUpload(const web::http::http_request& request, Call& call);
    int ExpectJsonBody(const web::http::http_request& request, Call& call);
    int ReadJsonBody(const web::http::http_request& request, Call& call);
    // A body whose declared length is far over its limit is refused at once
    // (true, the status in the call); one a little over it is read and dropped.
    bool RefuseByLength(const web::http::http_request& request, Call& call);
    // Error 413 with the limit; when `cut`, the rest of the body is refused and the connection closed.
    int RefuseTooLarge(const web::http::http_request& request, Call& call, bool cut);
    void LogEntry(const Call& call, int status);
    int Dispatch(Verb verb, const web::http::http_request& request, Call& call);
    int Fail(const web::http::http_request& request, int id, const char* insert1 = nullptr,
             const char* insert2 = nullptr, const char* insert3 = nullptr);
    int64_t Now() const;

    std::string m_iniPath;
    CServerSettings m_settings;
    EndpointOptions m_options;
    std::unique_ptr<CRestDispatch> m_dispatch;
    CWorkingFolder m_files;
    CKeptObjects m_objects;
    web::http::experimental::listener::http_listener m_listener;
    CConnectionGuard m_guard;

    std::mutex m_pendingLock;  // guards m_pending and m_closing
    std::condition_variable m_pendingDone;
    int m_pending = 0;  // requests whose body is being read or whose call runs after it
    std::shared_future<void> m_closing;  // the bounded close, once started
};

// The parameter object as the module log shows it: values of keys that name a
// password written "####", '"' as '\'', line breaks removed; cut after about
// `limit` characters (a log entry keeps no more), so a large body is never
// copied whole.
std::string LogText(const web::json::value& value, size_t limit = 1024);

// An address with the values of query parameters that name a password as "####".
std::string MaskQueryPasswords(const std::string& address);

}  // namespace rechnova::rest
