/*
 * Checks that addresses, zones and endpoints survive the trip to Asio and back, and that the
 * invalid address is refused. The zone tests ask the system for interface names, so they depend on
 * an interface called "lo".
 */
#include "lib/netip/asio.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tarvok::lib::netip {
namespace {

namespace ip = boost::asio::ip;

TEST(NetipAsio, AddressesRoundTrip) {
  for (const char* text : {"1.2.3.4", "0.0.0.0", "::", "::1", "2001:db8::1", "::ffff:1.2.3.4"}) {
    Addr a = MustParseAddr(text);
    ip::address conv = ToAsio(a);
    // Asio's own parser supplies the expected text, so an error made the same way in both
    // conversions cannot cancel itself out.
    EXPECT_EQ(conv.to_string(), ip::make_address(text).to_string()) << text;
    EXPECT_EQ(conv.is_v4(), a.Is4()) << text;
    EXPECT_EQ(FromAsio(conv), a) << text;
  }
  EXPECT_THROW(ToAsio(Addr()), std::logic_error);
}

TEST(NetipAsio, ZonesTravelAsScopeIds) {
  // The loopback interface exists everywhere; its index is what the name maps to.
  Addr named = MustParseAddr("fe80::1%lo");
  ip::address_v6 v6 = ToAsio(named).to_v6();
  // Zero would mean that the name lookup failed and the zone was lost.
  EXPECT_NE(v6.scope_id(), 0u);
  EXPECT_EQ(FromAsio(v6), named);

  // A numeric zone is used as the scope id directly, whether or not such an interface exists.
  EXPECT_EQ(ToAsio(MustParseAddr("fe80::1%7")).to_v6().scope_id(), 7u);
  EXPECT_EQ(ToAsio(MustParseAddr("fe80::1%no-such-if0")).to_v6().scope_id(), 0u);
  // A scope without an interface comes back as its number.
  EXPECT_EQ(FromAsio(ip::make_address_v6(ip::address_v6::bytes_type{0xfe, 0x80}, 999999)).String(),
            "fe80::%999999");
}

// Both protocols are tried because the endpoint helpers are templates over the protocol.
TEST(NetipAsio, Endpoints) {
  AddrPort ap = MustParseAddrPort("[2001:db8::5]:8443");
  ip::tcp::endpoint tcp = ToEndpoint<ip::tcp>(ap);
  EXPECT_EQ(tcp.port(), 8443);
  EXPECT_EQ(tcp.address().to_string(), "2001:db8::5");
  EXPECT_EQ(FromEndpoint(tcp), ap);
  ip::udp::endpoint udp = ToEndpoint<ip::udp>(MustParseAddrPort("127.0.0.1:53"));
  EXPECT_EQ(FromEndpoint(udp).String(), "127.0.0.1:53");
}

}  // namespace
}  // namespace tarvok::lib::netip
