// The shared core's side of the routing module: the HTTP exchange, handed to
// the module's table. Compiled into libRechnova450.so only; static builds link
// objects/routingexchange.cpp itself.
#include "modules/modules.h"

#include "objects/routingclient.h"

namespace rechnova::core {

long HttpGet(const std::string& url, const std::string& caFile, std::string& answer) {
    std::string why;
    const modules::RoutingModule* module = modules::Routing(&why);
    if (!module) {
        answer = why;
        return RoutingExchange::kStatusNoConnection;
    }
    return module->httpGet(url, caFile, answer);
}

}  // namespace rechnova::core
