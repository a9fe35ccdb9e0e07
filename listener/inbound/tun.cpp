/*
 * Wraps one TUN device as a named inbound. NewTun checks the base keys and builds the object
 * stopped; Listen then hands the record made by ToServer to StartTun, and Close takes the device
 * down again. The device pointer and the listening flag are separate state under one mutex, since
 * a device can exist without having started.
 */
#include "listener/inbound/tun.h"

#include <mutex>

#include "listener/inbound/option_config.h"
#include "listener/inbound/start.h"
#include "log/log.h"

namespace tarvok::listener::inbound {
namespace {

class TunInbound final : public constant::InboundListener {
 public:
  // tun_ is declared before config_ and so is built first: it must read option before config_
  // moves it away.
  TunInbound(Base base, TunOption option)
      : base_(std::move(base)), tun_(ToServer(option)),
        config_(std::make_shared<OptionConfig<TunOption>>("tun", std::move(option))) {}

  std::string Address() const override {
    std::lock_guard lock(mu_);
    return device_ && listening_ ? device_->Address() : std::string();
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    return CloseLocked();
  }

  std::shared_ptr<const constant::InboundConfig> Config() const override { return config_; }

  Status Listen(std::shared_ptr<constant::Tunnel> tunnel) override {
    // A repeated Listen replaces the device: the old one is closed first, and the result of that
    // close is ignored.
    std::lock_guard lock(mu_);
    (void)CloseLocked();
    Status started = StartTun(tun_, std::move(tunnel), config_->option().Additions(), device_);
    // On failure listening_ stays false, so Address is empty, while device_ may be set and is left
    // for Close.
    if (!started) return started;
    listening_ = true;
    log::Infoln("Tun[{}] proxy listening at: {}", base_.Name(), device_ ? device_->Address() : "");
    return {};
  }

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  Status CloseLocked() {
    listening_ = false;
    if (!device_) return {};
    // Taken out of device_ before closing, so a second Close finds nothing and succeeds even when
    // this one returned an error.
    std::shared_ptr<TunDevice> device = std::move(device_);
    device_.reset();
    return device->Close();
  }

  const Base base_;
  const config::Tun tun_;
  const std::shared_ptr<const OptionConfig<TunOption>> config_;
  mutable std::mutex mu_;
  // Also a device whose start failed part-way, until Close.
  std::shared_ptr<TunDevice> device_;
  bool listening_ = false;
};

}  // namespace

config::Tun ToServer(const TunOption& option) {
  config::Tun out;
  out.Enable = true;
  out.Device = option.Device;
  out.Stack = option.Stack;
  out.DNSHijack = option.DNSHijack;
  out.AutoRoute = option.AutoRoute;
  out.AutoDetectInterface = option.AutoDetectInterface;
  static_cast<config::TunLinkOptions&>(out) = static_cast<const config::TunLinkOptions&>(option);
  out.Inet4Address = option.Inet4Address;
  static_cast<config::TunRouteOptions&>(out) = static_cast<const config::TunRouteOptions&>(option);
  return out;
}

Result<std::shared_ptr<constant::InboundListener>> NewTun(TunOption option) {
  auto base = Base::New(option);
  if (!base) return Fail(base.error());
  return std::shared_ptr<constant::InboundListener>(
      std::make_shared<TunInbound>(std::move(*base), std::move(option)));
}

}  // namespace tarvok::listener::inbound
