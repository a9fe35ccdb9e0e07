/*
 * Turns a parsed sniffer section into a dispatcher the tunnel can call. BuildSniffer copies the
 * section into the sniffer component's own settings, lets that component build a dispatcher and
 * wraps it in a hook. The hook forwards the tunnel's calls, translates the outcome of TCP sniffing
 * into the tunnel's enum, and shares ownership of the dispatcher for as long as it lives.
 */
#include "hub/executor/sniffer.h"

#include "component/sniffer/dispatcher.h"
#include "log/log.h"

namespace tarvok::hub::executor {
namespace {

namespace sn = component::sniffer;

class SnifferHook final : public tunnel::SnifferDispatcher {
 public:
  explicit SnifferHook(std::shared_ptr<sn::Dispatcher> d) : d_(std::move(d)) {}
  bool Enable() const override { return d_->Enable(); }
  boost::asio::awaitable<tunnel::SniffResult> TCPSniff(
      std::shared_ptr<common::net::BufferedConn> conn,
      std::shared_ptr<constant::Metadata> m) override {
    auto sniff = d_->TCPSniff(std::move(conn), std::move(m));
    sn::TCPSniffResult r = co_await std::move(sniff);
    // Without a default branch, a value outside the three named ones also ends in the kUnchanged
    // return below.
    switch (r) {
      case sn::TCPSniffResult::kReplaced:
        co_return tunnel::SniffResult::kReplaced;
      case sn::TCPSniffResult::kClosed:
        co_return tunnel::SniffResult::kClosed;
      case sn::TCPSniffResult::kUnchanged:
        break;
    }
    co_return tunnel::SniffResult::kUnchanged;
  }
  std::shared_ptr<constant::PacketSender> UDPSniff(
      std::shared_ptr<constant::PacketAdapter> packet,
      std::shared_ptr<constant::PacketSender> sender) override {
    return d_->UDPSniff(std::move(packet), std::move(sender));
  }

 private:
  std::shared_ptr<sn::Dispatcher> d_;
};

// The section's names ("TLS", "HTTP", "QUIC"); anything else stays an
// unknown type, which the sniffer refuses.
constant::sniffer::Type TypeOf(const std::string& name) {
  using constant::sniffer::Type;
  for (Type t : {Type::kTLS, Type::kHTTP, Type::kQUIC}) {
    if (constant::sniffer::String(t) == name) return t;
  }
  return static_cast<Type>(-1);
}

}  // namespace

std::shared_ptr<tunnel::SnifferDispatcher> BuildSniffer(const config::SnifferSection& section) {
  sn::Config c;
  c.Enable = section.Enable;
  for (const auto& [name, sc] : section.Sniffers) {
    // Unknown names all share the one key TypeOf returns for them, so several of them leave a
    // single entry.
    c.Sniffers[TypeOf(name)] = sn::SnifferConfig{sc.OverrideDest, sc.Ports};
  }
  c.ForceDomain = section.ForceDomain;
  c.SkipSrcAddress = section.SkipSrcAddress;
  c.SkipDstAddress = section.SkipDstAddress;
  c.SkipDomain = section.SkipDomain;
  c.ForceDnsMapping = section.ForceDnsMapping;
  c.ParsePureIp = section.ParsePureIp;
  auto built = sn::NewDispatcher(c);
  // The error goes no further than the log: the caller gets a non-null hook either way.
  if (!built.err.Ok()) log::Warnln("initial sniffer failed, err:{}", built.err);
  return std::make_shared<SnifferHook>(std::move(built.dispatcher));
}

}  // namespace tarvok::hub::executor
