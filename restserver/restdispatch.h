// The seam between the endpoint handler and the method dispatch. The handler
// checks path, content type, handle and lock, then hands the call to one of the
// three dispatchers; the dispatcher calls the object, answers the request and
// keeps or releases objects through the host's kept-object store.
#pragma once

#include "restrequest.h"

#include <cpprest/json.h>

#include <functional>
#include <string>

namespace rechnova::rest {

class CKeptObjects;
class CWorkingFolder;

// What the endpoint handler offers a dispatcher.
class CDispatchHost {
public:
    virtual ~CDispatchHost() = default;
    virtual CKeptObjects& Objects() = 0;
    virtual CWorkingFolder& Files() = 0;
    // Counts a descriptor that the server keeps for `peer` beyond a call (a
    // manager's folder lock) under the server's one descriptor cap: the function
    // given back ends the count; an empty one when the cap is reached.
    virtual std::function<void()> HoldDescriptor(const std::string& /*peer*/) {
        return [] {};
    }
};

class CRestDispatch {
public:
    virtual ~CRestDispatch() = default;

    // Each dispatcher answers `request` exactly once (200 with the JSON of the
    // out-parameters, 204 without a body, or an error reply) and returns the status
    // it answered with: 200, 204 or the error id. The interface and method names are
    // those of the path (compared without case); `handle` is the target object's
    // (0 for the creation of a manager); `params` holds the call's parameters
    // (query, JSON body members, or the stored copy of an upload). A dispatcher
    // that throws must not have replied: the handler then answers 407. An upload
    // that the dispatcher did not enter among the manager's files
    // (CKeptObjects::OutputFiles) is removed after the call.
    virtual int dispatch_get(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                             web::json::value& params, const RestRequest& request) = 0;
    virtual int dispatch_post(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                              web::json::value& params, const RestRequest& request) = 0;
    // Called without the manager's lock for the methods whose name holds "PutDestruct".
    virtual int dispatch_put(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                             web::json::value& params, const RestRequest& request) = 0;
    // Whether a GET of `methodName` on `interfaceName` reads (or makes) a property:
    // work on the core's objects in memory that waits for nothing but its manager's lock.
    virtual bool IsPropertyGet(const std::string& /*interfaceName*/, const std::string& /*methodName*/) const {
        return false;
    }
};

// The parameter that an uploaded file stands for, its query member then holding
// the stored path: the first server-path parameter of the method (in the order of
// its parameters) that the query names with a value other than the empty text and
// the name of a file already stored in the working folder for this caller (`held`
// says which paths are); else "bstrInputFile" or "bstrSource" when the query names
// it, else "bstrFile".
std::string UploadParameter(const std::string& interfaceName, const std::string& methodName,
                            const web::json::value& query, const std::string& workingFolder,
                            const std::function<bool(const std::string&)>& held);

// Whether a method takes a file of the server (a parameter that an upload may stand for).
bool TakesFile(const std::string& interfaceName, const std::string& methodName);

}  // namespace rechnova::rest
