// Raw DNS messages answered through the installed DNS service: single packets
// (TUN hijack, the DNS outbound) and streams with the two-byte length prefix.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::component::resolver {

// Replies that RelayDnsPacket cuts to this many bytes.
inline constexpr size_t kRelayPacketLimit = 2048;

// Answers one query. The reply takes the reply form of the query (its id,
// flags and first question), or is a SERVFAIL when the service fails; with a
// positive size_limit it is truncated to that many bytes. The packed reply
// replaces out's content (its capacity is reused). Fails when the query does
// not parse or the reply cannot be packed.
boost::asio::awaitable<lib::runtime::Result<std::vector<uint8_t>>> RelayDnsPacketLimited(
    lib::runtime::Context ctx, std::vector<uint8_t> query, std::vector<uint8_t> out,
    size_t size_limit);
// The same with a limit of kRelayPacketLimit.
boost::asio::awaitable<lib::runtime::Result<std::vector<uint8_t>>> RelayDnsPacket(
    lib::runtime::Context ctx, std::vector<uint8_t> query, std::vector<uint8_t> out = {});

// Serves DNS over a stream, one query at a time, until the stream ends or a
// read fails or times out (read_timeout > 0 bounds each wait for a query);
// those end quietly, but a stream cut inside a query fails with
// ErrUnexpectedEOF. Queries up to the 65535 bytes a length prefix can
// announce are accepted. Returns the unpack, pack or write error that ended
// it. Closes conn on every exit.
boost::asio::awaitable<lib::runtime::Status> RelayDnsConn(lib::runtime::Context ctx,
                                                          std::shared_ptr<common::net::Conn> conn,
                                                          std::chrono::nanoseconds read_timeout);

}  // namespace tarvok::component::resolver
