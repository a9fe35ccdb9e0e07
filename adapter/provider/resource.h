// Providers over the engine's own resource fetcher, file and HTTP vehicles
// and cache file: what the configuration uses to build "proxy-providers".
#pragma once

#include "adapter/provider/provider_parser.h"

namespace tarvok::adapter::provider {

// File and HTTP vehicles, the resource fetcher, the cache file as the store
// of subscription texts, and the subscription hook on HTTP vehicles.
// parse_proxy builds each proxy entry; empty: the engine's proxy parser.
ProviderParseDeps DefaultProviderParseDeps(ProxyParseFunc parse_proxy = {});

// ParseProxyProvider over DefaultProviderParseDeps(): what the configuration
// builds "proxy-providers" entries with.
Result<std::shared_ptr<ProxyProviderHandle>> ParseProxyProvider(std::string name,
                                                                const boost::json::object& mapping);

}  // namespace tarvok::adapter::provider
