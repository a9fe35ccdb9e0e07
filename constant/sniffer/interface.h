// Sniffers: find the real host name in the first bytes of a flow.
// Implemented by the TLS, HTTP and QUIC sniffers; the QUIC sniffer, which
// needs several packets, also implements MultiPacketSniffer (found by
// dynamic_cast).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "constant/network.h"
#include "lib/runtime/error.h"

namespace tarvok::constant {
struct Metadata;
class PacketSender;
}  // namespace tarvok::constant

namespace tarvok::constant::sniffer {

using lib::runtime::Result;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  // The protocol found ("TLS", "HTTP", "QUIC").
  virtual std::string Protocol() const = 0;
  // The host in data; an error when none is found.
  virtual Result<std::string> SniffData(std::span<const std::byte> data) const = 0;
  virtual NetWork SupportNetwork() const = 0;
  // Whether port is configured for this sniffer.
  virtual bool SupportPort(uint16_t port) const = 0;
};

// How a multi-packet sniffer reports the host it found for a flow.
using ReplaceDomain = std::function<void(Metadata& m, std::string host)>;

class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  // A sender that watches the flow's first packets on their way to sender and
  // calls replace once it has found the host.
  virtual std::shared_ptr<PacketSender> WrapperSender(std::shared_ptr<PacketSender> sender,
                                                      ReplaceDomain replace) = 0;
};

}  // namespace tarvok::constant::sniffer
