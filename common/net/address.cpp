/*
 * Builds, prints and compares connection endpoints of several kinds. The IP factories all funnel
 * into the AddrPort overload, which checks validity; bad input yields the default empty value
 * rather than an error. host_ holds the text of whichever kind was built, so String() and equality
 * rely mostly on it.
 */
#include "common/net/address.h"

namespace tarvok::common::net {

Address Address::IP(std::string network, lib::netip::AddrPort ap) {
  Address a;
  if (!ap.IsValid()) return a;
  a.kind_ = Kind::kIP;
  a.network_ = std::move(network);
  // The host text and port are read out before ap is moved into ip_.
  a.host_ = ap.Addr().String();
  a.port_ = ap.Port();
  a.ip_ = std::move(ap);
  return a;
}

Address Address::IP(std::string network, lib::netip::Addr ip, uint16_t port) {
  return IP(std::move(network), lib::netip::AddrPort(std::move(ip), port));
}

Address Address::IP(std::string network, std::string_view ip_text, uint16_t port) {
  auto ip = lib::netip::ParseAddr(ip_text);
  if (!ip) return Address();
  return IP(std::move(network), lib::netip::AddrPort(std::move(*ip), port));
}

Address Address::Domain(std::string network, std::string host, uint16_t port) {
  Address a;
  a.kind_ = Kind::kDomain;
  a.network_ = std::move(network);
  a.host_ = std::move(host);
  a.port_ = port;
  return a;
}

Address Address::Unix(std::string path) {
  Address a;
  a.kind_ = Kind::kUnix;
  a.network_ = "unix";
  a.host_ = std::move(path);
  return a;
}

Address Address::Custom(std::string network, std::string text) {
  return Custom(std::move(network), std::move(text), Address());
}

Address Address::Custom(std::string network, std::string text, Address raw) {
  Address a;
  a.kind_ = Kind::kCustom;
  a.network_ = std::move(network);
  a.host_ = std::move(text);
  // An empty raw leaves raw_ null, which RawAddr() and equality treat as no raw address.
  if (raw.Valid()) a.raw_ = std::make_shared<const Address>(std::move(raw));
  return a;
}

std::string Address::String() const {
  switch (kind_) {
    case Kind::kNone:
      return {};
    case Kind::kIP:
      return ip_.String();
    case Kind::kDomain:
      // A colon in the host would blur into the port separator, so "::1" with port 80 becomes
      // "[::1]:80".
      if (host_.find(':') != std::string::npos) {
        return "[" + host_ + "]:" + std::to_string(port_);
      }
      return host_ + ":" + std::to_string(port_);
    case Kind::kUnix:
    case Kind::kCustom:
      return host_;
  }
  return {};
}

Address Address::RawAddr() const { return raw_ ? *raw_ : Address(); }

bool operator==(const Address& a, const Address& b) {
  if (a.kind_ != b.kind_ || a.port_ != b.port_ || a.network_ != b.network_ ||
      a.host_ != b.host_) {
    return false;
  }
  // Two absent raw addresses match and one absent does not; two present ones are compared by
  // value, recursively.
  if (!a.raw_ || !b.raw_) return !a.raw_ && !b.raw_;
  return *a.raw_ == *b.raw_;
}

}  // namespace tarvok::common::net
