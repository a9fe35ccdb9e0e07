// The sniffers: which bytes they understand, on which network and ports.
#pragma once

#include <memory>

#include "common/utils/ranges.h"
#include "constant/sniffer/interface.h"
#include "constant/sniffer/sniffer.h"

namespace tarvok::component::sniffer {

using constant::NetWork;
using Ports = common::utils::IntRanges<uint16_t>;

// What the TLS, HTTP and QUIC sniffers share: their network and ports.
class BaseSniffer : public constant::sniffer::Sniffer {
 public:
  BaseSniffer(Ports ports, NetWork network) : ports_(std::move(ports)), network_(network) {}
  std::string Protocol() const override { return "unknown"; }
  Result<std::string> SniffData(std::span<const std::byte>) const override;
  NetWork SupportNetwork() const override { return network_; }
  // Every port when the list is empty.
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }

 private:
  Ports ports_;
  NetWork network_;
};

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(Ports ports) : BaseSniffer(std::move(ports), NetWork::kTCP) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const std::byte> data) const override;
};

class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(Ports ports) : BaseSniffer(std::move(ports), NetWork::kTCP) {}
  std::string Protocol() const override { return "http1"; }
  Result<std::string> SniffData(std::span<const std::byte> data) const override;
};

// An empty port list means 443 for TLS and QUIC, 80 for HTTP. Any other type
// fails with "unsupported sniffer".
Result<std::shared_ptr<constant::sniffer::Sniffer>> NewSniffer(constant::sniffer::Type type,
                                                                Ports ports);

}  // namespace tarvok::component::sniffer
