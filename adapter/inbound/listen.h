// Opening inbound sockets: one process-wide listen configuration (TCP Fast
// Open, Multipath TCP), and the rule that a listen host is an IP literal or
// "localhost" (which becomes the loopback address of the right family).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/net/conn.h"
#include "common/net/tcp.h"

namespace tarvok::adapter::inbound {

void SetTfo(bool open);
bool Tfo();
void SetMPTCP(bool open);
bool MPTCP();

// The address listened on after the host check: "localhost" turned into
// ::1 (networks ip6, tcp6, udp6) or 127.0.0.1; fails with "invalid network
// address: <address>" for any other host name.
lib::runtime::Result<std::string> PreResolve(std::string_view network, std::string_view address);

// A TCP listener on address (":7890" and "0.0.0.0:7890" listen on all
// addresses). Accepted connections run on the executor that accepts them.
lib::runtime::Result<std::shared_ptr<common::net::Listener>> Listen(
    boost::asio::any_io_executor ex, std::string_view network, std::string_view address);
lib::runtime::Result<std::shared_ptr<common::net::PacketConn>> ListenPacket(
    boost::asio::any_io_executor ex, std::string_view network, std::string_view address);

// The listen address as an IP address object; empty host = all addresses
// of the network's family.
lib::runtime::Result<common::net::Address> ListenAddress(std::string_view network,
                                                         std::string_view address);

// A "listen" setting split at its commas into one address each; the empty
// text is one empty address (all addresses).
std::vector<std::string> SplitListen(std::string_view listen);

}  // namespace tarvok::adapter::inbound
