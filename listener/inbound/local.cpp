#include "listener/inbound/local.h"

#include <mutex>

#include <fmt/format.h>

#include "listener/config/auth_server.h"
#include "listener/http/server.h"
#include "listener/mixed/mixed.h"
#include "listener/socks/socks.h"
#include "log/log.h"

namespace tarvok::listener::inbound {
namespace {

enum class Kind { kHTTP, kSocks, kMixed };

// The option record as the listener manager compares it: an unchanged
// record keeps the running inbound. The kind counts too: SOCKS and mixed
// share one record, and a SOCKS port turned into a mixed one must restart.
template <typename Option>
class OptionConfig final : public constant::InboundConfig {
 public:
  OptionConfig(Kind kind, Option option) : kind_(kind), option_(std::move(option)) {}
  bool Equal(const constant::InboundConfig& other) const override {
    const auto* o = dynamic_cast<const OptionConfig*>(&other);
    return o && o->kind_ == kind_ && o->option_ == option_;
  }
  std::string Name() const override { return option_.NameStr; }
  const Option& option() const { return option_; }

 private:
  Kind kind_;
  Option option_;
};

config::RealityConfig ToServerReality(const std::optional<RealityConfig>& r) {
  config::RealityConfig out;
  if (!r) return out;
  out.Dest = r->Dest;
  out.PrivateKey = r->PrivateKey;
  out.ShortID = r->ShortID;
  out.ServerNames = r->ServerNames;
  out.MaxTimeDifference = r->MaxTimeDifference;
  out.Proxy = r->Proxy;
  out.LimitFallbackUpload = {r->LimitFallbackUpload.AfterBytes,
                             r->LimitFallbackUpload.BytesPerSec,
                             r->LimitFallbackUpload.BurstBytesPerSec};
  out.LimitFallbackDownload = {r->LimitFallbackDownload.AfterBytes,
                               r->LimitFallbackDownload.BytesPerSec,
                               r->LimitFallbackDownload.BurstBytesPerSec};
  return out;
}

template <typename Option>
class FrontEndInbound final : public constant::InboundListener {
 public:
  FrontEndInbound(Kind kind, Base base, Option option)
      : kind_(kind), base_(std::move(base)),
        config_(std::make_shared<OptionConfig<Option>>(kind, std::move(option))) {}

  std::string Address() const override {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : tcp_) {
      if (!out.empty()) out += ',';
      out += l->Address();
    }
    return out;
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    std::vector<Error> errors;
    for (const auto& l : tcp_) {
      if (Status st = l->Close(); !st) {
        errors.push_back(Errorf("close tcp listener {} err: {}", l->Address(), st.error()));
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
    if (errors.size() == 1) return Fail(std::move(errors.front()));
    return Fail(Error::Join(std::move(errors)));
  }

  std::shared_ptr<const constant::InboundConfig> Config() const override { return config_; }

  Status Listen(std::shared_ptr<constant::Tunnel> tunnel) override {
    const Option& option = config_->option();
    std::lock_guard lock(mu_);
    for (const std::string& addr : base_.Addresses()) {
      config::AuthServer server;
      server.Enable = true;
      server.Listen = addr;
      server.AuthStore = GetAuthStore(option.Users);
      server.Certificate = option.Certificate;
      server.PrivateKey = option.PrivateKey;
      server.ClientAuthType = option.ClientAuthType;
      server.ClientAuthCert = option.ClientAuthCert;
      server.EchKey = option.EchKey;
      server.RealityConfig = ToServerReality(option.RealityConfig);
      auto tcp = StartTCP(server, tunnel, option.Additions());
      if (!tcp) return Fail(tcp.error());
      tcp_.push_back(std::move(*tcp));
      if (ServesUDP(option)) {
        auto udp = socks::NewUDP(addr, tunnel, option.Additions());
        if (!udp) return Fail(udp.error());
        udp_.push_back(std::move(*udp));
      }
    }
    std::string bound;
    for (const auto& l : tcp_) bound += (bound.empty() ? "" : ",") + l->Address();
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
    }
    return {};
  }

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  Result<std::shared_ptr<http::Listener>> StartTCP(const config::AuthServer& server,
                                                   std::shared_ptr<constant::Tunnel> tunnel,
                                                   adapter::inbound::Additions additions) const {
    switch (kind_) {
      case Kind::kHTTP:
        return http::NewWithConfig(server, std::move(tunnel), std::move(additions));
      case Kind::kSocks:
        return socks::NewWithConfig(server, std::move(tunnel), std::move(additions));
      case Kind::kMixed:
        return mixed::NewWithConfig(server, std::move(tunnel), std::move(additions));
    }
    return Fail("unknown front end");
  }

  static bool ServesUDP(const HTTPOption&) { return false; }
  static bool ServesUDP(const SocksOption& o) { return o.UDP; }

  const Kind kind_;
  const Base base_;
  const std::shared_ptr<const OptionConfig<Option>> config_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<http::Listener>> tcp_;
  std::vector<std::shared_ptr<socks::UDPListener>> udp_;
};

template <typename Option>
Result<std::shared_ptr<constant::InboundListener>> Make(Kind kind, Option option) {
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
Result<std::shared_ptr<constant::InboundListener>> NewMixed(MixedOption option) {
  return Make(Kind::kMixed, std::move(option));
}

}  // namespace tarvok::listener::inbound
