// Conversions between the netip value types and Asio's address and endpoint
// types. Kept apart from netip.h so that code handling addresses as values
// does not pull in Asio.
//
// An IPv6 zone travels as Asio's numeric scope id: an interface name is
// looked up on the way in (an unknown name gives scope 0), and a scope id is
// named after its interface on the way out (its number when there is none).
// IPv4-mapped IPv6 addresses are kept as they are in both directions; call
// Unmap() where the IPv4 form is wanted.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

#include "lib/netip/netip.h"

namespace tarvok::lib::netip {

// The invalid Addr has no Asio form: converting it is a bug and throws
// std::logic_error (Asio's default address would silently mean 0.0.0.0).
boost::asio::ip::address ToAsio(const Addr& addr);
Addr FromAsio(const boost::asio::ip::address& addr);

template <typename Protocol>
boost::asio::ip::basic_endpoint<Protocol> ToEndpoint(const AddrPort& ap) {
  return boost::asio::ip::basic_endpoint<Protocol>(ToAsio(ap.Addr()), ap.Port());
}

template <typename Protocol>
AddrPort FromEndpoint(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
  return AddrPort(FromAsio(ep.address()), ep.port());
}

}  // namespace tarvok::lib::netip
