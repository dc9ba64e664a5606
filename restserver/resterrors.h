// The REST server's protocol errors: ids 401 to 416, their English texts with
// the inserts %1..%3, and the error reply (HTTP 400 with "pbstrAbort" and
// "abortCode").
#pragma once

#include "restrequest.h"

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <string>

namespace rechnova::rest {

enum RestError : int {
    kErrUriPath = 401,          // %1 the decoded relative address
    kErrUnknownInstance = 402,  // %1 interface, %2 handle
    kErrUnknownMethod = 403,    // %1 interface, %2 method
    kErrCreateFailed = 404,     // %1 interface
    kErrJsonNotObject = 405,
    kErrContentType = 406,      // %1 the lower-cased content type
    kErrFatal = 407,            // %1 interface, %2 method
    kErrMissingParam = 408,     // %1 interface, %2 method, %3 parameter
    kErrJsonUndecodable = 409,
    kErrNoHandle = 410,         // %1 interface
    kErrLockTimeout = 411,      // %1 interface, %2 handle, %3 seconds
    kErrNoop = 412,             // %1 interface, %2 method
    kErrUploadTooLarge = 413,   // %1 the size limit in bytes
    kErrTooManyManagers = 414,  // %1 interface, %2 the limit, %3 whose ("of this client", "of the server")
    kErrFilesTooLarge = 415,    // %1 the bound reached and what the client holds of its share
    kErrBodyTooSlow = 416,      // %1 the floor rate the body missed and the bytes that came
};

// The text of an error id with its inserts (UTF-8, null when absent). The
// language value selects Swiss German (any), French (2) or Italian (3); the
// three tables hold the same texts. Inserts are placed in one pass, so an insert
// that itself holds "%2" stays as it is. An id outside the table gives the
// fallback text with the id. The text is cut to 1023 characters.
std::wstring GetRestErrorText(const int& language, int id, const char* insert1 = nullptr,
                              const char* insert2 = nullptr, const char* insert3 = nullptr,
                              const char* insert4 = nullptr);

// The hint added to error 403 for a method that exists over POST only.
std::wstring PostOnlyHint();

// {"abortCode": id, "pbstrAbort": text}
web::json::value RestErrorJson(int id, const std::wstring& text);

// Sends a reply (a JSON body as SerializeReply writes it); a connection that went away meanwhile drops it.
void SendReply(const RestRequest& request, RestReply response);
void SendReply(const RestRequest& request, web::http::status_code status);
void SendReply(const RestRequest& request, web::http::status_code status,
               const web::json::value& body);

// Answers the request with HTTP 400 and the error JSON of id with its inserts.
void ReplyRestError(const RestRequest& request, int id, const char* insert1 = nullptr,
                    const char* insert2 = nullptr, const char* insert3 = nullptr);

}  // namespace rechnova::rest
