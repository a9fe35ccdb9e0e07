// The "wireguard" outbound: a WireGuard tunnel inside the engine with its own
// host stack on the inner side, carrying TCP streams and UDP flows to their
// destinations. Nothing is resolved, sent or started before the first dial;
// that dial writes the device's configuration and starts the stack. Server
// host names may be resolved again later ("refresh-server-ip-interval").
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/wireguard/bind.h"
#include "adapter/outbound/wireguard/option.h"
#include "adapter/outbound/wireguard/tunnel.h"
#include "component/resolver/resolver.h"
#include "lib/runtime/sync.h"

namespace tarvok::adapter::outbound {

namespace wireguard {
// What tests replace: the resolution of server host names and the clock.
struct Hooks {
  std::function<boost::asio::awaitable<Result<lib::netip::AddrPort>>(Context, std::string host, uint16_t port)> resolve;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Sees every text before the device; an error stands for the device's.
  std::function<Status(std::string_view text)> apply;
};

// Builds the resolver of "remote-dns-resolve" from the "dns" texts, which
// are written in the configuration's name-server syntax; every query it
// sends goes through `via`. That syntax belongs to the configuration layer,
// which installs the factory before any proxy is parsed; its error is the
// parser's.
using ResolverFactory = std::function<Result<std::shared_ptr<component::resolver::Resolver>>(
    const std::vector<std::string>& servers, std::shared_ptr<constant::ProxyAdapter> via, bool ipv6)>;
void SetResolverFactory(ResolverFactory factory);
}  // namespace wireguard

class WireGuard final : public Base, public std::enable_shared_from_this<WireGuard> {
 public:
  // A configured endpoint: an IP address or a host name, and a port.
  struct EndpointAddr {
    std::string host;                 // empty when ip is set
    std::optional<lib::netip::Addr> ip;
    uint16_t port = 0;
    std::string Key() const;
  };

  WireGuard(BaseOption base, WireGuardOption option, std::vector<lib::netip::Prefix> prefixes,
            std::optional<EndpointAddr> connect, wireguard::Reserved reserved,
            std::shared_ptr<wireguard::ClientBind> bind, std::shared_ptr<wireguard::Tunnel> tunnel,
            wireguard::Hooks hooks);
  ~WireGuard() override;

  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Status> ResolveUDP(Context ctx, std::shared_ptr<constant::Metadata> m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Status Close() override;

  // The device's configuration text: everything, or only the endpoints
  // that changed. What it would change in the endpoint map and the bind is
  // kept aside and takes effect once the text is applied (CommitPending).
  boost::asio::awaitable<Result<std::string>> GenIpcConf(Context ctx, bool update_only);
  // Resolves the endpoints again when due and applies what changed.
  boost::asio::awaitable<void> UpdateServerAddr(Context ctx);

  const std::vector<lib::netip::Prefix>& LocalPrefixes() const { return local_prefixes_; }
  const WireGuardOption& ConvertedOption() const { return option_; }
  wireguard::ClientBind& Bind() { return *bind_; }
  std::optional<std::chrono::steady_clock::time_point> ServerAddrTime() const;
  // The adapter's own resolver ("remote-dns-resolve" with "dns"), or none.
  const std::shared_ptr<component::resolver::Resolver>& OwnResolver() const { return resolver_; }
  void SetOwnResolver(std::shared_ptr<component::resolver::Resolver> r) { resolver_ = std::move(r); }

 private:
  struct Pending {
    std::map<std::string, lib::netip::AddrPort> addrs;
    std::optional<lib::netip::AddrPort> connect;
    std::vector<std::pair<lib::netip::AddrPort, wireguard::Reserved>> reserved;
  };
  boost::asio::awaitable<Status> Init(Context ctx);
  boost::asio::awaitable<Result<lib::netip::AddrPort>> Resolve(Context ctx, EndpointAddr endpoint);
  void CommitPending();
  Status ApplyText(std::string_view text);
  std::chrono::steady_clock::time_point Now() const;

  WireGuardOption option_;
  std::vector<lib::netip::Prefix> local_prefixes_;
  std::optional<EndpointAddr> connect_addr_;
  wireguard::Reserved reserved_;
  std::shared_ptr<wireguard::ClientBind> bind_;
  std::shared_ptr<wireguard::Tunnel> tunnel_;
  wireguard::Hooks hooks_;
  std::shared_ptr<component::resolver::Resolver> resolver_;

  std::atomic<bool> init_ok_{false};
  lib::runtime::AsyncMutex init_mutex_;
  std::mutex state_mu_;  // init_err_, the endpoint map, pending, the time
  Error init_err_;
  std::map<std::string, lib::netip::AddrPort> server_addr_map_;
  std::optional<std::chrono::steady_clock::time_point> server_addr_time_;
  std::optional<Pending> pending_;
  std::atomic<bool> refreshing_{false};
};

// Builds the adapter, its bind, device and stack; sends nothing.
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option);
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option, wireguard::Hooks hooks);

}  // namespace tarvok::adapter::outbound
