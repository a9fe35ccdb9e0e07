// Providers of proxies and rules, the sources behind them (Vehicle), and the
// dispatcher's provider tables as providers see them (Tunnel).
//
// Implemented by the file/HTTP proxy-set provider, the inline and compatible
// providers, the rule-set providers, and the file and HTTP vehicles. Every
// operation may be called from many tasks at once.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/utils/callback.h"
#include "common/utils/hash.h"
#include "constant/routing.h"
#include "constant/outbound.h"
#include "constant/provider/provider.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::constant::provider {

using lib::runtime::Context;
using lib::runtime::Result;
using lib::runtime::Status;

// What proxy and rule providers share.
class Provider {
 public:
  virtual ~Provider() = default;

  // The first load (from file, HTTP or inline data).
  virtual boost::asio::awaitable<Status> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Reloads now.
  virtual boost::asio::awaitable<Status> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  // Tests every proxy now.
  virtual boost::asio::awaitable<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<std::shared_ptr<Proxy>> Proxies() const = 0;
  // A group asks to have url tested for the proxies whose names pass filter,
  // every interval_seconds.
  virtual void RegisterHealthCheckTask(std::string url, StatusRanges expected, std::string filter,
                                       uint32_t interval_seconds) = 0;
  // Marks the provider as used.
  virtual void Touch() = 0;
  // Changes whenever the proxy list changes.
  virtual uint32_t Version() const = 0;
};

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  // See RuleMatchHelper for how m is completed.
  virtual bool Match(Metadata& m, const RuleMatchHelper& helper) const = 0;
  // The provider's internal matcher, for code that knows its type.
  virtual std::any Strategy() const = 0;
};

// What Vehicle::Read gives.
struct VehicleContent {
  std::string bytes;
  common::utils::HashType hash;
  // No bytes at all (a "not modified" answer), as opposed to empty content;
  // hash is then the caller's known hash.
  bool absent = false;
};

// The source behind a provider.
class Vehicle {
 public:
  virtual ~Vehicle() = default;

  // The local file that holds (or caches) the payload.
  virtual std::string Path() const = 0;
  // The proxy used for downloading.
  virtual std::string Proxy() const = 0;
  // Reads the payload; known is the hash of the content the caller already
  // has.
  virtual boost::asio::awaitable<Result<VehicleContent>> Read(Context ctx,
                                                              common::utils::HashType known) = 0;
  virtual VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Stores new content at Path.
  virtual boost::asio::awaitable<Status> Write(std::string bytes) = 0;
};

using ProxyProviderMap = std::map<std::string, std::shared_ptr<ProxyProvider>, std::less<>>;
using RuleProviderMap = std::map<std::string, std::shared_ptr<RuleProvider>, std::less<>>;
using RuleUpdateCallbacks = common::utils::Callback<std::shared_ptr<RuleProvider>>;

// The dispatcher as the outbound side (providers, groups, rule sets) sees
// it: declared here because the dispatcher sits beside them, not below. The
// maps are snapshots: the dispatcher replaces them whole, never in place.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::shared_ptr<const ProxyProviderMap> Providers() const = 0;
  virtual std::shared_ptr<const RuleProviderMap> RuleProviders() const = 0;
  // Rule-set providers emit themselves here after each update.
  virtual RuleUpdateCallbacks& RuleUpdateCallback() = 0;
  // The outbound of that name in the dispatcher's current proxy table; null
  // when there is none.
  virtual std::shared_ptr<Proxy> FindProxy(std::string_view name) const = 0;
  // Closes every open connection whose chain names `name`.
  virtual void CloseConnectionsThrough(std::string_view name) = 0;
};

// The dispatcher as providers' Tunnel. Set by the configuration step that
// parses rule providers before any is created; read by rule-set providers,
// RULE-SET rules, proxy providers and groups. Atomic; null until set.
std::shared_ptr<Tunnel> ProviderTunnel();
void SetProviderTunnel(std::shared_ptr<Tunnel> tunnel);

}  // namespace tarvok::constant::provider
