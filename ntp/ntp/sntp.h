// The client side of one SNTP exchange (RFC 4330): one request, one reply,
// over a datagram connection that the caller dials.
//
// The request carries a random transmit time stamp instead of the local
// clock, so it neither reveals the local time nor can a reply be forged
// without seeing it: the server echoes it as the reply's origin time stamp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/net/conn.h"
#include "component/proxydialer/proxydialer.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::ntp::ntp {

using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;
using SysTime = std::chrono::system_clock::time_point;

inline constexpr size_t kPacketSize = 48;
using Packet = std::array<uint8_t, kPacketSize>;

// A client-mode request (version 4) whose transmit time stamp is `nonce`.
Packet EncodeRequest(uint64_t nonce);

struct Reply {
  uint8_t leap = 0;
  uint8_t version = 0;
  uint8_t mode = 0;
  uint8_t stratum = 0;
  uint64_t origin = 0;  // raw 64-bit time stamps
  uint64_t receive = 0;
  uint64_t transmit = 0;
  std::string kiss_code;  // reference id as text when stratum is 0
};
Result<Reply> DecodeReply(std::span<const uint8_t> data);

// NTP's 64-bit time stamp (seconds since 1900 and a binary fraction) as a
// point in time; eras are chosen so that 1968-2104 map one to one.
SysTime FromNTP(uint64_t stamp);
uint64_t ToNTP(SysTime t);

struct Sample {
  std::chrono::nanoseconds offset{0};  // NTP time minus local time
  std::chrono::nanoseconds rtt{0};
  SysTime transmit;                     // the server's transmit time
};

// Checks the reply against the request it answers (nonce) and computes the
// standard offset from local send and receive times.
Result<Sample> Evaluate(const Reply& reply, uint64_t nonce, SysTime sent, SysTime received);

using Dialer = component::proxydialer::SingDialer;

// The server text (host, colon, port; an IPv6 host in brackets) as the
// destination of a UDP dial.
Result<common::net::Address> ParseServer(std::string_view text);

// One exchange over a datagram connection that dialer opens to the server
// (network "udp": each write one datagram, each read one datagram), bounded
// by timeout and by ctx.
boost::asio::awaitable<Result<Sample>> Query(Context ctx, std::shared_ptr<Dialer> dialer,
                                             std::string server, std::chrono::nanoseconds timeout);

}  // namespace tarvok::ntp::ntp
