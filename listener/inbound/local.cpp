/*
 * Runs plain proxy front ends for one configured inbound, all six kinds sharing one class
 * template. Make derives the address base from the option record and builds the inbound. Listen
 * then walks the base's addresses, and StartAt opens the listeners each one needs, collecting them
 * in a TCP and a UDP list. Address reads those lists and Close empties them, all under one mutex.
 * The record type picks the branch at compile time; the run-time kind settles the rest, such as
 * SOCKS against mixed and the log text.
 */
#include "listener/inbound/local.h"

#include <mutex>
#include <type_traits>

#include <fmt/format.h>

#include "listener/config/auth_server.h"
#include "listener/http/server.h"
#include "listener/inbound/option_config.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tunnel/tunnel.h"
#include "log/log.h"

namespace tarvok::listener::inbound {
namespace {

// The values index kNames in KindName, so both lists must keep the same order and length: kRedir
// is 3 and yields "redir".
enum class Kind { kHTTP, kSocks, kMixed, kRedir, kTProxy, kTunnel };

std::string_view KindName(Kind kind) {
  constexpr std::string_view kNames[] = {"http", "socks", "mixed", "redir", "tproxy", "tunnel"};
  return kNames[static_cast<int>(kind)];
}

// Option decides which StartAt branch is compiled. kind_ is still needed because SOCKS and mixed
// share one record type, and so one instantiation.
template <typename Option>
class FrontEndInbound final : public constant::InboundListener {
 public:
  FrontEndInbound(Kind kind, Base base, Option option)
      : kind_(kind), base_(std::move(base)),
        config_(std::make_shared<OptionConfig<Option>>(KindName(kind), std::move(option))) {}

  std::string Address() const override {
    std::lock_guard lock(mu_);
    return BoundLocked();
  }

  // A listener that fails to close does not stop the others from being closed; errors are gathered
  // along the way. Both lists are emptied even after failures, so a second Close finds nothing to
  // do and succeeds, and Address turns empty.
  Status Close() override {
    std::lock_guard lock(mu_);
    std::vector<Error> errors;
    const char* tcp_kind = kind_ == Kind::kRedir ? "redir" : "tcp";
    for (const auto& l : tcp_) {
      if (Status st = l->Close(); !st) {
        errors.push_back(Errorf("close {} listener {} err: {}", tcp_kind, l->Address(), st.error()));
      }
    }
    for (const auto& l : udp_) {
      if (Status st = l->Close(); !st) {
        errors.push_back(Errorf("close udp listener {} err: {}", l->Address(), st.error()));
      }
    }
    tcp_.clear();
    udp_.clear();
    if (errors.empty()) return {};
    // A single error is returned as it is; only two or more are joined.
    if (errors.size() == 1) return Fail(std::move(errors.front()));
    return Fail(Error::Join(std::move(errors)));
  }

  std::shared_ptr<const constant::InboundConfig> Config() const override { return config_; }

  // Addresses start in the base's order and the first failure ends the call. With three addresses
  // where the second fails, the first keeps listening and the third is never tried, so the caller
  // must Close to release what was opened.
  Status Listen(std::shared_ptr<constant::Tunnel> tunnel) override {
    const Option& option = config_->option();
    std::lock_guard lock(mu_);
    for (const std::string& addr : base_.Addresses()) {
      if (Status st = StartAt(option, addr, tunnel); !st) return st;
    }
    // Address() would lock mu_ a second time, which std::mutex does not allow, hence the helper
    // that expects the lock to be held.
    std::string bound = BoundLocked();
    switch (kind_) {
      case Kind::kHTTP:
        log::Infoln("HTTP[{}] proxy listening at: {}", base_.Name(), bound);
        break;
      case Kind::kSocks:
        log::Infoln("SOCKS[{}] proxy listening at: {}", base_.Name(), bound);
        break;
      case Kind::kMixed:
        log::Infoln("Mixed(http+socks)[{}] proxy listening at: {}", base_.Name(), bound);
        break;
      case Kind::kRedir:
        log::Infoln("Redir[{}] proxy listening at: {}", base_.Name(), bound);
        break;
      case Kind::kTProxy:
        log::Infoln("TProxy[{}] proxy listening at: {}", base_.Name(), bound);
        break;
      case Kind::kTunnel:
        // The switch is compiled for every Option, but only TunnelOption has Target; without the
        // compile-time check the other instantiations would not build.
        if constexpr (std::is_same_v<Option, TunnelOption>) {
          log::Infoln("Tunnel[{}]({})proxy listening at: {}", base_.Name(), option.Target, bound);
        }
        break;
    }
    return {};
  }

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  // The port forward shows its networks: tcp://a,tcp://b,udp://a.
  std::string BoundLocked() const {
    // For kinds other than the port forward the UDP side is left out: a SOCKS inbound on one
    // address with its relay running still reports that address once, without a scheme.
    std::string out;
    auto add = [&](std::string_view scheme, const std::string& addr) {
      if (!out.empty()) out += ',';
      out += scheme;
      out += addr;
    };
    const bool forward = kind_ == Kind::kTunnel;
    for (const auto& l : tcp_) add(forward ? "tcp://" : "", l->Address());
    if (forward) {
      for (const auto& l : udp_) add("udp://", l->Address());
    }
    return out;
  }

  // The address record of a front end with the inbound's users and TLS.
  template <typename O>
  static config::AuthServer ServerFor(const O& option, const std::string& addr) {
    config::AuthServer server;
    server.Enable = true;
    server.Listen = addr;
    // A store of its own for every address.
    server.AuthStore = GetAuthStore(option.Users);
    server.Certificate = option.Certificate;
    server.PrivateKey = option.PrivateKey;
    server.ClientAuthType = option.ClientAuthType;
    server.ClientAuthCert = option.ClientAuthCert;
    server.EchKey = option.EchKey;
    server.RealityConfig = ToServer(option.RealityConfig);
    return server;
  }

  // R is a template parameter so that factories with different result types fit, as long as the
  // listener converts to the list's pointer type. A failed start adds nothing to the list. The
  // caller must hold mu_.
  template <typename R>
  Status KeepTCP(R started) {
    if (!started) return Fail(started.error());
    tcp_.push_back(std::move(*started));
    return {};
  }
  template <typename R>
  Status KeepUDP(R started) {
    if (!started) return Fail(started.error());
    udp_.push_back(std::move(*started));
    return {};
  }

  // Starts what one address runs; what started before a failure stays in
  // the lists until Close.
  Status StartAt(const Option& option, const std::string& addr,
                 const std::shared_ptr<constant::Tunnel>& dispatcher) {
    if constexpr (std::is_same_v<Option, HTTPOption>) {
      return KeepTCP(http::NewWithConfig(ServerFor(option, addr), dispatcher, option.Additions()));
    } else if constexpr (std::is_same_v<Option, SocksOption>) {
      // The record type is the same for SOCKS and mixed, so this choice has to be made at run
      // time.
      Status st = kind_ == Kind::kSocks
                      ? KeepTCP(socks::NewWithConfig(ServerFor(option, addr), dispatcher,
                                                     option.Additions()))
                      : KeepTCP(mixed::NewWithConfig(ServerFor(option, addr), dispatcher,
                                                     option.Additions()));
      // The relay starts only once the TCP side is up. With UDP off, st is already a success and
      // is returned as the result.
      if (!st || !option.UDP) return st;
      return KeepUDP(socks::NewUDP(addr, dispatcher, option.Additions()));
    } else if constexpr (std::is_same_v<Option, RedirOption>) {
      return KeepTCP(redir::New(addr, dispatcher, option.Additions()));
    } else if constexpr (std::is_same_v<Option, TProxyOption>) {
      if (Status st = KeepTCP(tproxy::New(addr, dispatcher, option.Additions())); !st) return st;
      if (!option.UDP) return {};
      return KeepUDP(tproxy::NewUDP(addr, dispatcher, option.Additions()));
    } else {
      static_assert(std::is_same_v<Option, TunnelOption>);
      // Networks start in configured order, and an empty list opens nothing yet succeeds.
      for (const std::string& network : option.Network) {
        Status st;
        if (network == "tcp") {
          st = KeepTCP(tunnel::New(addr, option.Target, option.SpecialProxy, dispatcher,
                                   option.Additions()));
        } else if (network == "udp") {
          st = KeepUDP(tunnel::NewUDP(addr, option.Target, option.SpecialProxy, dispatcher,
                                      option.Additions()));
        } else {
          // st keeps its default success here, so the loop goes on: "tcp", "sctp", "udp" starts
          // the first, warns about the second and starts the third.
          log::Warnln("unknown network type: {}, passed", network);
        }
        if (!st) return st;
      }
      return {};
    }
  }

  const Kind kind_;
  const Base base_;
  // Never changed after construction, so Config can hand it out without taking mu_.
  const std::shared_ptr<const OptionConfig<Option>> config_;
  // Guards tcp_ and udp_; mutable because the const Address locks it too.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<http::Listener>> tcp_;
  std::vector<std::shared_ptr<socks::UDPListener>> udp_;
};

template <typename Option>
Result<std::shared_ptr<constant::InboundListener>> Make(Kind kind, Option option) {
  // Base::New has to read the option before it is moved into the inbound below.
  auto base = Base::New(option);
  if (!base) return Fail(base.error());
  return std::shared_ptr<constant::InboundListener>(
      std::make_shared<FrontEndInbound<Option>>(kind, std::move(*base), std::move(option)));
}

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> NewHTTP(HTTPOption option) {
  return Make(Kind::kHTTP, std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewSocks(SocksOption option) {
  return Make(Kind::kSocks, std::move(option));
}
// MixedOption is an alias of SocksOption, so only the kind passed here sets this inbound apart
// from NewSocks.
Result<std::shared_ptr<constant::InboundListener>> NewMixed(MixedOption option) {
  return Make(Kind::kMixed, std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewRedir(RedirOption option) {
  return Make(Kind::kRedir, std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewTProxy(TProxyOption option) {
  return Make(Kind::kTProxy, std::move(option));
}
Result<std::shared_ptr<constant::InboundListener>> NewTunnel(TunnelOption option) {
  return Make(Kind::kTunnel, std::move(option));
}

}  // namespace tarvok::listener::inbound
