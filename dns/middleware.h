// The request path of every DNS answer the engine gives: hosts, fake-IP and
// mapping middlewares in front of the resolver.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "context/dns.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"

namespace tarvok::dns {

using DNSCtx = std::shared_ptr<context::DNSContext>;
// The handlers read the request's first question without checking that there
// is one: every entry point refuses requests without one first.
using Handler = std::function<Awaitable<Result<Message>>(DNSCtx ctx, Message request)>;
using Middleware = std::function<Handler(Handler next)>;

// Wraps from the end: the first middleware runs first.
Handler Compose(std::vector<Middleware> middlewares, Handler last);

// The TTL of the answers the hosts table gives.
inline constexpr uint32_t kHostsTTL = 10;

Middleware WithHosts(std::shared_ptr<Mapping> mapping, CacheClock clock);
Middleware WithFakeIP(std::shared_ptr<const component::fakeip::Skipper> skipper,
                      std::shared_ptr<component::fakeip::Pool> pool,
                      std::shared_ptr<component::fakeip::Pool> pool6);
Middleware WithMapping(std::shared_ptr<Mapping> mapping, CacheClock clock);
Handler WithResolver(std::shared_ptr<Resolver> resolver);

// hosts (with use_hosts), fake-IP (fake-ip mode), mapping (any mode but
// normal), then the resolver.
Handler NewHandler(std::shared_ptr<Resolver> resolver, std::shared_ptr<ResolverEnhancer> enhancer);

}  // namespace tarvok::dns
