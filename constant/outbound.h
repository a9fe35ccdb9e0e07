// The outbound side of the engine: what an outbound adapter is (ProxyAdapter),
// a proxy with liveness and latency history around one (Proxy), the group
// side of an outbound (Group), how an outbound reaches its server (Dialer),
// and the connections outbounds hand back (Conn, PacketConn).
//
// Implemented by the built-in outbounds, the protocol adapters, the groups,
// the proxy wrapper, the outbound and proxy dialers and the connection
// trackers; used by the dispatcher, the groups, the providers and the control
// surfaces. Every operation may be called from many tasks at once.
//
// Conventions: metadata travels as std::shared_ptr<Metadata> (the dispatcher
// and the outbound share one record); operations that do I/O are awaitable
// and take the cancellation Context first; failures are Error values.
// Implementations include "constant/metadata.h" for Metadata and Chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "common/net/address.h"
#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"
#include "constant/network.h"
#include "lib/netip/netip.h"
#include "lib/runtime/context.h"
#include "lib/runtime/error.h"

namespace tarvok::constant {

using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

struct Metadata;
class Chain;
class ProxyAdapter;
class Proxy;

// An outbound's dial settings.
struct ProxyInfo {
  bool XUDP = false;        // UDP multiplexed over the stream (XUDP)
  bool TFO = false;         // TCP Fast Open
  bool MPTCP = false;       // multipath TCP
  bool SMUX = false;        // stream multiplexing
  std::string Interface;    // interface bound to; "" for none
  int RoutingMark = 0;      // 0 for none
  std::string DialerProxy;  // proxy dialled through; "" for none

  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

// One latency sample. JSON: {"time":"<RFC 3339, up to nine fraction
// digits, local time>","delay":<milliseconds>}.
struct DelayHistory {
  std::chrono::system_clock::time_point Time{};
  uint16_t Delay = 0;  // milliseconds; 0 records a failed test

  friend bool operator==(const DelayHistory&, const DelayHistory&) = default;
};

// A proxy's state for one test URL. JSON: {"alive":<bool>,"history":[...]}.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;

  friend bool operator==(const ProxyState&, const ProxyState&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const DelayHistory& h);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ProxyState& s);
std::string MarshalJSON(const DelayHistory& h);
std::string MarshalJSON(const ProxyState& s);

// The chain of adapters a connection passed and the destination it reached.
class Connection {
 public:
  virtual ~Connection() = default;

  // Appends the adapter's name to the chain; groups call it on the way back
  // from a dial.
  virtual void AppendToChains(const ProxyAdapter& adapter) = 0;
  virtual Chain Chains() const = 0;
  // The destination host the outbound really reached: the remote address's
  // host, else the outbound's server host.
  virtual std::string RemoteDestination() const = 0;
};

// A stream connection returned by an outbound. ReadBuffer and WriteBuffer
// are those of common::net::Conn.
class Conn : public common::net::Conn, public Connection {};

// A packet connection returned by an outbound. WaitReadFrom lends each
// datagram in a pooled buffer, which the caller gives back (LentPacket).
class PacketConn : public common::net::packet::EnhancePacketConn, public Connection {
 public:
  // Makes sure m has a destination IP before a packet is written to it,
  // resolving m's Host through the outbound's resolver when DstIP is
  // missing. Fails with "can't resolve ip: <cause>".
  virtual boost::asio::awaitable<Status> ResolveUDP(Context ctx, std::shared_ptr<Metadata> m) = 0;
};

// How an outbound reaches its server.
class Dialer {
 public:
  virtual ~Dialer() = default;

  // network is a TCP network name ("tcp", "tcp4", "tcp6"), address
  // "host:port".
  virtual boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialContext(
      Context ctx, std::string network, std::string address) = 0;
  // network is a UDP network name, address the local address to bind ("" for
  // any); rAddrPort is where the flow's packets go, used to pick and bind the
  // outgoing interface (loopback destinations are not bound).
  virtual boost::asio::awaitable<Result<std::shared_ptr<common::net::PacketConn>>> ListenPacket(
      Context ctx, std::string network, std::string address, lib::netip::AddrPort rAddrPort) = 0;
};

// One outbound: a built-in, a protocol adapter, the multiplexing wrapper or
// a group.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;

  // The server as "host:port"; "" for outbounds without a server.
  virtual std::string Addr() const = 0;
  // Releases what the adapter holds (idle sessions, pools).
  virtual Status Close() = 0;
  // Opens a stream to m's destination through this outbound; the chain of the
  // returned connection already holds this adapter's name.
  virtual boost::asio::awaitable<Result<std::shared_ptr<Conn>>> DialContext(
      Context ctx, std::shared_ptr<Metadata> m) = 0;
  // The same, reaching the server through dialer (chained proxies). Fails
  // with "no support" where the outbound cannot.
  virtual boost::asio::awaitable<Result<std::shared_ptr<Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<Dialer> dialer, std::shared_ptr<Metadata> m) = 0;
  // True when the outbound needs an IP destination rather than a host name
  // (groups answer for their current member); the caller then resolves the
  // host first and clears Host.
  virtual bool IsL3Protocol(const Metadata& m) const = 0;
  // Opens a UDP association for m's flow. Fails with "no support" for
  // outbounds without UDP.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<Metadata> m) = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<Dialer> dialer, std::shared_ptr<Metadata> m) = 0;
  // The adapter's JSON object, holding at least "type" (the AdapterType
  // text) and "id".
  virtual Result<boost::json::object> ToJSON() const = 0;
  // ToJSON as text.
  Result<std::string> MarshalJSON() const;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  // Runs this outbound's handshake over a stream already open to its server
  // (stream protocols only; others fail with "no support").
  virtual boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn, std::shared_ptr<Metadata> m) = 0;
  virtual bool SupportUDP() const = 0;
  // UDP carried over a stream (UDP-over-TCP).
  virtual bool SupportUOT() const = 0;
  // Which networks the ...WithDialer operations serve: kTCP, kAllNet, or
  // kInvalidNet for none.
  virtual NetWork SupportWithDialer() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group: the member that would carry m now (touch: the group also
  // marks its providers as used). For a plain outbound: null.
  virtual std::shared_ptr<Proxy> Unwrap(const Metadata& m, bool touch) = 0;
};

// The expected HTTP statuses of a latency test.
using StatusRanges = common::utils::IntRanges<uint16_t>;

// An outbound with liveness and latency history.
class Proxy : public ProxyAdapter {
 public:
  // The last delay when no sample counts (not alive, or never tested).
  static constexpr uint16_t kNoDelay = 65535;

  virtual std::shared_ptr<ProxyAdapter> Adapter() const = 0;
  // The alive state from the last test against url; the general alive state
  // when the proxy was never tested with url.
  virtual bool AliveForTestUrl(std::string_view url) const = 0;
  // The recent samples of every test, whatever its URL, oldest first.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  // The state for every URL the proxy was tested with.
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  // The last delay for url in milliseconds; kNoDelay when not alive for it or
  // without a sample.
  virtual uint16_t LastDelayForTestUrl(std::string_view url) const = 0;
  // Runs one latency test, records its outcome (general alive flag and
  // history, and the state for url) and returns the delay in milliseconds.
  virtual boost::asio::awaitable<Result<uint16_t>> URLTest(Context ctx, std::string url,
                                                           StatusRanges expected) = 0;
};

// The group side of an outbound, found on a proxy's adapter by
// dynamic_cast.
class Group {
 public:
  virtual ~Group() = default;
  // Marks the group as used, so that lazy health checks run.
  virtual void Touch() = 0;
  // Tests every member; the delays in milliseconds by member name.
  virtual boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTest(
      Context ctx, std::string url, StatusRanges expected) = 0;
};

namespace detail {
// RFC 3339 with the fraction's trailing zeros cut (none when whole), at
// offset_seconds east of UTC ("Z" for zero).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, long offset_seconds);
}  // namespace detail

}  // namespace tarvok::constant
