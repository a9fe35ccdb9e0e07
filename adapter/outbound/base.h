// What every outbound shares: its settings and the answers most outbounds
// give the same way (Base), and the wrappers every outbound puts around the
// connections it opens, which carry the chain of outbound names.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "component/dialer/options.h"
#include "constant/dns.h"
#include "constant/metadata.h"
#include "constant/outbound.h"

namespace tarvok::adapter::outbound {

using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// "no support": the shared error of operations an outbound does not offer.
const Error& ErrNoSupport();

struct BaseOption {
  std::string Name;
  std::string Addr;
  constant::AdapterType Type = constant::AdapterType::kDirect;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer Prefer = constant::DNSPrefer::kDualStack;
};

// The keys every proxy entry accepts.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;    // "interface-name"
  int RoutingMark = 0;      // "routing-mark"
  std::string IPVersion;    // "ip-version"
  std::string DialerProxy;  // "dialer-proxy"
};

// The base settings of an adapter that dials its server over TCP: its name,
// server address and type, and the entry's fast-open, multipath, interface,
// routing-mark and ip-version keys.
BaseOption StreamBaseOption(const BasicOption& basic, std::string name, std::string addr,
                            constant::AdapterType type, bool udp);
// The same for an adapter that reaches its server over UDP (QUIC and the
// like): the entry's TCP fast-open and multipath keys do not apply, and
// fast_open is the protocol's own early-data switch where it has one.
BaseOption PacketBaseOption(const BasicOption& basic, std::string name, std::string addr,
                            constant::AdapterType type, bool udp, bool fast_open = false);

class Base : public constant::ProxyAdapter {
 public:
  explicit Base(BaseOption opt);

  std::string Addr() const override { return addr_; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override;
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override;
  // {"id": Id(), "type": the adapter type's text}
  Result<boost::json::object> ToJSON() const override;
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override;
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override;
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kInvalidNet; }
  constant::AdapterType Type() const override { return tp_; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override {
    return nullptr;
  }

  // A time-ordered UUID made on the first call, the same ever after.
  std::string Id() const;
  // The dialer options of the settings that are set, in this order:
  // interface, routing mark, IP family choice, TCP Fast Open, multipath TCP.
  std::vector<component::dialer::Option> DialOptions() const;
  // Fills m's DstIP from its Host when missing, through the engine's
  // default resolver; "can't resolve ip: <cause>" on failure, m unchanged.
  virtual boost::asio::awaitable<Status> ResolveUDP(Context ctx,
                                                    std::shared_ptr<constant::Metadata> m);
  // The socket of one UDP flow to the server: m's destination filled in by
  // ResolveUDP, the server's address under the IP preference, a packet
  // socket from dialer towards it. Each step's error as it is.
  struct ServerPacket {
    std::shared_ptr<common::net::PacketConn> conn;
    common::net::Address server;
  };
  boost::asio::awaitable<Result<ServerPacket>> ListenServerPacket(
      Context ctx, std::shared_ptr<constant::Dialer> dialer, std::shared_ptr<constant::Metadata> m);

  const std::string& Interface() const { return iface_; }
  int RoutingMark() const { return rmark_; }
  constant::DNSPrefer Prefer() const { return prefer_; }
  bool TFO() const { return tfo_; }
  bool MPTCP() const { return mp_tcp_; }

 private:
  std::string name_;
  std::string addr_;
  std::string iface_;
  constant::AdapterType tp_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mp_tcp_;
  int rmark_;
  mutable std::once_flag id_once_;
  mutable std::string id_;
  constant::DNSPrefer prefer_;
};

// Wraps a stream the adapter opened: deadline emulation for connections
// without an operating-system socket, then the chain holding adapter's name.
std::shared_ptr<constant::Conn> NewConn(std::shared_ptr<common::net::Conn> c,
                                        const constant::ProxyAdapter& adapter);

// The packet form. resolve is the adapter's ResolveUDP.
using ResolveUDPFn = std::function<boost::asio::awaitable<Status>(
    Context, std::shared_ptr<constant::Metadata>)>;
std::shared_ptr<constant::PacketConn> NewPacketConn(std::shared_ptr<common::net::PacketConn> pc,
                                                    const constant::ProxyAdapter& adapter,
                                                    ResolveUDPFn resolve);

// Holds ref for as long as the connection lives (the self-closing outbound
// wrapper uses it); both wrappers above offer it.
class RefAdder {
 public:
  virtual ~RefAdder() = default;
  virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

}  // namespace tarvok::adapter::outbound
