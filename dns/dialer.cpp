/*
 * Opens upstream DNS connections straight from this host, without rules or proxies. DirectDialer
 * splits host:port, takes an IP literal as it is or asks its resolver for a name, and then dials
 * TCP or opens a UDP socket of the matching address family. UDP sockets are wrapped in
 * ConnectedUDP, which gives an unconnected packet socket the read and write interface of a stream
 * and filters by peer. Clients reach all this through the replaceable factory at the end.
 */
#include "dns/dialer.h"


#include "common/net/hostport.h"
#include "common/net/tcp.h"
#include "lib/runtime/runtime.h"

namespace tarvok::dns {

namespace net = common::net;
using lib::netip::Addr;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

namespace {

// A UDP socket that talks to one peer only.
class ConnectedUDP final : public net::Conn {
 public:
  ConnectedUDP(std::shared_ptr<net::PacketConn> pc, net::Address remote)
      : pc_(std::move(pc)), remote_(std::move(remote)) {}

  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> buf) override {
    for (;;) {
      auto reading = pc_->ReadFrom(buf);
      auto info = co_await std::move(reading);
      if (!info) co_return Fail(info.error());
      // Datagrams from anyone but the server are not answers.
      if (info->from.IsIP() && info->from.AddrPort().Addr().Unmap() == remote_.AddrPort().Addr().Unmap() &&
          info->from.Port() == remote_.Port()) {
        co_return info->size;
      }
    }
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto writing = pc_->WriteTo(buf, remote_);
    co_return co_await std::move(writing);
  }
  net::Address RemoteAddr() const override { return remote_; }
  Status Close() override { return pc_->Close(); }
  net::Address LocalAddr() const override { return pc_->LocalAddr(); }
  // Deadlines go to the packet socket itself, so one covers the whole filtering loop in Read and
  // is not renewed by a dropped datagram.
  Status SetReadDeadline(net::Deadline t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return pc_->SetWriteDeadline(t); }
  boost::asio::any_io_executor Executor() const override { return pc_->Executor(); }
  net::Endpoint* Upstream() const override { return pc_.get(); }

 private:
  std::shared_ptr<net::PacketConn> pc_;
  net::Address remote_;
};

class DirectDialer final : public DNSDialer {
 public:
  explicit DirectDialer(std::shared_ptr<component::resolver::Resolver> resolver)
      : resolver_(std::move(resolver)) {}

  boost::asio::awaitable<Result<std::shared_ptr<net::Conn>>> DialContext(
      lib::runtime::Context ctx, std::string network, std::string address) override {
    auto split = net::SplitHostPort(address);
    if (!split) co_return Fail(split.error());
    const std::string host = split->host;
    auto parsed_port = net::ParsePort(split->port);
    if (!parsed_port) co_return Fail(lib::runtime::Errorf("address {}: invalid port", address));
    const uint16_t port = *parsed_port;
    Addr ip;
    if (auto lit = lib::netip::ParseAddr(host)) {
      ip = lit->Unmap();
    } else {
      auto resolve_ip_with_resolver = component::resolver::ResolveIPWithResolver(ctx, host, resolver_);
      auto r = co_await std::move(resolve_ip_with_resolver);
      if (!r) co_return Fail(r.error());
      ip = r->Unmap();
    }
    // Stays on the caller's executor where there is one, and otherwise takes one from the default
    // runtime.
    auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
    if (network == "tcp") {
      // DialTCP is not given the context, so RunUnder ties the attempt to it.
      auto run_under = lib::runtime::RunUnder(ctx, net::DialTCP(ex, net::Address::IP("tcp", ip, port)));
      auto c = co_await std::move(run_under);
      if (!c) co_return Fail(c.error());
      co_return std::move(*c);
    }
    // Any network other than "tcp" ends up here as UDP. The local address must be of the target's
    // family, and port 0 lets the system choose a free port.
    const Addr any = ip.Is4() ? Addr::IPv4Unspecified() : Addr::IPv6Unspecified();
    auto pc = net::ListenUDP(ex, net::Address::IP("udp", any, 0));
    if (!pc) co_return Fail(pc.error());
    // Nothing has been sent yet: success means that a local socket is open, not that the server
    // can be reached.
    co_return std::shared_ptr<net::Conn>(
        std::make_shared<ConnectedUDP>(std::move(*pc), net::Address::IP("udp", ip, port)));
  }

  // The address only decides between an IPv4 and an IPv6 socket; its port is not used, and neither
  // the context nor the network is consulted. A host name is refused, since nothing is resolved
  // here.
  boost::asio::awaitable<Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      lib::runtime::Context, std::string, std::string address) override {
    auto split = net::SplitHostPort(address);
    if (!split) co_return Fail(split.error());
    auto ip = lib::netip::ParseAddr(split->host);
    if (!ip) co_return Fail(lib::runtime::Errorf("address {}: the host is not an IP address", address));
    const Addr any = ip->Unmap().Is4() ? Addr::IPv4Unspecified() : Addr::IPv6Unspecified();
    auto ex = lib::runtime::CurrentExecutor().value_or(lib::runtime::Runtime::Default().Next());
    auto pc = net::ListenUDP(ex, net::Address::IP("udp", any, 0));
    if (!pc) co_return Fail(pc.error());
    co_return std::move(*pc);
  }

 private:
  std::shared_ptr<component::resolver::Resolver> resolver_;
};

}  // namespace

std::shared_ptr<DNSDialer> NewDirectDNSDialer(std::shared_ptr<component::resolver::Resolver> resolver,
                                              std::shared_ptr<constant::ProxyAdapter>, std::string) {
  return std::make_shared<DirectDialer>(std::move(resolver));
}

// The DoH client calls this in its constructor and keeps the dialer, so a replacement set later
// does not reach clients already built.
DNSDialerFactory DNSDialerFactoryFunc = NewDirectDNSDialer;

}  // namespace tarvok::dns
