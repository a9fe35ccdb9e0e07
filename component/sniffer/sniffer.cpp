/*
 * Makes a sniffer for a requested type and port list, where the TLS and HTTP ones pass the bytes
 * they are given straight to their parser function.
 */
#include "component/sniffer/sniffer.h"

#include "component/sniffer/parse.h"
#include "component/sniffer/quic.h"

namespace tarvok::component::sniffer {

Result<std::string> BaseSniffer::SniffData(std::span<const std::byte>) const {
  return lib::runtime::Fail("TODO");
}

Result<std::string> TLSSniffer::SniffData(std::span<const std::byte> data) const {
  return SniffTLS(data);
}

Result<std::string> HTTPSniffer::SniffData(std::span<const std::byte> data) const {
  return SniffHTTP(data);
}

Result<std::shared_ptr<constant::sniffer::Sniffer>> NewSniffer(constant::sniffer::Type type,
                                                                Ports ports) {
  using constant::sniffer::Type;
  auto single = [](uint16_t port) {
    return Ports(std::vector<common::utils::Range<uint16_t>>{common::utils::NewRange(port, port)});
  };
  // An empty list has to be replaced before construction, because BaseSniffer takes it to mean
  // every port. A kTLS sniffer made without ports gets the range 443 to 443 instead.
  switch (type) {
    case Type::kTLS:
      return std::make_shared<TLSSniffer>(ports.Empty() ? single(443) : std::move(ports));
    case Type::kHTTP:
      return std::make_shared<HTTPSniffer>(ports.Empty() ? single(80) : std::move(ports));
    case Type::kQUIC:
      return std::make_shared<QuicSniffer>(ports.Empty() ? single(443) : std::move(ports));
  }
  // Reached by a type value that matches none of the cases.
  return lib::runtime::Fail("unsupported sniffer");
}

}  // namespace tarvok::component::sniffer
