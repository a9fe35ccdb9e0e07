#include "adapter/inbound/listen.h"

#include <charconv>
#include <shared_mutex>

#include "adapter/inbound/inbound.h"

namespace tarvok::adapter::inbound {

namespace {

using lib::runtime::Fail;
using lib::runtime::Result;

enum class MPTCPStatus { kDefault, kOn, kOff };

struct ListenConfig {
  std::shared_mutex mu;
  bool tfo_off = true;
  MPTCPStatus mptcp = MPTCPStatus::kDefault;
};

ListenConfig& Config() {
  static ListenConfig c;
  return c;
}

bool Is6Network(std::string_view n) { return n == "ip6" || n == "tcp6" || n == "udp6"; }

bool KnownNetwork(std::string_view n) {
  return n == "ip" || n == "ip4" || n == "ip6" || n == "tcp" || n == "tcp4" || n == "tcp6" ||
         n == "udp" || n == "udp4" || n == "udp6";
}

}  // namespace

void SetTfo(bool open) {
  std::unique_lock lock(Config().mu);
  Config().tfo_off = !open;
}
bool Tfo() {
  std::shared_lock lock(Config().mu);
  return !Config().tfo_off;
}
void SetMPTCP(bool open) {
  std::unique_lock lock(Config().mu);
  Config().mptcp = open ? MPTCPStatus::kOn : MPTCPStatus::kOff;
}
bool MPTCP() {
  std::shared_lock lock(Config().mu);
  return Config().mptcp == MPTCPStatus::kOn;
}

Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  if (!KnownNetwork(network)) return std::string(address);
  std::string host, port;
  if (!SplitHostPort(address, &host, &port) || host.empty()) return std::string(address);
  if (host == "localhost") {
    return JoinHostPort(Is6Network(network) ? "::1" : "127.0.0.1", port);
  }
  if (!lib::netip::ParseAddr(host)) {
    return Fail(lib::runtime::Errorf("invalid network address: {}", address));
  }
  return std::string(address);
}

Result<common::net::Address> ListenAddress(std::string_view network, std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return Fail(lib::runtime::Errorf("listen {}: address {}: missing port in address", network,
                                     address));
  }
  uint16_t p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || port.empty()) {
    return Fail(lib::runtime::Errorf("listen {}: address {}: invalid port", network, address));
  }
  lib::netip::Addr ip;
  if (host.empty()) {
    bool v4 = network.ends_with('4');
    ip = v4 ? lib::netip::Addr::IPv4Unspecified() : lib::netip::Addr::IPv6Unspecified();
  } else {
    auto parsed = lib::netip::ParseAddr(host);
    if (!parsed) return Fail(lib::runtime::Errorf("invalid network address: {}", address));
    ip = *parsed;
  }
  std::string net(network.substr(0, 3));
  return common::net::Address::IP(net, ip, p);
}

Result<std::shared_ptr<common::net::Listener>> Listen(boost::asio::any_io_executor ex,
                                                      std::string_view network,
                                                      std::string_view address) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  auto addr = ListenAddress(network, *resolved);
  if (!addr) return Fail(addr.error());
  std::shared_lock lock(Config().mu);
  return common::net::ListenTCP(std::move(ex), *addr);
}

Result<std::shared_ptr<common::net::PacketConn>> ListenPacket(boost::asio::any_io_executor ex,
                                                              std::string_view network,
                                                              std::string_view address) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  auto addr = ListenAddress(network, *resolved);
  if (!addr) return Fail(addr.error());
  std::shared_lock lock(Config().mu);
  return common::net::ListenUDP(std::move(ex), *addr);
}

}  // namespace tarvok::adapter::inbound
