// The "dns" outbound: it never dials. Streams routed to it are served as DNS
// over TCP and UDP flows one query per datagram, both answered by the
// engine's own DNS service (hosts, fake IPs and the configured resolvers).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "adapter/outbound/base.h"

namespace tarvok::adapter::outbound {

// The largest query a UDP flow takes, and the room for its answer.
inline constexpr size_t kDnsPacketSize = 2048;
// How long one UDP query may take, from the write until its answer is read.
inline constexpr std::chrono::seconds kDnsPacketTimeout{5};
// Queries of one UDP flow that may be answered or wait for the reader at
// once; further writes fail until answers were read or timed out.
inline constexpr size_t kDnsPacketsInFlight = 64;

// "DNS query too long": a UDP query longer than kDnsPacketSize.
const Error& ErrDnsQueryTooLong();
// "too many DNS queries in flight"
const Error& ErrDnsQueriesInFlight();

class Dns final : public Base {
 public:
  explicit Dns(BaseOption opt) : Base(std::move(opt)) {}

  // An in-memory stream whose far end answers length-prefixed queries until
  // either side closes. Never fails; m is not consulted.
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // A packet connection that answers each datagram written to it with one
  // datagram from the address it was written to. Answers come in the order
  // they are ready. Never fails; the caller's context is not used.
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  // A missing DstIP becomes 127.0.0.2; no lookup.
  boost::asio::awaitable<Status> ResolveUDP(Context ctx,
                                            std::shared_ptr<constant::Metadata> m) override;
};

struct DnsOption {
  BasicOption Basic;
  std::string Name;
};
// The dial settings are kept for display only: this outbound never dials.
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option);

}  // namespace tarvok::adapter::outbound
