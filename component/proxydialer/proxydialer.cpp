/*
 * Makes a proxy usable wherever a dialer is expected. Each dial builds a fresh Metadata, asks the
 * proxy to open a stream or a packet connection, and passes the result to the statistics tracker
 * when statistics are on. The kind of dialer held decides whether the proxy dials with its own
 * settings or through that dialer. Lookup by name ends in the same dialer, and the SingDialer
 * classes only convert the destination and delegate. The proxy table and the tracker sit in
 * process-wide slots that are read at the moment of use, so a null or replaced value takes effect
 * at the next lookup or dial.
 */
#include "component/proxydialer/proxydialer.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "common/net/wrappers.h"
#include "component/dialer/dialer.h"
#include "component/proxydialer/tunnel.h"
#include "constant/metadata.h"

namespace tarvok::component::proxydialer {

namespace asio = boost::asio;
namespace netip = lib::netip;
using common::net::Address;
using constant::Metadata;
using lib::runtime::Error;
using lib::runtime::Fail;
using lib::runtime::Status;

// Allocated once and never deleted, so the slot stays valid even for code that runs during static
// destruction. A null table makes NewByName answer "not found".
common::atomic::TypedValue<std::shared_ptr<ProxyTable>>& GlobalProxyTable() {
  static auto* v = new common::atomic::TypedValue<std::shared_ptr<ProxyTable>>(nullptr);
  return *v;
}

// While this holds null, connections are handed back untracked even when statistics are on.
common::atomic::TypedValue<std::shared_ptr<StatisticTracker>>& GlobalStatisticTracker() {
  static auto* v = new common::atomic::TypedValue<std::shared_ptr<StatisticTracker>>(nullptr);
  return *v;
}

namespace {

// Each call gets its own object because the dial then writes into it (address, network, resolved
// IP); sharing one would mix up concurrent dials.
std::shared_ptr<Metadata> InnerMetadata() {
  auto m = std::make_shared<Metadata>();
  m->Type = constant::Type::kINNER;
  return m;
}

// An outbound dialer lets the proxy reach its server with its own settings.
bool IsOutboundDialer(const std::shared_ptr<constant::Dialer>& d) {
  // A null dialer also gives false here, so it takes the path that hands the dialer to the proxy.
  return dynamic_cast<const dialer::Dialer*>(d.get()) != nullptr;
}

netip::AddrPort AddrPortOf(const Address& dest) {
  if (dest.IsIP()) return dest.AddrPort();
  return netip::AddrPort(netip::Addr(), dest.Port());
}

class ProxyDialer final : public constant::Dialer {
 public:
  ProxyDialer(std::shared_ptr<constant::ProxyAdapter> proxy,
              std::shared_ptr<constant::Dialer> dialer, bool statistic)
      : proxy_(std::move(proxy)), dialer_(std::move(dialer)), statistic_(statistic) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network,
                                               std::string address) override {
    auto m = InnerMetadata();
    // An address that cannot be parsed, such as one without a port, ends the dial before the proxy
    // is asked for anything.
    if (Status st = m->SetRemoteAddress(address); !st) co_return Fail(st.error());
    // A substring match, so "udp4" and "udp6" take the packet path as well; every other network
    // name is dialed as a stream.
    if (network.find("udp") != std::string::npos) {
      auto listen_with = ListenWith(ctx, m);
      auto pc = co_await std::move(listen_with);
      if (!pc) co_return Fail(pc.error());
      // The bound connection below needs an IP. A domain target has none yet, so it is resolved
      // through the packet connection just opened; on failure that connection is closed here
      // because the caller never receives it.
      if (!m->Resolved()) {
        auto resolving = (*pc)->ResolveUDP(ctx, m);
        Status st = co_await std::move(resolving);
        if (!st) {
          (void)(*pc)->Close();
          co_return Fail(st.error());
        }
      }
      // From here on the caller sees a stream-like connection whose writes go to this one address.
      co_return common::net::NewBindPacketConn(*pc, m->UDPAddr());
    }
    Result<std::shared_ptr<constant::Conn>> conn;
    // A proxy given an outbound dialer uses its own dialing, with its own settings. Any other
    // dialer, for example another ProxyDialer in a relay, must be passed on, or that hop would be
    // skipped.
    if (IsOutboundDialer(dialer_)) {
      auto dialing = proxy_->DialContext(ctx, m);
      conn = co_await std::move(dialing);
    } else {
      auto dial_context_with_dialer = proxy_->DialContextWithDialer(ctx, dialer_, m);
      conn = co_await std::move(dial_context_with_dialer);
    }
    if (!conn) co_return Fail(conn.error());
    if (statistic_) {
      // Loaded at each dial, so a tracker stored later applies to the next connection. The rule is
      // null and the counts are zero, as no routing rule chose this connection.
      if (auto tracker = GlobalStatisticTracker().Load()) {
        co_return tracker->NewTCPTracker(*conn, m, nullptr, 0, 0, false);
      }
    }
    co_return ConnPtr(*conn);
  }

  // The network and local address arguments are unnamed and ignored. Only the IP and port of
  // remote reach the metadata, so a domain reduced by AddrPortOf arrives as a port without an
  // address.
  asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, std::string, std::string,
                                                      netip::AddrPort remote) override {
    auto m = InnerMetadata();
    m->DstIP = remote.Addr();
    m->DstPort = remote.Port();
    auto listen_with = ListenWith(std::move(ctx), m);
    auto pc = co_await std::move(listen_with);
    if (!pc) co_return Fail(pc.error());
    co_return PacketConnPtr(*pc);
  }

 private:
  asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenWith(
      Context ctx, std::shared_ptr<Metadata> m) {
    // Set before the proxy is called, since the proxy and the tracker both read the metadata.
    m->NetWork = constant::NetWork::kUDP;
    Result<std::shared_ptr<constant::PacketConn>> pc;
    if (IsOutboundDialer(dialer_)) {
      auto listen_packet_context = proxy_->ListenPacketContext(ctx, m);
      pc = co_await std::move(listen_packet_context);
    } else {
      auto listen_packet_with_dialer = proxy_->ListenPacketWithDialer(ctx, dialer_, m);
      pc = co_await std::move(listen_packet_with_dialer);
    }
    // Errors leave before the tracker, which needs a real connection to wrap.
    if (!pc) co_return pc;
    if (statistic_) {
      if (auto tracker = GlobalStatisticTracker().Load()) {
        co_return tracker->NewUDPTracker(*pc, m, nullptr, 0, 0, false);
      }
    }
    co_return pc;
  }

  std::shared_ptr<constant::ProxyAdapter> proxy_;
  std::shared_ptr<constant::Dialer> dialer_;
  bool statistic_;
};

// The SingDialer shape over any engine dialer.
class SingOver final : public SingDialer {
 public:
  explicit SingOver(std::shared_ptr<constant::Dialer> d) : d_(std::move(d)) {}
  asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network,
                                               Address dest) override {
    // Not a coroutine itself: it returns the held dialer's awaitable, which uses that dialer while
    // it runs. This object must therefore be kept alive until the dial finishes.
    return d_->DialContext(std::move(ctx), std::move(network), dest.String());
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, Address dest) override {
    return d_->ListenPacket(std::move(ctx), "udp", "", AddrPortOf(dest));
  }

 private:
  std::shared_ptr<constant::Dialer> d_;
};

class ByNameSingDialer final : public SingDialer {
 public:
  ByNameSingDialer(std::shared_ptr<constant::Dialer> d, std::string name)
      : d_(std::move(d)), name_(std::move(name)) {}

  asio::awaitable<Result<ConnPtr>> DialContext(Context ctx, std::string network,
                                               Address dest) override {
    // With a name set, Pick builds a dialer that nothing else owns. The local keeps it alive in
    // the coroutine frame until the dial completes, so it must not be reduced to a temporary.
    auto d = Pick();
    if (!d) co_return Fail(d.error());
    auto dialing = (*d)->DialContext(std::move(ctx), std::move(network), dest.String());
    co_return co_await std::move(dialing);
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context ctx, Address dest) override {
    auto d = Pick();
    if (!d) co_return Fail(d.error());
    auto listening = (*d)->ListenPacket(std::move(ctx), "udp", "", AddrPortOf(dest));
    co_return co_await std::move(listening);

  }

 private:
  Result<std::shared_ptr<constant::Dialer>> Pick() const {
    // Tested first because NewByName would reject an empty name as not found. Otherwise each call
    // searches the current table again.
    if (name_.empty()) return d_;
    return NewByName(name_, d_);
  }

  std::shared_ptr<constant::Dialer> d_;
  std::string name_;
};

}  // namespace

Result<std::shared_ptr<constant::Dialer>> NewByName(std::string name,
                                                    std::shared_ptr<constant::Dialer> dialer) {
  std::shared_ptr<constant::Proxy> proxy;
  // Both the table and its map may be null, which counts as not found. The proxy pointer is copied
  // out, so the dialer keeps its proxy after the table is replaced.
  if (auto table = GlobalProxyTable().Load()) {
    if (auto proxies = table->Proxies()) {
      if (auto it = proxies->find(name); it != proxies->end()) proxy = it->second;
    }
  }
  if (!proxy) return Fail(Error::New(fmt::format("proxyName[{}] not found", name)));
  return New(std::move(proxy), std::move(dialer), true);
}

std::shared_ptr<constant::Dialer> New(std::shared_ptr<constant::ProxyAdapter> proxy,
                                      std::shared_ptr<constant::Dialer> dialer, bool statistic) {
  return std::make_shared<ProxyDialer>(std::move(proxy), std::move(dialer), statistic);
}

std::shared_ptr<SingDialer> NewSingDialer(std::shared_ptr<constant::ProxyAdapter> proxy,
                                          std::shared_ptr<constant::Dialer> dialer,
                                          bool statistic) {
  return std::make_shared<SingOver>(New(std::move(proxy), std::move(dialer), statistic));
}

std::shared_ptr<SingDialer> NewByNameSingDialer(std::shared_ptr<constant::Dialer> dialer,
                                                std::string proxy_name) {
  return std::make_shared<ByNameSingDialer>(std::move(dialer), std::move(proxy_name));
}

asio::awaitable<Result<ConnPtr>> SlowDownSingDialer::DialContext(Context ctx, std::string network,
                                                                 Address dest) {
  // Captured by value, inner dialer included, because the closure is moved into Do and may run
  // only after a delay.
  std::function<asio::awaitable<Result<ConnPtr>>()> op = [inner = inner_, ctx, network, dest] {
    return inner->DialContext(ctx, network, dest);
  };
  auto doing = slowdown::Do<ConnPtr>(slowdown_, ctx, std::move(op));
  co_return co_await std::move(doing);
}

asio::awaitable<Result<PacketConnPtr>> SlowDownSingDialer::ListenPacket(Context ctx,
                                                                        Address dest) {
  // Uses the same slowdown_ as DialContext, so failed dials also delay the next ListenPacket and a
  // success of either resets both.
  std::function<asio::awaitable<Result<PacketConnPtr>>()> op = [inner = inner_, ctx, dest] {
    return inner->ListenPacket(ctx, dest);
  };
  auto doing = slowdown::Do<PacketConnPtr>(slowdown_, ctx, std::move(op));
  co_return co_await std::move(doing);
}

}  // namespace tarvok::component::proxydialer
