/*
 * Builds the record-based inbounds and connects them to their servers. A constructor passes a
 * ServerKind to Make, which checks the shared base options and creates a ServerInbound; that
 * object converts its option with ToServer once and keeps the record for every later Listen.
 * Listen calls the kind's start function, which fills a server handle on success. The handle is
 * the only state that changes, and one mutex guards it. TUN has its own device handle and start
 * function.
 */
#include "listener/inbound/server.h"

#include <mutex>

#include <fmt/format.h>

#include "listener/anytls/server.h"
#include "listener/inbound/option_config.h"
#include "listener/inbound/start.h"
#include "listener/hysteria2/hysteria2.h"
#include "listener/shadowsocks/shadowsocks.h"
#include "listener/sing_shadowsocks/sing_shadowsocks.h"
#include "listener/sing_tun/sing_tun.h"
#include "listener/trojan/server.h"
#include "listener/tuic/tuic.h"
#include "listener/vless/server.h"
#include "listener/vmess/server.h"
#include "log/log.h"

namespace tarvok::listener::inbound {

// The kind goes into the message as given: "tun" yields "inbound type tun is not supported in this
// build".
Error ErrNotSupported(std::string_view kind) {
  return Error::New(fmt::format("inbound type {} is not supported in this build", kind));
}

// ---------------------------------------------------------------------------
// The start functions (start.h). A kind whose server lands fills its own.

Status StartShadowSocks(const config::ShadowsocksServer& record,
                        std::shared_ptr<constant::Tunnel> tunnel,
                        adapter::inbound::Additions additions, ServerHandle& server) {
  // A failed start has closed whatever it had opened already.
  auto started = sing_shadowsocks::New(record, std::move(tunnel), std::move(additions));
  // server is written only after success. ServerInbound::Listen depends on this in all the start
  // functions: after a failure its handle must still be empty.
  if (!started) return Fail(started.error());
  server = std::move(*started);
  return {};
}

Status StartVmess(const config::VmessServer& record, std::shared_ptr<constant::Tunnel> tunnel,
                  adapter::inbound::Additions additions, ServerHandle& server) {
  // A failed start has closed whatever it had opened already.
  auto started = vmess::New(record, std::move(tunnel), std::move(additions));
  if (!started) return Fail(started.error());
  server = std::move(*started);
  return {};
}

Status StartVless(const config::VlessServer& record, std::shared_ptr<constant::Tunnel> tunnel,
                  adapter::inbound::Additions additions, ServerHandle& server) {
  // vless::New takes the record last, unlike the servers that take it first; trojan::New follows
  // the same order.
  auto started = vless::New(std::move(tunnel), std::move(additions), record);
  if (!started) return Fail(started.error());
  server = std::move(*started);
  return {};
}

Status StartTrojan(const config::TrojanServer& record, std::shared_ptr<constant::Tunnel> tunnel,
                   adapter::inbound::Additions additions, ServerHandle& server) {
  auto started = trojan::New(std::move(tunnel), std::move(additions), record);
  if (!started) return Fail(started.error());
  server = std::move(*started);
  return {};
}

Status StartTuic(const config::TuicServer& record, std::shared_ptr<constant::Tunnel> tunnel,
                 adapter::inbound::Additions additions, ServerHandle& server) {
  // A failed start has closed whatever it had opened already.
  auto started = tuic::New(record, std::move(tunnel), std::move(additions));
  if (!started) return Fail(started.error());
  server = std::move(*started);
  return {};
}

Status StartHysteria2(const config::Hysteria2Server& record, std::shared_ptr<constant::Tunnel> tunnel,
                      adapter::inbound::Additions additions, ServerHandle& server) {
  // A failed start has closed whatever it had opened already.
  auto started = hysteria2::New(record, std::move(tunnel), std::move(additions));
  if (!started) return Fail(started.error());
  server = std::move(*started);
  return {};
}

Status StartAnyTLS(const config::AnyTLSServer& record, std::shared_ptr<constant::Tunnel> tunnel,
                   adapter::inbound::Additions additions, ServerHandle& server) {
  // A failed start has closed whatever it had opened already.
  auto started = anytls::New(record, std::move(tunnel), std::move(additions));
  if (!started) return Fail(started.error());
  server = std::move(*started);
  return {};
}

namespace {
// Presents a TUN listener as a TunDevice. Holding the shared pointer keeps the listener alive as
// long as the device handle exists.
class SingTunDevice final : public TunDevice {
 public:
  explicit SingTunDevice(std::shared_ptr<sing_tun::Listener> l) : l_(std::move(l)) {}
  std::string Address() const override { return l_->Address(); }
  Status Close() override { return l_->Close(); }

 private:
  std::shared_ptr<sing_tun::Listener> l_;
};
}  // namespace

Status StartTun(const config::Tun& record, std::shared_ptr<constant::Tunnel> tunnel,
                adapter::inbound::Additions additions, std::shared_ptr<TunDevice>& device) {
  // The TUN inbound undoes its own partial start, so the handle is set
  // only once it runs.
  auto l = sing_tun::New(record, std::move(tunnel), std::move(additions));
  if (!l) return Fail(l.error());
  device = std::make_shared<SingTunDevice>(*l);
  return {};
}

// NewMieruServer and HandleMieru: mieru_server.cpp.

// ---------------------------------------------------------------------------

namespace {

std::string JoinAddresses(const constant::MultiAddrListener& server) {
  std::string out;
  for (const common::net::Address& a : server.AddrList()) {
    if (!out.empty()) out += ',';
    out += a.String();
  }
  return out;
}

// A plain function pointer carries no state, so whatever a start needs comes in as arguments and
// the running server goes out through the last one.
template <typename Record>
using StartFn = Status (*)(const Record&, std::shared_ptr<constant::Tunnel>,
                           adapter::inbound::Additions, ServerHandle&);

// How one record-based kind differs from the others.
template <typename Record>
struct ServerKind {
  std::string_view type;   // the entry's "type"
  std::string_view title;  // its name in the listening log line
  StartFn<Record> start;
};

// One inbound whose server can be started, closed and started again. Option is the record as
// configured, Record the form the server reads; both are fixed at construction, and only server_
// changes afterwards.
template <typename Option, typename Record>
class ServerInbound final : public constant::InboundListener {
 public:
  // Members are initialised in the order they are declared, and that order matters here. record_
  // needs base_ for the raw address and must read option before config_ moves it away; declaring
  // config_ ahead of record_ would convert an emptied option.
  ServerInbound(ServerKind<Record> kind, Base base, Option option)
      : kind_(kind), base_(std::move(base)), record_(ToServer(option, base_.RawAddress())),
        config_(std::make_shared<OptionConfig<Option>>(kind.type, std::move(option))) {}

  std::string Address() const override {
    // Waits while a Listen or Close is in progress, so the address never comes from a server being
    // replaced. Without a running server the result is empty.
    std::lock_guard lock(mu_);
    return server_ ? JoinAddresses(*server_) : std::string();
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    return CloseLocked();
  }

  std::shared_ptr<const constant::InboundConfig> Config() const override { return config_; }

  Status Listen(std::shared_ptr<constant::Tunnel> tunnel) override {
    // Held until the start has finished, so two calls of Listen cannot both start a server and a
    // Close waits for the outcome.
    std::lock_guard lock(mu_);
    // A second Listen replaces the running server rather than leaking it.
    (void)CloseLocked();
    // The old server is already gone at this point, so a failed start leaves the inbound with
    // none: Address is empty and Close succeeds. The record is passed by reference and kept, which
    // lets a later Listen try again.
    Status started = kind_.start(record_, std::move(tunnel), config_->option().Additions(), server_);
    if (!started) return started;
    // The addresses are joined directly because Address() would lock mu_ again, and std::mutex
    // must not be locked twice by one thread.
    log::Infoln("{}[{}] proxy listening at: {}", kind_.title, base_.Name(),
                server_ ? JoinAddresses(*server_) : std::string());
    return {};
  }

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  // The caller must hold mu_. With no server there is nothing to do and the result is success.
  Status CloseLocked() {
    if (!server_) return {};
    // The handle is taken out and cleared before Close runs, so even a failing Close leaves the
    // inbound empty and the same server is not closed twice.
    ServerHandle server = std::move(server_);
    server_.reset();
    return server->Close();
  }

  // These four are const after construction, so Name, RawAddress and Config read them without the
  // lock.
  const ServerKind<Record> kind_;
  const Base base_;
  const Record record_;
  const std::shared_ptr<const OptionConfig<Option>> config_;
  // Guards server_ alone; mutable so that the const Address can lock it.
  mutable std::mutex mu_;
  ServerHandle server_;
};

// Both types are deduced from the arguments. A start function that takes another record than the
// ServerKind names does not compile.
template <typename Option, typename Record>
Result<std::shared_ptr<constant::InboundListener>> Make(ServerKind<Record> kind, Option option) {
  // Runs while option is still whole, as the move comes later. If the base options are rejected,
  // no inbound is created.
  auto base = Base::New(option);
  if (!base) return Fail(base.error());
  return std::shared_ptr<constant::InboundListener>(
      std::make_shared<ServerInbound<Option, Record>>(kind, std::move(*base), std::move(option)));
}

// The stream servers' carriers, TLS keys and REALITY. Their option record
// keeps absent REALITY lists apart from empty ones as the server record
// does not, so REALITY is converted.
void CopyStream(config::StreamServerTLS& out, const StreamServerOption& option) {
  // The TLS keys are copied as one base part, so a field added to ServerTLSKeys needs no change
  // here. The carrier fields below are named one by one.
  static_cast<config::ServerTLSKeys&>(out) = option;
  out.WsPath = option.WsPath;
  out.GrpcServiceName = option.GrpcServiceName;
  out.RealityConfig = ToServer(option.RealityConfig);
}

}  // namespace

// Fields are copied by name, so a new Shadowsocks option reaches the server only once it is added
// here. Enable is set to true because the existence of an entry is what turns the server on.
config::ShadowsocksServer ToServer(const ShadowSocksOption& option, const std::string& listen) {
  config::ShadowsocksServer out;
  out.Enable = true;
  out.Listen = listen;
  out.Password = option.Password;
  out.Cipher = option.Cipher;
  out.Udp = option.UDP;
  out.MuxOption = option.MuxOption;
  // Build always creates the user list and the per-name handshakes, so the server sees them as
  // present even when they are empty.
  out.ShadowTLS = option.ShadowTLS.Build();
  out.KcpTun = ToServer(option.KcpTun);
  return out;
}

config::VmessServer ToServer(const VmessOption& option, const std::string& listen) {
  config::VmessServer out;
  out.Enable = true;
  out.Listen = listen;
  out.Users = option.Users;
  // Fills the TLS, WebSocket, gRPC and REALITY fields that VMess shares with VLESS and Trojan; the
  // rest is specific to the kind.
  CopyStream(out, option);
  out.MuxOption = option.MuxOption;
  return out;
}

config::VlessServer ToServer(const VlessOption& option, const std::string& listen) {
  config::VlessServer out;
  out.Enable = true;
  out.Listen = listen;
  out.Users = option.Users;
  out.Decryption = option.Decryption;
  CopyStream(out, option);
  out.MuxOption = option.MuxOption;
  return out;
}

config::TrojanServer ToServer(const TrojanOption& option, const std::string& listen) {
  config::TrojanServer out;
  out.Enable = true;
  out.Listen = listen;
  out.Users = option.Users;
  CopyStream(out, option);
  out.MuxOption = option.MuxOption;
  out.TrojanSSOption = option.SSOption;
  return out;
}

config::TuicServer ToServer(const TuicOption& option, const std::string& listen) {
  config::TuicServer out;
  // Copies the whole settings part in one assignment; only the switch and the listen address,
  // which come from outside those settings, are set separately. Hysteria2 and AnyTLS work the same
  // way.
  static_cast<config::TuicSettings&>(out) = option;
  out.Enable = true;
  out.Listen = listen;
  return out;
}

config::Hysteria2Server ToServer(const Hysteria2Option& option, const std::string& listen) {
  config::Hysteria2Server out;
  static_cast<config::Hysteria2Settings&>(out) = option;
  out.Enable = true;
  out.Listen = listen;
  return out;
}

config::AnyTLSServer ToServer(const AnyTLSOption& option, const std::string& listen) {
  config::AnyTLSServer out;
  static_cast<config::AnyTLSSettings&>(out) = option;
  out.Enable = true;
  out.Listen = listen;
  return out;
}

Result<std::shared_ptr<constant::InboundListener>> NewShadowSocks(ShadowSocksOption option) {
  // The first text is compared when configurations are checked for changes, the second appears
  // only in the log. Both are literals because they are stored as views and must outlive the
  // inbound.
  return Make(ServerKind<config::ShadowsocksServer>{"shadowsocks", "ShadowSocks", &StartShadowSocks},
              std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewVmess(VmessOption option) {
  return Make(ServerKind<config::VmessServer>{"vmess", "Vmess", &StartVmess}, std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewVless(VlessOption option) {
  return Make(ServerKind<config::VlessServer>{"vless", "Vless", &StartVless}, std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewTrojan(TrojanOption option) {
  return Make(ServerKind<config::TrojanServer>{"trojan", "Trojan", &StartTrojan}, std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewTuic(TuicOption option) {
  return Make(ServerKind<config::TuicServer>{"tuic", "Tuic", &StartTuic}, std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewHysteria2(Hysteria2Option option) {
  return Make(ServerKind<config::Hysteria2Server>{"hysteria2", "Hysteria2", &StartHysteria2},
              std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewAnyTLS(AnyTLSOption option) {
  return Make(ServerKind<config::AnyTLSServer>{"anytls", "AnyTLS", &StartAnyTLS}, std::move(option));
}

}  // namespace tarvok::listener::inbound
