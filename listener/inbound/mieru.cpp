/*
 * Adapts a mieru server to the common inbound interface. Building an inbound validates the option,
 * turns it into a server configuration and stores that in the server. Listen starts the server and
 * spawns a loop that accepts requests and hands each to the handler in a task of its own. The loop
 * shares ownership of the server and ends by itself when an accept fails after the server has
 * stopped, so Close only has to stop the server.
 */
#include "listener/inbound/mieru.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "adapter/inbound/listen.h"
#include "common/net/accept.h"
#include "common/net/hostport.h"
#include "lib/runtime/runtime.h"
#include "listener/inbound/option_config.h"
#include "listener/inbound/server.h"
#include "listener/inbound/start.h"
#include "log/log.h"

namespace tarvok::listener::inbound {
namespace {

namespace asio = boost::asio;

using Handler = asio::awaitable<void> (*)(std::shared_ptr<common::net::Conn>,
                                          std::shared_ptr<constant::Tunnel>, MieruRequest,
                                          adapter::inbound::Additions);

// The transport match is case-sensitive, so "tcp" is refused. Users are checked in name order, as
// the map sorts them, and the first bad entry decides the error.
Status ValidateMieruOption(const MieruOption& option) {
  if (option.Transport != "TCP" && option.Transport != "UDP") {
    return Fail("transport must be TCP or UDP");
  }
  if (option.Users.empty()) return Fail("users is empty");
  for (const auto& [name, password] : option.Users) {
    if (name.empty()) return Fail("username is empty");
    if (password.empty()) return Fail("password is empty");
  }
  return {};
}

// Accepts until an accept fails while the server no longer runs. Other
// failures pause the loop (5 ms doubling to 1 s, reset by a success): a
// lasting one such as running out of descriptors would otherwise spin a
// core.
asio::awaitable<void> AcceptRequests(std::shared_ptr<MieruServer> server,
                                     std::shared_ptr<constant::Tunnel> tunnel,
                                     adapter::inbound::Additions additions, Handler handle) {
  auto ex = co_await asio::this_coro::executor;
  common::net::AcceptBackoff backoff;
  for (;;) {
    auto next_request = server->Accept();
    auto accepted = co_await std::move(next_request);
    if (!accepted) {
      // This test must come before the pause: it is the loop's only way out, reached when the
      // server has stopped and its accept fails.
      if (!server->IsRunning()) co_return;
      asio::steady_timer pause(ex, backoff.Failed());
      // as_tuple returns a wait error as a value instead of throwing it, so an interrupted pause
      // simply leads to the next accept.
      auto paused = pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(paused);
      continue;
    }
    backoff.Succeeded();
    auto [conn, request] = std::move(*accepted);
    // Spawned rather than awaited, so a long-lived connection does not hold up the next accept.
    // The connection and request are moved in, while tunnel and additions are copied because later
    // requests need them too.
    lib::runtime::Spawn(ex, handle(std::move(conn), tunnel, std::move(request), additions));
  }
}

class MieruInbound final : public constant::InboundListener {
 public:
  MieruInbound(Base base, MieruOption option, std::shared_ptr<MieruServer> server, Handler handle)
      : base_(std::move(base)),
        config_(std::make_shared<OptionConfig<MieruOption>>("mieru", std::move(option))),
        server_(std::move(server)), handle_(handle) {}

  // The configured addresses; port 0 is not resolved.
  std::string Address() const override { return base_.RawAddress(); }

  // Does nothing without a server, or when it is neither started nor running, so repeated calls
  // are harmless once it has stopped. started_ is cleared before Stop, so if Stop fails, a later
  // Close tries again only while the server still reports running.
  Status Close() override {
    std::lock_guard lock(mu_);
    // Also a server whose start failed part-way: it may hold sockets.
    if (!server_ || !(started_ || server_->IsRunning())) return {};
    started_ = false;
    return server_->Stop();
  }

  std::shared_ptr<const constant::InboundConfig> Config() const override { return config_; }

  Status Listen(std::shared_ptr<constant::Tunnel> tunnel) override {
    std::lock_guard lock(mu_);
    // An inbound built without a server can still be constructed and queried; the lack shows up
    // only here.
    if (!server_) return Fail(ErrNotSupported("mieru"));
    if (!server_->IsRunning()) {
      // Set before Start so that Close also stops a server whose start failed and which does not
      // report running.
      started_ = true;
      if (Status st = server_->Start(); !st) {
        return Fail(Errorf("failed to start mieru server: {}", st.error()));
      }
    }
    // The loop gets its own references to the server and tunnel and a copy of the additions, so it
    // does not depend on this inbound staying alive.
    lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(),
                        AcceptRequests(server_, std::move(tunnel), config_->option().Additions(),
                                       handle_));
    log::Infoln("Mieru[{}] proxy listening at: {}", base_.Name(), base_.RawAddress());
    return {};
  }

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  const Base base_;
  const std::shared_ptr<const OptionConfig<MieruOption>> config_;
  // Guards started_ and keeps Listen and Close from overlapping, so Start and Stop never run at
  // the same time through this inbound.
  std::mutex mu_;
  const std::shared_ptr<MieruServer> server_;
  bool started_ = false;  // Start was called since the last Close
  const Handler handle_;
};

}  // namespace

Result<std::string> MieruListenerFactory::BindAddress(std::string_view address) const {
  auto split = common::net::SplitHostPort(address);
  if (!split) return Fail(split.error());
  return common::net::JoinHostPort(host_.String(), split->port);
}

Result<std::shared_ptr<common::net::Listener>> MieruListenerFactory::Listen(
    asio::any_io_executor ex, std::string_view network, std::string_view address) const {
  auto bind = BindAddress(address);
  if (!bind) return Fail(bind.error());
  return adapter::inbound::Listen(std::move(ex), network, *bind);
}

Result<std::shared_ptr<common::net::PacketConn>> MieruListenerFactory::ListenPacket(
    asio::any_io_executor ex, std::string_view network, std::string_view address) const {
  auto bind = BindAddress(address);
  if (!bind) return Fail(bind.error());
  return adapter::inbound::ListenPacket(std::move(ex), network, *bind);
}

// All bindings carry the one protocol the option names. Ranges 2000-2000 and 3000-3010 give two
// bindings: the first with Port 2000, the second with PortRange "3000-3010" and Port left at 0.
Result<MieruServerConfig> BuildMieruServerConfig(const MieruOption& option, const Base& base) {
  if (Status st = ValidateMieruOption(option); !st) {
    return Fail(Errorf("failed to validate mieru option: {}", st.error()));
  }
  if (base.Ports().Empty()) return Fail("port is not set");
  // Validation has already limited Transport to two values, so anything but "TCP" is "UDP" here.
  const MieruProtocol protocol =
      option.Transport == "TCP" ? MieruProtocol::kTCP : MieruProtocol::kUDP;
  MieruServerConfig out;
  for (const auto& range : base.Ports().Ranges()) {
    MieruPortBinding binding;
    binding.Protocol = protocol;
    if (range.Start() == range.End()) {
      binding.Port = range.Start();
    } else {
      binding.PortRange = fmt::format("{}-{}", range.Start(), range.End());
    }
    out.PortBindings.push_back(std::move(binding));
  }
  for (const auto& [name, password] : option.Users) out.Users.push_back({name, password});
  // One factory serves both streams and packets, so both bind the same host.
  auto factory = std::make_shared<const MieruListenerFactory>(base.ListenAddr());
  out.StreamListenerFactory = factory;
  out.PacketListenerFactory = factory;
  return out;
}

// The option is read twice, for the base and for the configuration, before it is moved into the
// inbound. Both checks run even with a null server, so a bad option fails the same way in either
// case; only the Store step is skipped.
Result<std::shared_ptr<constant::InboundListener>> NewMieruWith(MieruOption option,
                                                                std::shared_ptr<MieruServer> server,
                                                                Handler handle) {
  auto base = Base::New(option);
  if (!base) return Fail(base.error());
  auto config = BuildMieruServerConfig(option, *base);
  if (!config) return Fail(Errorf("failed to build mieru server config: {}", config.error()));
  if (server) {
    if (Status st = server->Store(std::move(*config)); !st) {
      return Fail(Errorf("failed to store mieru server config: {}", st.error()));
    }
  }
  return std::shared_ptr<constant::InboundListener>(std::make_shared<MieruInbound>(
      std::move(*base), std::move(option), std::move(server), handle));
}

Result<std::shared_ptr<constant::InboundListener>> NewMieru(MieruOption option) {
  return NewMieruWith(std::move(option), NewMieruServer(), &HandleMieru);
}

}  // namespace tarvok::listener::inbound
