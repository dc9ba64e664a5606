// The HTTP face of the REST server: the listener on the endpoint, the routing of
// GET, POST and PUT requests to the method dispatch (path, content type, handle,
// object check and the manager's lock), uploads and downloads of the working
// folder, the protocol error replies, one module-log entry per request, and the
// idle sweep and shutdown of the kept objects.
//
// Every request ends with exactly one reply.
#pragma once

#include "httpserver.h"
#include "keptobjects.h"
#include "restdispatch.h"
#include "serversettings.h"
#include "workingfolder.h"

#include <cpprest/base_uri.h>
#include <pplx/pplxtasks.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace rechnova::rest {

struct EndpointOptions {
    // How long a request waits for its manager's lock (parked: it holds no thread meanwhile).
    std::chrono::milliseconds lockWait{10000};
    // The clock of the instance table and the cleanup (seconds since 1970); the system clock when empty.
    std::function<int64_t()> now;
    // The cap and time-outs of the listener's connections.
    ConnectionLimits connections;
};

// What a request's body is read into before the dispatch.
enum class BodyUse { kNone, kJson, kUpload };

class CEndpointHandler : public CDispatchHost, private IHttpHandler {
public:
    // Builds the server for the whole endpoint address (not yet listening). An
    // https endpoint uses the certificate and key files of the settings.
    CEndpointHandler(const web::uri& address, const std::string& iniPath, std::unique_ptr<CRestDispatch> dispatch,
                     EndpointOptions options = {});
    ~CEndpointHandler() override;

    CEndpointHandler(const CEndpointHandler&) = delete;
    CEndpointHandler& operator=(const CEndpointHandler&) = delete;

    // Listens on the endpoint (throws when it cannot).
    pplx::task<void> open();
    // Closes the listener once every request has ended.
    pplx::task<void> close();
    // Stops accepting, answers the calls that wait for a manager's lock with
    // 503, and waits for the requests in progress, at most `bound`; then closes
    // every connection (a later reply is dropped). false when some request had
    // not ended by then (the handler must then not be destroyed).
    bool CloseWithin(std::chrono::milliseconds bound);
    // Reads the settings the requests use again (on SIGHUP; a changed file is read by itself).
    void ReloadSettings();

    // The sweep: in check mode (false) cleans the working folder and releases idle
    // objects; in delete mode (true) releases every kept object. Logs its start and
    // end lines and one "sanity" line per object.
    void RunSanityChecks(bool deleteMode);
    // Releases every kept object; only after the listener has been closed.
    void Shutdown();
    // After a stop that left calls running (CloseWithin false): releases every
    // object that no running call uses and the files that go with them, and logs
    // the managers left in use. Their handles.
    std::vector<long> ReleaseUnused();

    CKeptObjects& Objects() override { return m_objects; }
    CWorkingFolder& Files() override { return m_files; }
    std::function<void()> HoldDescriptor(const std::string& peer) override { return m_server->HoldDescriptor(peer); }
    // The limits the listener holds its connections to.
    const ConnectionLimits& Connections() const { return m_server->Limits(); }

private:
    enum class Verb { kGet, kPost, kPut };
    // Route's answer when the body is to be read first (then AfterBody).
    static constexpr int kReadBody = -1;
    // Dispatch's answer when the call waits for its manager's lock (then Granted).
    static constexpr int kParked = -2;
    struct Call;
    // A call that waits in its manager lock's line, without a thread.
    struct Parked {
        std::shared_ptr<Call> call;
        std::shared_ptr<ManagerLock> lock;
        uint64_t ticket = 0;  // its place in the lock's line (0 while it is being queued)
    };
    // The limits the requests read, from the settings file once and again when it changed.
    struct Limits {
        int64_t maxJsonBytes = 0;
        int64_t maxUploadBytes = 0;
        int maxInactivitySec = 0;
    };

    // The header is in: routes the request (on a worker); a body is read as it
    // arrives by the HTTP layer, and the call goes on once it is in.
    std::optional<BodyPlan> OnRequest(const RestRequest& request) override;
    // On the connection's I/O thread: the GET of a property whose manager is free
    // runs there and is answered; anything else goes to OnRequest on a worker.
    bool AnswerAtOnce(const RestRequest& request) override;
    // Whether a decoded path lies below the endpoint's path.
    bool BelowEndpoint(const std::string& path) const;
    // Runs a step of the request; an exception is answered with HTTP 500.
    int Guarded(const RestRequest& request, const std::function<int()>& step);
    // The request's work has ended: its log entry, then it no longer counts.
    void Complete(Call& call, int status);
    // The checks that need no body and, for a GET, the dispatch; the status for
    // the module log (0 after 401: no entry), or kReadBody.
    int Route(Verb verb, const RestRequest& request, Call& call);
    int AfterBody(Verb verb, const RestRequest& request, Call& call);
    int Download(const RestRequest& request, Call& call, const std::vector<std::string>& segments);
    int Upload(const RestRequest& request, Call& call);
    int StoreUpload(const RestRequest& request, Call& call);
    int ExpectJsonBody(const RestRequest& request, Call& call);
    int ReadJsonBody(const RestRequest& request, Call& call);
    // A body whose declared length is far over its limit is refused at once
    // (true, the status in the call); one a little over it is read and dropped.
    bool RefuseByLength(const RestRequest& request, Call& call);
    // Error 413 with the limit; when `cut`, the rest of the body is refused and the connection closed.
    int RefuseTooLarge(const RestRequest& request, Call& call, bool cut);
    // A body whose deadline passed before it was in: 416 naming the floor rate
    // and the bytes that came; the connection ends with the reply.
    int RefuseLate(const RestRequest& request, Call& call);
    void LogEntry(const Call& call, int status);
    int Dispatch(Verb verb, const RestRequest& request, Call& call);
    // Calls the dispatcher under the held lock (or none).
    int Invoke(Verb verb, const RestRequest& request, Call& call);
    // Queues a call in its manager lock's line, at most the lock wait; the
    // status when it was answered at once (the stop, or the lock was let go meanwhile).
    int Park(Call& call, std::shared_ptr<ManagerLock> lock);
    // The lock was handed to a parked call: it runs on a worker (or is answered
    // 503 once the stop began), then hands the lock on.
    void Granted(Call* call);
    // A parked call's wait ended: answered with the lock time-out unless the lock was handed to it.
    void WaitEnded(const std::shared_ptr<Call>& call);
    // "503 Service Unavailable" with Retry-After: the service stops, or is busy.
    int Busy(const RestRequest& request, int retryAfterSec = 1);
    // 415 naming the upload: it does not fit the bound, or (`want`) the disk refused it for want of room.
    int UploadDoesNotFit(const RestRequest& request, const Call& call, const char* want = nullptr);
    Limits CurrentLimits();
    // The target's handle from the parameters: 0, or the status of the error
    // answered (407 naming a key whose value is no handle, 410 for none).
    int ReadTarget(const RestRequest& request, Call& call);
    // 0 when the target is a kept object whose manager this client made; else
    // the status answered: 503 while the client is slowed, 402 (a strike) for any other.
    int CheckTarget(const RestRequest& request, const Call& call);
    int Fail(const RestRequest& request, int id, const char* insert1 = nullptr,
             const char* insert2 = nullptr, const char* insert3 = nullptr);
    int64_t Now() const;

    std::string m_iniPath;
    CServerSettings m_settings;
    EndpointOptions m_options;
    std::unique_ptr<CRestDispatch> m_dispatch;
    CWorkingFolder m_files;
    CKeptObjects m_objects;
    web::uri m_address;
    std::string m_path;  // the endpoint's path: requests outside it are not found
    std::string m_prefix;  // the endpoint's path decoded

    std::mutex m_limitsLock;  // guards m_limits, m_limitsRead and m_iniStamp
    Limits m_limits;
    bool m_limitsRead = false;
    std::string m_iniStamp;  // the settings file's identity, size and time when read

    // JSON bodies in flight (their bytes, read or announced) at most this many times MaxJsonBytes.
    static constexpr int64_t kJsonBudgetBodies = 4;
    // A JSON body holds at most this many values, nested at most this deep (a
    // parameter object holds tens): its parsed values stay a small multiple of its text.
    static constexpr size_t kMaxJsonValues = 10000;
    static constexpr size_t kMaxJsonDepth = 64;

    std::mutex m_pendingLock;  // guards m_pending, m_closing, m_parked and m_jsonInFlight
    std::condition_variable m_pendingDone;
    int m_pending = 0;  // requests routed and not yet ended (their body, a lock or the call)
    int64_t m_jsonInFlight = 0;
    bool m_closing = false;
    std::map<Call*, Parked> m_parked;

    // Last: it goes first, ending the connections and the workers before the rest.
    std::unique_ptr<CHttpServer> m_server;
};

// The parameter object as the module log shows it: values of keys that name a
// password written "####", '"' as '\'', line breaks removed; cut after about
// `limit` characters (a log entry keeps no more), so a large body is never
// copied whole.
std::string LogText(const web::json::value& value, size_t limit = 1024);

// An address with the values of query parameters that name a password as "####".
std::string MaskQueryPasswords(const std::string& address);

}  // namespace rechnova::rest
