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

// The chain's answer without awaiting anything, for the DNS server to give
// straight from its read loop: true, with the reply bytes in out, only when
// the chain of NewHandler with the same arguments would pass the query to
// the resolver untouched and the resolver would answer it from a cache
// entry that has not expired. Then out holds what the chain would give in
// packed form. False leaves the query to the chain.
using Probe = std::function<bool(const lib::dns::PlainQuery& query, std::vector<uint8_t>& out)>;
Probe NewProbe(std::shared_ptr<Resolver> resolver, std::shared_ptr<ResolverEnhancer> enhancer);

}  // namespace tarvok::dns
