// Our mixed port in this process, dispatching every connection to DIRECT:
// the proxy the inbound benchmark measures when it is not pointed at
// another process.
#pragma once

#include <string>

namespace tarvok::bench {

// Listens on listen ("127.0.0.1:0" for a free port) and returns the bound
// address; exits the process when the listener cannot start. With sniff_tls
// every connection's first bytes go through the TLS sniffer first, as with
// "sniffer: {enable: true, sniff: {TLS: {ports: [1-65535]}}}".
std::string StartMixedToDirect(const std::string& listen, bool sniff_tls = false);

}  // namespace tarvok::bench
