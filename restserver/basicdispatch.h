// The dispatch that the server carries until the full method dispatch is
// plugged in: it creates managers, fetches a manager's request, creates
// addresses, and destroys kept objects; every other method is answered with
// error 403.
#pragma once

#include "restdispatch.h"

namespace rechnova::rest {

class CBasicDispatch : public CRestDispatch {
public:
    int dispatch_get(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                     web::json::value& params, const web::http::http_request& request) override;
    int dispatch_post(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                      web::json::value& params, const web::http::http_request& request) override;
    int dispatch_put(CDispatchHost& host, std::string& interfaceName, std::string& methodName, long handle,
                     web::json::value& params, const web::http::http_request& request) override;
};

// Answers error 403 for an interface method that the dispatch does not offer.
int ReplyUnknownMethod(const web::http::http_request& request, const std::string& interfaceName,
                       const std::string& methodName);

}  // namespace rechnova::rest
