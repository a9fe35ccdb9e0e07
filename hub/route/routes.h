// The route tree of the controller and the route groups that fill it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "component/tls/http.h"
#include "hub/route/router.h"
#include "hub/route/server.h"

namespace tarvok::hub::route {

// Each group adds its routes to the API router (behind the secret).
void AddStreamRoutes(Router& api);
void AddConfigRoutes(Router& api);
void AddProxyRoutes(Router& api);
void AddDNSRoutes(Router& api);

// Records the program's path, arguments and start directory, for the
// restart and upgrade routes. Called once from main.
void RecordProgram(int argc, char** argv);

// The DNS-over-HTTPS endpoint (mounted outside the API group).
boost::asio::awaitable<Reply> dohHandler(ExchangePtr ex);
// Serves a file of the UI folder for a path below /ui (its bytes written
// by itself: the reply is Reply::Done() then).
boost::asio::awaitable<Reply> ServeUIFile(ExchangePtr ex, std::string ui_folder);

namespace detail {
// Unpadded base64url (RFC 4648 section 5), as DoH GET carries its query;
// "illegal base64 data at input byte N" otherwise.
lib::runtime::Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view text);
// The root handler: CORS, the developer pages, the DoH mount, the UI folder
// and the API group with its authentication.
component::tls::Handler router(bool is_debug, std::string secret, std::string doh_path,
                               Cors cors);
}  // namespace detail

}  // namespace tarvok::hub::route
