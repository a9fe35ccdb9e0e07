// One "proxy-providers" entry to a provider.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "adapter/provider/parser.h"
#include "adapter/provider/provider.h"
#include "adapter/provider/proxy_set.h"

namespace tarvok::adapter::provider {

// The cause of "unsupport vehicle type: <type>".
const Error& ErrVehicleType();

// How long one download of an "http" provider may take.
inline constexpr std::chrono::seconds kHTTPVehicleTimeout{20};

using FileVehicleFactory =
    std::function<std::shared_ptr<constant::provider::Vehicle>(std::string path)>;
// (url, path, proxy, extra headers, time limit, size limit)
using HTTPVehicleFactory = std::function<std::shared_ptr<constant::provider::Vehicle>(
    std::string url, std::string path, std::string proxy,
    std::map<std::string, std::vector<std::string>> header, std::chrono::seconds timeout,
    int64_t size_limit)>;

// What the providers are built with.
struct ProviderParseDeps {
  ProxyParseFunc parse_proxy;
  FileVehicleFactory new_file_vehicle;
  HTTPVehicleFactory new_http_vehicle;
  ProxySetDeps proxy_set;
};

// Decodes the entry ("type" is required: "file", "http" or "inline") and
// makes the provider. File paths are resolved against the home directory
// and must stay inside it or a SAFE_PATHS directory (the not-safe-path
// error otherwise); an "http" provider without "path" keeps its copy in
// "proxies/<md5 of the url>" there. Errors of the decoder, the status
// ranges, the filters and the payload are returned unchanged.
Result<std::shared_ptr<ProxyProviderHandle>> ParseProxyProvider(std::string name,
                                                                const boost::json::object& mapping,
                                                                const ProviderParseDeps& deps);

}  // namespace tarvok::adapter::provider
