// The routing-directory query's settings.
//
// A client that does not know the route of an invoice passes
// "queryrhs(<provider GLN>,<recipient GLN>)" as the recipient of SetTransport;
// the request then asks the online routing directory for the sender, the
// intermediates and the recipient (CGeneralInvoiceRequest::QueryRoutingDirectory
// and its helpers, implemented in routing.cpp).
//
// The directory is reached through RoutingClient (objects/routingclient.h);
// its address and the certificate authorities to trust come from
// Rechnova450.ini, section [PARAMS]:
//
//   routingHost    host name or address (default RECHNOVA_ROUTING_DIRECTORY_HOST)
//   routingPort    TCP port, 1..65535 (default 443; any other value counts 443)
//   routingCAFile  PEM file of the authorities to trust (default: empty, the
//                  system's trust store)
//
// Every value is read at each query; nothing is cached.
#pragma once

#include "objects/routingclient.h"

#include <string>

namespace rechnova::core {

struct RoutingSettings {
    static constexpr int kDefaultPort = 443;

    // routingHost; the default when missing or empty.
    static std::string Host();
    // routingPort; 443 when missing or outside 1..65535.
    static int Port();
    // routingCAFile; empty when missing.
    static std::string CAFile();
};

}  // namespace rechnova::core
