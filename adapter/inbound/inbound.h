// Inbound connection records: the builders that turn what a front end
// accepted into a Metadata record for the dispatcher, the additions through
// which a listener adds its own fields, and the process-wide address lists
// the fixed-port front ends consult on accept.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/net/address.h"
#include "common/net/conn.h"
#include "constant/dispatch.h"
#include "constant/metadata.h"
#include "lib/netip/netip.h"

namespace tarvok::adapter::inbound {

// Changes a record in place; a listener keeps an ordered list of them.
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

// Runs each addition once, in list order.
void ApplyAdditions(constant::Metadata& m, const Additions& additions);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
// Empty text means no sub-rule set.
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
// Destination from an address; a failure leaves the record unchanged.
Addition WithDstAddr(common::net::Address addr);
// Source (or inbound) IP and port from an address read as a destination is;
// an address with a host name clears the IP and keeps the port; an absent
// address clears the IP and sets port 0.
Addition WithSrcAddr(common::net::Address addr);
Addition WithInAddr(common::net::Address addr);
// Does nothing; holds a slot that a connection fills later.
Addition Placeholder();

// A TCP connection whose target is a SOCKS address (type byte, address, big
// endian port).
std::pair<std::shared_ptr<common::net::Conn>, std::shared_ptr<constant::Metadata>> NewSocket(
    std::span<const uint8_t> target, std::shared_ptr<common::net::Conn> conn, constant::Type type,
    const Additions& additions);

// A UDP datagram whose target is a SOCKS address.
std::pair<std::shared_ptr<constant::UDPPacket>, std::shared_ptr<constant::Metadata>> NewPacket(
    std::span<const uint8_t> target, std::shared_ptr<constant::UDPPacket> packet,
    constant::Type type, const Additions& additions);

// An upstream connection the HTTP front end opens for the client on source.
std::pair<std::shared_ptr<common::net::Conn>, std::shared_ptr<constant::Metadata>> NewHTTP(
    std::span<const uint8_t> target, const common::net::Conn& source,
    std::shared_ptr<common::net::Conn> conn, const Additions& additions);

// A CONNECT request of the HTTP front end, authority = "host:port" of its
// request target.
std::pair<std::shared_ptr<common::net::Conn>, std::shared_ptr<constant::Metadata>> NewHTTPS(
    std::string_view authority, std::shared_ptr<common::net::Conn> conn,
    const Additions& additions);

// True when the address may connect: its IP lies in the LAN allowed list
// and not in the disallowed list. Host names, unparsable addresses and an
// empty allowed list give false.
bool IsRemoteAddrDisAllowed(const common::net::Address& addr);
// True when authentication is waived for the address.
bool SkipAuthRemoteAddr(const common::net::Address& addr);

// Each replaces its list whole; readers see the old or the new list.
void SetSkipAuthPrefixes(std::vector<lib::netip::Prefix> prefixes);
void SetAllowedIPs(std::vector<lib::netip::Prefix> prefixes);
void SetDisAllowedIPs(std::vector<lib::netip::Prefix> prefixes);
std::vector<lib::netip::Prefix> SkipAuthPrefixes();
std::vector<lib::netip::Prefix> AllowedIPs();
std::vector<lib::netip::Prefix> DisAllowedIPs();

// host and port of a "host:port" text whose brackets around an IPv6 host are
// removed; false when the text has no port part.
bool SplitHostPort(std::string_view text, std::string* host, std::string* port);
// host:port, the host in brackets when it holds a ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tarvok::adapter::inbound
