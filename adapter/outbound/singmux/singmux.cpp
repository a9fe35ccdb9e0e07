/*
 * Wraps an outbound so that its dials become streams inside a multiplexing client's sessions.
 * NewSingMux builds the chain from the inside out: a dialer with the wrapped outbound's options, a
 * dialer that goes through that outbound, and a client whose dial function uses it. SingMux then
 * holds both the client and the outbound, sends ordinary dials and packet listens to the client,
 * and forwards the remaining calls to the outbound. The only_tcp_ flag, fixed at construction,
 * moves UDP back to the outbound.
 */
#include "adapter/outbound/singmux/singmux.h"

#include <boost/json/object.hpp>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "common/net/wrappers.h"
#include "component/dialer/dialer.h"
#include "component/proxydialer/proxydialer.h"
#include "constant/metadata.h"
#include "lib/mux/markers.h"
#include "transport/mux/client.h"

namespace tarvok::adapter::outbound {

namespace asio = boost::asio;
using common::net::Address;
using lib::runtime::Fail;

namespace {

class SingMux final : public constant::ProxyAdapter {
 public:
  SingMux(std::shared_ptr<constant::ProxyAdapter> adapter,
          std::shared_ptr<transport::mux::Client> client, bool only_tcp)
      : adapter_(std::move(adapter)), client_(std::move(client)), only_tcp_(only_tcp) {}

  std::string Addr() const override { return adapter_->Addr(); }

  // The client goes first, because its sessions run over connections opened through the outbound.
  // Only the outbound's status is returned.
  Status Close() override {
    client_->Close();
    return adapter_->Close();
  }

  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    Address dest;
    // A host name wins over an IP when the metadata has both, so the name itself is what the
    // client receives.
    if (!m->Host.empty()) {
      dest = Address::Domain("tcp", m->Host, m->DstPort);
    } else if (m->DstIP.IsValid()) {
      dest = Address::IP("tcp", m->DstIP, m->DstPort);
    }
    // With neither host nor IP the client refuses before anything is sent.
    auto dialing = client_->DialContext(std::move(ctx), std::move(dest));
    auto stream = co_await std::move(dialing);
    if (!stream) co_return Fail(stream.error());
    // The connection is attributed to this wrapper, but since Name() forwards, its chain shows the
    // wrapped outbound's name.
    co_return NewConn(std::move(*stream), *this);
  }

  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override {
    return adapter_->DialContextWithDialer(std::move(ctx), std::move(dialer), std::move(m));
  }

  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }

  asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    if (only_tcp_) {
      auto listening = adapter_->ListenPacketContext(std::move(ctx), std::move(m));
      co_return co_await std::move(listening);
    }
    // ResolveUDP belongs to Base, so an outbound of another kind skips this step. It runs before
    // m->UDPAddr() is read below, because m is shared and an address set during resolution has to
    // be there by then. ctx and m are copied, not moved, as both are needed again.
    auto* base = dynamic_cast<Base*>(adapter_.get());
    if (base) {
      auto resolving = base->ResolveUDP(ctx, m);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return Fail(resolved.error());
    }
    auto listening = client_->ListenPacket(ctx, m->UDPAddr());
    auto pc = co_await std::move(listening);
    if (!pc) co_return Fail(pc.error());
    // A successful result can still hold a null pointer; it becomes an error here so that the
    // wrappers below get a real connection.
    if (!*pc) co_return Fail("packetConn is nil");
    auto safe = common::net::NewThreadSafePacketConn(std::move(*pc));
    // The resolver captures the outbound and not this, so the packet connection can go on
    // resolving after the SingMux itself is gone.
    std::shared_ptr<constant::ProxyAdapter> inner = adapter_;
    ResolveUDPFn resolve = [inner](Context c, std::shared_ptr<constant::Metadata> md) {
      return ResolveThrough(inner, std::move(c), std::move(md));
    };
    co_return NewPacketConn(std::move(safe), *this, std::move(resolve));
  }

  asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> dialer,
      std::shared_ptr<constant::Metadata> m) override {
    return adapter_->ListenPacketWithDialer(std::move(ctx), std::move(dialer), std::move(m));
  }

  Result<boost::json::object> ToJSON() const override { return adapter_->ToJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override {
    // Takes the wrapped outbound's information and changes just this flag.
    auto info = adapter_->ProxyInfo();
    info.SMUX = true;
    return info;
  }
  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> conn,
      std::shared_ptr<constant::Metadata> m) override {
    return adapter_->StreamConnContext(std::move(ctx), std::move(conn), std::move(m));
  }
  // Without only_tcp_ the client carries UDP, so the answer is true even when the wrapped outbound
  // has no UDP of its own.
  bool SupportUDP() const override { return only_tcp_ ? adapter_->SupportUDP() : true; }
  bool SupportUOT() const override { return only_tcp_ ? adapter_->SupportUOT() : true; }
  constant::NetWork SupportWithDialer() const override { return adapter_->SupportWithDialer(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }

 private:
  // A static coroutine taking everything by value: its frame owns the outbound while suspended and
  // depends on neither the lambda nor the wrapper. An outbound that is not a Base counts as
  // success with nothing resolved.
  static asio::awaitable<Status> ResolveThrough(std::shared_ptr<constant::ProxyAdapter> inner,
                                                Context ctx,
                                                std::shared_ptr<constant::Metadata> m) {
    auto* base = dynamic_cast<Base*>(inner.get());
    if (!base) co_return Status();
    auto resolving = base->ResolveUDP(std::move(ctx), std::move(m));
    co_return co_await std::move(resolving);
  }

  std::shared_ptr<constant::ProxyAdapter> adapter_;
  std::shared_ptr<transport::mux::Client> client_;
  const bool only_tcp_;
};

}  // namespace

// Up is read first, so when both texts are unreadable the error names Up.
Result<BrutalRates> ParseBrutalRates(const BrutalOption& o) {
  auto up = StringToBps(o.Up);
  if (!up) return Fail(up.error());
  auto down = StringToBps(o.Down);
  if (!down) return Fail(down.error());
  return BrutalRates{.send_bps = *up, .receive_bps = *down};
}

Result<std::shared_ptr<constant::ProxyAdapter>> NewSingMux(
    const SingMuxOption& option, std::shared_ptr<constant::ProxyAdapter> adapter) {
  // Stays empty for an outbound that is not a Base, and the dialer is then built without options.
  std::vector<component::dialer::Option> dial_options;
  if (auto* base = dynamic_cast<Base*>(adapter.get())) dial_options = base->DialOptions();
  auto dialer = std::make_shared<component::dialer::Dialer>(
      component::dialer::NewDialer(std::move(dial_options)));
  // Built from the bare outbound, not from the wrapper, so opening a session's own connection does
  // not lead back into the multiplexer.
  std::shared_ptr<component::proxydialer::SingDialer> sing =
      component::proxydialer::NewSingDialer(adapter, dialer, option.Statistic);

  // With brutal disabled the texts are not parsed at all: both rates stay 0 and an unreadable text
  // causes no failure.
  BrutalRates rates_value;
  if (option.BrutalOpts.Enabled) {
    auto rates = ParseBrutalRates(option.BrutalOpts);
    if (!rates) return Fail(rates.error());
    rates_value = *rates;
  }
  transport::mux::ClientOptions co;
  // Each underlying connection asks for the same fixed multiplexing destination; the real
  // destination is given per stream in SingMux::DialContext. Capturing sing by value keeps the
  // dialer alive as long as the client's dial function.
  co.dial = [sing](Context ctx) {
    return sing->DialContext(std::move(ctx), "tcp",
                             Address::Domain("tcp", std::string(lib::mux::kMuxDestination),
                                             lib::mux::kMuxDestinationPort));
  };
  co.protocol = option.Protocol;
  co.max_connections = option.MaxConnections;
  co.min_streams = option.MinStreams;
  co.max_streams = option.MaxStreams;
  co.padding = option.Padding;
  co.brutal.enabled = option.BrutalOpts.Enabled;
  co.brutal.send_bps = rates_value.send_bps;
  co.brutal.receive_bps = rates_value.receive_bps;
  // The protocol text is passed on unchecked and a bad one is refused here, after the bandwidth
  // texts, so an option with both mistakes reports the bandwidth.
  auto client = transport::mux::Client::New(std::move(co));
  if (!client) return Fail(client.error());
  return std::shared_ptr<constant::ProxyAdapter>(
      std::make_shared<SingMux>(std::move(adapter), std::move(*client), option.OnlyTcp));
}

}  // namespace tarvok::adapter::outbound
