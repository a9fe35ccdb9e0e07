// Our mixed port in this process, dispatching every connection to DIRECT:
// the proxy the inbound benchmark measures when it is not pointed at
// another process.
#pragma once

#include <string>

namespace tarvok::bench {

// Listens on listen ("127.0.0.1:0" for a free port) and returns the bound
// address; exits the process when the listener cannot start.
std::string StartMixedToDirect(const std::string& listen);

}  // namespace tarvok::bench
