// What the dispatcher asks of subsystems that sit beside it: the sniffer and
// the process finder. The hosts table and the fake-IP and mapping enhancer
// are the DNS subsystem's process-wide values (component/resolver).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/bufio.h"
#include "component/process/process.h"
#include "constant/dispatch.h"
#include "constant/metadata.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::tunnel {

enum class SniffResult {
  kUnchanged,  // nothing was found or applied
  kReplaced,   // a sniffed host name was applied to the record
  // The client sent nothing in time and the sniffer closed the connection:
  // the dispatcher must end it without dialling.
  kClosed,
};

// The sniffer dispatcher as the dispatcher uses it.
class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // Peeks at conn's first bytes and applies a host name found there to m.
  virtual boost::asio::awaitable<SniffResult> TCPSniff(
      std::shared_ptr<common::net::BufferedConn> conn, std::shared_ptr<constant::Metadata> m) = 0;
  // A sender that sniffs the flow's first packets on their way to sender.
  virtual std::shared_ptr<constant::PacketSender> UDPSniff(
      std::shared_ptr<constant::PacketAdapter> packet,
      std::shared_ptr<constant::PacketSender> sender) = 0;
};

// Finds the program behind a local source address; the kernel's socket
// tables (component/process) unless a test installs another. Blocking: the
// dispatcher calls it off the network workers.
using ProcessFinder = std::function<lib::runtime::Result<component::process::FoundProcess>(
    std::string_view network, const lib::netip::Addr& src, uint16_t port)>;

// nullptr restores the kernel's tables.
void SetProcessFinder(ProcessFinder finder);

}  // namespace tarvok::tunnel
