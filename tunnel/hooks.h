// What the dispatcher asks of subsystems that sit beside it: the sniffer,
// the hosts table, the fake-IP and mapping enhancer and the process finder.
// Each is installed by its own subsystem; with nothing installed the
// dispatcher behaves as if the feature were switched off.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/bufio.h"
#include "constant/dispatch.h"
#include "constant/metadata.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::tunnel {

// The sniffer dispatcher as the dispatcher uses it.
class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // Peeks at conn's first bytes; true when it replaced m's host name.
  virtual boost::asio::awaitable<bool> TCPSniff(std::shared_ptr<common::net::BufferedConn> conn,
                                                std::shared_ptr<constant::Metadata> m) = 0;
  // A sender that sniffs the flow's first packets on their way to sender.
  virtual std::shared_ptr<constant::PacketSender> UDPSniff(
      std::shared_ptr<constant::PacketAdapter> packet,
      std::shared_ptr<constant::PacketSender> sender) = 0;
};

// One hosts-table answer.
struct HostValue {
  bool IsDomain = false;
  std::string Domain;
  std::vector<lib::netip::Addr> IPs;
  // One of IPs at random; "value type is error" for an alias.
  lib::runtime::Result<lib::netip::Addr> RandIP() const;
};

class Hosts {
 public:
  virtual ~Hosts() = default;
  // domain_alias false: an entry that ends on addresses (found) or an
  // unresolved alias (returned, not found); true: found only for an alias.
  virtual std::pair<std::optional<HostValue>, bool> Search(std::string_view host,
                                                           bool domain_alias) const = 0;
};

class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual bool IsFakeIP(const lib::netip::Addr& ip) const = 0;
  virtual std::optional<std::string> FindHostByIP(const lib::netip::Addr& ip) const = 0;
};

struct FoundProcess {
  uint32_t uid = 0;
  std::string path;
};
// Blocking: the dispatcher calls it off the network workers.
using ProcessFinder = std::function<lib::runtime::Result<FoundProcess>(
    std::string_view network, const lib::netip::Addr& src, uint16_t port)>;

void SetHosts(std::shared_ptr<const Hosts> hosts);
void SetEnhancer(std::shared_ptr<const Enhancer> enhancer);
void SetProcessFinder(ProcessFinder finder);

}  // namespace tarvok::tunnel
