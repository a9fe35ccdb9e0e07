/*
 * Opens QUIC connections to an upstream over sockets from its DNS dialer, and keeps the config and
 * TLS session cache they use. DialQUIC accepts only an IP literal with a port, so a host name has
 * to go through ResolveUDP first. One mutex guards config and cache, and Renew swaps both under
 * it, while connections already made keep the objects they hold.
 */
#include "dns/quic_dial.h"

#include "common/net/hostport.h"
#include "lib/quic/errors.h"

namespace tarvok::dns {

namespace net = common::net;
namespace q = lib::quic;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;

namespace {

constexpr auto kKeepAlive = 20 * q::kSecond;
// One server per upstream: a few sessions are plenty.
constexpr size_t kSessionCacheSize = 10;

}  // namespace

bool IsQUICRetryError(const lib::runtime::Error& err) {
  return Is(err, q::ErrApplicationNoError()) || Is(err, q::ErrIdleTimeout()) ||
         Is(err, q::ErrStatelessReset()) || Is(err, q::ErrTransportNoError());
}

QUICSettings::QUICSettings() { Renew(); }

std::shared_ptr<const q::Config> QUICSettings::Current() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::shared_ptr<lib::tls::Config> QUICSettings::WithSessionCache(const lib::tls::Config& tls) const {
  auto out = std::make_shared<lib::tls::Config>(tls);
  std::lock_guard lock(mu_);
  // With tickets disabled the copy keeps whatever cache the caller's settings had.
  if (!out->session_tickets_disabled) out->client_session_cache = sessions_;
  return out;
}

void QUICSettings::Renew() {
  auto cfg = std::make_shared<q::Config>();
  cfg->keep_alive = kKeepAlive;
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
  sessions_ = lib::tls::NewLRUClientSessionCache(kSessionCacheSize);
}

boost::asio::awaitable<Result<std::shared_ptr<common::quic::Connection>>> DialQUIC(
    lib::runtime::Context ctx, DNSDialer& dialer, const std::string& address,
    std::shared_ptr<const q::Config> cfg, QUICSettings* settings) {
  auto split = net::SplitHostPort(address);
  if (!split) co_return Fail(split.error());
  auto port = net::ParsePort(split->port);
  if (!port) co_return Fail(Errorf("address {}: invalid port", address));
  auto ip = lib::netip::ParseAddr(split->host);
  if (!ip) co_return Fail(Errorf("address {}: the host is not an IP address", address));
  const auto remote = net::Address::IP("udp", ip->Unmap(), *port);
  auto listen = dialer.ListenPacket(ctx, "udp", address);
  auto pc = co_await std::move(listen);
  if (!pc) co_return Fail(pc.error());
  // The handshake time-out of the settings, cut to what ctx leaves.
  if (auto deadline = ctx.Deadline()) {
    const q::Duration left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - lib::runtime::Context::Clock::now()).count();
    if (left < cfg->handshake_timeout) {
      auto shorter = std::make_shared<q::Config>(*cfg);
      // With 3 s left and a 5 s time-out the handshake gets 3 s; a deadline already past gives a
      // negative value, raised to 1 ms. The change goes into a copy because cfg is shared and
      // const.
      shorter->handshake_timeout = std::max(left, q::kMillisecond);
      cfg = std::move(shorter);
    }
  }
  auto dial = common::quic::Transport::DialOwned(std::move(*pc), remote, std::move(cfg));
  auto bounded = lib::runtime::RunUnder(ctx, std::move(dial));
  auto conn = co_await std::move(bounded);
  if (!conn) {
    // When ctx has ended, its error replaces the one the dial reports.
    if (auto e = ctx.Err()) co_return Fail(e);
    co_return Fail(conn.error());
  }
  if (settings && (*conn)->EarlyDataRejected()) settings->Renew();
  co_return std::move(*conn);
}

boost::asio::awaitable<Result<std::string>> ResolveUDP(lib::runtime::Context ctx, DNSDialer& dialer,
                                                      const std::string& address) {
  auto dial = dialer.DialContext(std::move(ctx), "udp", address);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  // Taken by value, so it stays usable after the connection is closed.
  const net::Address remote = (*c)->RemoteAddr();
  (void)(*c)->Close();
  if (remote.IsIP()) {
    const auto& ap = remote.AddrPort();
    // Drops the IPv6 zone and any IPv4 mapping, leaving a literal that DialQUIC can parse.
    co_return net::JoinHostPort(ap.Addr().Unmap().WithZone("").String(), std::to_string(ap.Port()));
  }
  co_return remote.String();
}

}  // namespace tarvok::dns
