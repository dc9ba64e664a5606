// The routing-directory query's settings and fixed values.
//
// A client that does not know the route of an invoice passes
// "queryrhs(<provider GLN>,<recipient GLN>)" as the recipient of SetTransport;
// the request then asks the online routing directory for the sender, the
// intermediates and the recipient (CGeneralInvoiceRequest::QueryRoutingDirectory
// and its helpers, implemented in routing.cpp).
//
// The directory is reached over HTTPS with libcurl, the server's certificate
// and host name always verified. Its address and the certificate authorities
// to trust come from Rechnova450.ini, section [PARAMS]:
//
//   routingHost    host name or address (default RECHNOVA_ROUTING_DIRECTORY_HOST)
//   routingPort    TCP port, 1..65535 (default 443; any other value counts 443)
//   routingCAFile  PEM file of the authorities to trust (default: empty, the
//                  system's trust store)
//
// Every value is read at each query; nothing is cached.
#pragma once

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

// Fixed values of the exchange.
struct RoutingExchange {
    // The agent name the directory sees.
    static constexpr const char* kUserAgent = "kavrinLumerouteHandler";
    // The directory's query path.
    static constexpr const char* kQueryPath = "/v100/queryRHS.cgi";
    // Longest wait for the connection (TLS handshake included), and for the
    // whole exchange, in milliseconds. Expiry counts as "no connection".
    static constexpr long kConnectTimeoutMs = 10000;
    static constexpr long kTotalTimeoutMs = 30000;
    // Exchange status for a failure on this side: no connection, a failed
    // certificate check, an expired time-out, a broken transfer.
    static constexpr long kStatusNoConnection = 500;
    // Exchange status for a URL that cannot be taken apart.
    static constexpr long kStatusBadUrl = 400;
};

// Every byte but the unreserved characters (letters, digits, "-", ".", "_",
// "~") as "%XX" with capital hexadecimal digits.
std::string PercentEncode(const std::string& value);

}  // namespace rechnova::core
