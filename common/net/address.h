// The address of one end of a connection. Besides IP socket addresses it holds
// what the engine's connections report that is not an IP address: a domain
// name with a port (SOCKS-style destinations), a Unix socket path, or a custom
// network with free text (in-memory pipes, tunnelled packet connections).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/netip/netip.h"

namespace tarvok::common::net {

class Address {
 public:
  enum class Kind : uint8_t { kNone, kIP, kDomain, kUnix, kCustom };

  // No address: Network() and String() are empty, Valid() is false.
  Address() = default;

  // An IP socket address; network is "tcp", "udp", ...
  static Address IP(std::string network, lib::netip::AddrPort ap);
  static Address IP(std::string network, lib::netip::Addr ip, uint16_t port);
  // The same from literal text ("127.0.0.1", "::1", "fe80::1%eth0"); text
  // that is not an IP literal gives the empty address.
  static Address IP(std::string network, std::string_view ip_text, uint16_t port);
  // A domain name with a port.
  static Address Domain(std::string network, std::string host, uint16_t port);
  // A Unix-domain socket path; the network is "unix".
  static Address Unix(std::string path);
  // An address with an explicit network and text and, optionally, the raw
  // address it stands for (RawAddr).
  static Address Custom(std::string network, std::string text);
  static Address Custom(std::string network, std::string text, Address raw);

  Kind kind() const { return kind_; }
  bool Valid() const { return kind_ != Kind::kNone; }
  bool IsIP() const { return kind_ == Kind::kIP; }
  bool IsDomain() const { return kind_ == Kind::kDomain; }
  bool IsUnix() const { return kind_ == Kind::kUnix; }

  const std::string& Network() const { return network_; }
  // The host part: IP text, domain name, Unix path or custom text.
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  // The IP address and port of an IP address; invalid for the other kinds.
  const lib::netip::AddrPort& AddrPort() const { return ip_; }
  // "1.2.3.4:80", "[::1]:80", "example.com:443", the path, or the custom text.
  std::string String() const;
  // The raw address a custom address describes; an empty address otherwise.
  Address RawAddr() const;

  friend bool operator==(const Address& a, const Address& b);

 private:
  Kind kind_ = Kind::kNone;
  uint16_t port_ = 0;
  std::string network_;
  std::string host_;
  lib::netip::AddrPort ip_;
  std::shared_ptr<const Address> raw_;
};

}  // namespace tarvok::common::net
