// The HTTP face of the REST server: the listener on the endpoint, the routing of
// GET, POST and PUT requests to the method dispatch (path, content type, handle,
// object check and the manager's lock), uploads and downloads of the working
// folder, the protocol error replies, one module-log entry per request, and the
// idle sweep and shutdown of the kept objects.
//
// Every request ends with exactly one reply.
#pragma once

#include "keptobjects.h"
#include "restdispatch.h"
#include "serversettings.h"
#include "workingfolder.h"

#include <cpprest/http_listener.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace rechnova::rest {

struct EndpointOptions {
    // How long a request waits for its manager's lock.
    std::chrono::milliseconds lockWait{10000};
    // The clock of the instance table and the cleanup (seconds since 1970); the system clock when empty.
    std::function<int64_t()> now;
};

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
    struct Call;

    void handle_get(web::http::http_request request);
    void handle_post(web::http::http_request request);
    void handle_put(web::http::http_request request);

    // A POST or PUT whose JSON body is read: handled once the body is in, so
    // that no thread of the shared pool waits for it (with every pool thread
    // waiting for a body, none would be left to receive one).
    void HandleWhenBodyIsIn(Verb verb, const web::http::http_request& request);
    // `body`: the body read before, if it was.
    void Handle(Verb verb, const web::http::http_request& request,
                const pplx::task<web::json::value>* body = nullptr);
    // The checks and the dispatch; the status for the module log (0 after 401: no entry).
    int Route(Verb verb, const web::http::http_request& request, Call& call);
    int Download(const web::http::http_request& request, Call& call, const std::vector<std::string>& segments);
    int Upload(const web::http::http_request& request, Call& call);
    int ReadJsonBody(const web::http::http_request& request, Call& call);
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
};

// The parameter object as the module log shows it: values of keys that name a
// password written "####", '"' as '\'', line breaks removed.
std::string LogText(const web::json::value& value);

}  // namespace rechnova::rest
