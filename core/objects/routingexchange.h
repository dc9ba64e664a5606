// The routing directory's HTTP exchange over libcurl. It lies apart from the
// rest of the client so that the shared core loads libcurl only with a query
// (the routing module, core/modules).
#pragma once

#include <string>

namespace rechnova::core {

// GETs `url`, trusting only the authorities of `caFile` when one is given,
// peer and host always verified. Returns the answer's HTTP status, with
// `answer` the body of a 200 answer (empty for any other), or
// RoutingExchange::kStatusNoConnection with `answer` the reason when no
// answer came.
long HttpGet(const std::string& url, const std::string& caFile, std::string& answer);

}  // namespace rechnova::core
