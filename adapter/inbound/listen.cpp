/*
 * Opens the TCP and UDP sockets for inbound listeners. An address text passes through PreResolve,
 * which replaces localhost and refuses other names, then ListenAddress, which turns it into an IP
 * and port. Listen then adds the process-wide Fast Open, Multipath and keep-alive settings as they
 * stand at that moment. Later changes to the settings reach listeners opened afterwards, not those
 * already open.
 */
#include "adapter/inbound/listen.h"

#include <shared_mutex>

#include "adapter/inbound/inbound.h"
#include "common/net/hostport.h"
#include "common/net/rawconn.h"
#include "common/net/tcp_listen.h"
#include "component/keepalive/keepalive.h"

namespace tarvok::adapter::inbound {

namespace {

using lib::runtime::Fail;
using lib::runtime::Result;

// kDefault and kOff both open plain TCP; kOn is the one that asks for Multipath.
enum class MPTCPStatus { kDefault, kOn, kOff };

using Nanos = std::chrono::nanoseconds;

// The mutex guards the other fields: setters and the keep-alive callback lock it exclusively,
// readers and Listen share it.
struct ListenConfig {
  std::shared_mutex mu;
  bool tfo_off = true;
  MPTCPStatus mptcp = MPTCPStatus::kDefault;
  // Given to accepted connections: negative off, 0 the socket layer's
  // default period.
  Nanos keep_alive{0};
};

ListenConfig& Config() {
  // A local static, because the initializer below registers a callback that uses it and may run
  // before other globals are built.
  static ListenConfig c;
  return c;
}

// Follows the global keep-alive switch for listeners opened from now on.
const bool kKeepAliveFollowed = [] {
  (void)component::keepalive::DisableKeepAliveCallback().Register([](bool off) {
    // Exclusive, since the switch can be flipped while another thread is opening a listener.
    std::unique_lock lock(Config().mu);
    Config().keep_alive = off ? Nanos(-1) : component::keepalive::KeepAliveInterval();
  });
  // The value carries nothing; the constant exists so that the registration runs during static
  // initialization.
  return true;
}();

// Accept queue for clients that open with TCP Fast Open data.
constexpr int kFastOpenQueue = 256;

// Gives every accepted connection the keep-alive period its listener was
// opened with, for Multipath TCP listeners, whose accepted sockets are not
// known to copy the listening socket's keep-alive settings.
class KeepAliveListener final : public common::net::Listener {
 public:
  KeepAliveListener(std::shared_ptr<common::net::Listener> inner, Nanos period)
      : inner_(std::move(inner)), period_(period) {}

  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Accept() override {
    auto accepting = inner_->Accept();
    auto c = co_await std::move(accepting);
    // A failed accept is passed on untouched; there is no connection to set up.
    if (c) Apply(**c);
    co_return c;
  }
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Accept(
      boost::asio::any_io_executor conn_executor) override {
    auto accepting = inner_->Accept(std::move(conn_executor));
    auto c = co_await std::move(accepting);
    if (c) Apply(**c);
    co_return c;
  }
  common::net::Address Addr() const override { return inner_->Addr(); }
  lib::runtime::Status Close() override { return inner_->Close(); }
  std::shared_ptr<common::net::Listener> Share(boost::asio::any_io_executor ex) override {
    auto share = inner_->Share(std::move(ex));
    if (share == nullptr) return nullptr;
    // Wrapped again with the same period, or connections accepted through the share would miss the
    // setting.
    return std::make_shared<KeepAliveListener>(std::move(share), period_);
  }

 private:
  void Apply(common::net::Conn& c) const {
    auto* accessor = common::net::FindCapability<common::net::RawConnAccessor>(&c);
    // A connection without raw socket access is still handed out, just without the period applied.
    if (accessor == nullptr) return;
    auto raw = accessor->SyscallConn();
    if (!raw) return;
    // Keep-alive only speeds up finding dead peers: a refusal is ignored.
    (void)(*raw)->Control(
        [period = period_](int fd) { (void)component::keepalive::ApplyKeepAlive(fd, period); });
  }

  std::shared_ptr<common::net::Listener> inner_;
  Nanos period_;
};

// Picks ::1 for localhost; the plain names such as "tcp" count as IPv4 there.
bool Is6Network(std::string_view n) { return n == "ip6" || n == "tcp6" || n == "udp6"; }

// Exact names, without a prefix match: "unix" or a misspelled name makes PreResolve return the
// address as it came.
bool KnownNetwork(std::string_view n) {
  return n == "ip" || n == "ip4" || n == "ip6" || n == "tcp" || n == "tcp4" || n == "tcp6" ||
         n == "udp" || n == "udp4" || n == "udp6";
}

}  // namespace

void SetTfo(bool open) {
  std::unique_lock lock(Config().mu);
  Config().tfo_off = !open;
}
bool Tfo() {
  std::shared_lock lock(Config().mu);
  return !Config().tfo_off;
}
void SetMPTCP(bool open) {
  std::unique_lock lock(Config().mu);
  Config().mptcp = open ? MPTCPStatus::kOn : MPTCPStatus::kOff;
}
bool MPTCP() {
  std::shared_lock lock(Config().mu);
  return Config().mptcp == MPTCPStatus::kOn;
}

Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  if (!KnownNetwork(network)) return std::string(address);
  std::string host, port;
  // Text without a port passes here and is refused later by ListenAddress. An empty host, as in
  // ":7890", is kept because it means every local address.
  if (!SplitHostPort(address, &host, &port) || host.empty()) return std::string(address);
  if (host == "localhost") {
    return JoinHostPort(Is6Network(network) ? "::1" : "127.0.0.1", port);
  }
  // Names are not looked up: a host that is not an IP literal is an error.
  if (!lib::netip::ParseAddr(host)) {
    return Fail(lib::runtime::Errorf("invalid network address: {}", address));
  }
  return std::string(address);
}

Result<common::net::Address> ListenAddress(std::string_view network, std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return Fail(lib::runtime::Errorf("listen {}: address {}: missing port in address", network,
                                     address));
  }
  auto parsed_port = common::net::ParsePort(port);
  if (!parsed_port) {
    return Fail(lib::runtime::Errorf("listen {}: address {}: invalid port", network, address));
  }
  const uint16_t p = *parsed_port;
  lib::netip::Addr ip;
  if (host.empty()) {
    bool v4 = network.ends_with('4');
    ip = v4 ? lib::netip::Addr::IPv4Unspecified() : lib::netip::Addr::IPv6Unspecified();
  } else {
    auto parsed = lib::netip::ParseAddr(host);
    if (!parsed) return Fail(lib::runtime::Errorf("invalid network address: {}", address));
    ip = *parsed;
  }
  // Drops the family digit, so "tcp6" becomes "tcp"; the IP itself now carries the family.
  std::string net(network.substr(0, 3));
  return common::net::Address::IP(net, ip, p);
}

Result<std::shared_ptr<common::net::Listener>> Listen(boost::asio::any_io_executor ex,
                                                      std::string_view network,
                                                      std::string_view address) {
  // Has to come before ListenAddress, which takes only IP literals and would refuse "localhost".
  auto resolved = PreResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  auto addr = ListenAddress(network, *resolved);
  if (!addr) return Fail(addr.error());
  // Held until the socket is open, so the options of one listener come from a single state and a
  // setter waits until then.
  std::shared_lock lock(Config().mu);
  common::net::ListenTCPOptions opts;
  opts.fast_open_queue = Config().tfo_off ? 0 : kFastOpenQueue;
  opts.multipath = Config().mptcp == MPTCPStatus::kOn;
  const Nanos period = Config().keep_alive;
  // Keep-alive only speeds up finding dead peers: a refusal is ignored.
  opts.setup = [period](int fd) { (void)component::keepalive::ApplyKeepAlive(fd, period); };
  auto l = common::net::ListenTCP(std::move(ex), *addr, opts);
  // Plain TCP listeners and failures are returned as they are; the wrapper is added when Multipath
  // was asked for, even if the kernel may have given plain TCP.
  if (!l || !opts.multipath) return l;
  return std::shared_ptr<common::net::Listener>(
      std::make_shared<KeepAliveListener>(std::move(*l), period));
}

Result<std::shared_ptr<common::net::PacketConn>> ListenPacket(boost::asio::any_io_executor ex,
                                                              std::string_view network,
                                                              std::string_view address) {
  // Same address rules as Listen, but Fast Open, Multipath and keep-alive do not apply to a packet
  // socket.
  auto resolved = PreResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  auto addr = ListenAddress(network, *resolved);
  if (!addr) return Fail(addr.error());
  std::shared_lock lock(Config().mu);
  return common::net::ListenUDP(std::move(ex), *addr);
}

std::vector<std::string> SplitListen(std::string_view listen) {
  std::vector<std::string> out;
  for (;;) {
    size_t comma = listen.find(',');
    // With no comma left, substr up to npos takes the whole rest, so the last part is added before
    // the return. The result has one entry more than the text has commas.
    out.emplace_back(listen.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    listen.remove_prefix(comma + 1);
  }
}

}  // namespace tarvok::adapter::inbound
