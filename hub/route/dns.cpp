// The DNS query route, the DNS-over-HTTPS endpoint and the cache routes.
#include "hub/route/routes.h"

namespace tarvok::hub::route {

void AddDNSRoutes(Router& api) { (void)api; }

boost::asio::awaitable<void> dohHandler(ExchangePtr ex) {
  auto replying = ReplyText(ex, 500, "DNS section is disabled");
  co_await std::move(replying);
}

}  // namespace tarvok::hub::route
