// The reserved destinations that a client sends instead of a real target
// when a stream carries something else: a multiplexed session, the rate
// exchange of fixed-rate sending, VMess-multiplexed sub-streams, UDP over TCP
// (two versions) and per-datagram addresses. The values are fixed by the
// clients and servers already deployed, so they are never to be changed; the
// outbound side sends them and the inbound side compares against them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvok::lib::mux {

// Every underlying connection of a multiplexing client is dialled to this.
inline constexpr std::string_view kMuxDestination = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kMuxDestinationPort = 444;

// The destination of the one stream per session that exchanges the rates of
// fixed-rate sending; it never reaches a handler.
inline constexpr std::string_view kBrutalExchangeDomain = "_BrutalBwExchange";

inline constexpr std::string_view kVmessMuxDestination = "v1.mux.cool";
inline constexpr std::string_view kUotV1Destination = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUotV2Destination = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::string_view kPacketAddrDestination = "sp.packet-addr.v2fly.arpa";

}  // namespace tarvok::lib::mux
