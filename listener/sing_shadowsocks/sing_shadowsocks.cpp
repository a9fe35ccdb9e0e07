/*
 * Builds a Shadowsocks listener from its config and decides by the method name which extras it may
 * have. A name that ServedHere rejects goes straight to shadowsocks::New; for the others New first
 * fills a Carriers value with a dummy cipher, a ShadowTLS front or a kcptun carrier as the config
 * asks, then passes it on with the config. The front and the carrier are callbacks holding a
 * shared pointer to their server, which keeps it alive as long as they are. Both are made before
 * the listener, so a setting refused there returns before shadowsocks::New is called.
 */
#include "listener/sing_shadowsocks/sing_shadowsocks.h"

#include <array>

#include "common/net/hostport.h"
#include "listener/sing/sing.h"
#include "log/log.h"
#include "transport/kcptun/kcptun.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowtls/server.h"

namespace tarvok::listener::sing_shadowsocks {

namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace stls = transport::shadowtls;
using lib::runtime::Errorf;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// The size is written out by hand, so a new name needs a new count. A count that is too high still
// compiles but leaves empty entries at the end, and In would then accept an empty method name.
constexpr std::array<std::string_view, 22> kAead = {
    "aes-128-gcm",        "aes-192-gcm",        "aes-256-gcm",       "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305",
    "rabbit128-poly1305", "aes-128-ccm",        "aes-192-ccm",       "aes-256-ccm",
    "aes-128-gcm-siv",    "aes-256-gcm-siv",    "aegis-128l",        "aegis-256",
    "aez-384",            "deoxys-ii-256-128",  "lea-128-gcm",       "lea-192-gcm",
    "lea-256-gcm",        "ascon128",           "ascon128a"};
constexpr std::array<std::string_view, 6> k2022 = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"};

// Compares byte for byte: "AES-128-GCM" is not found although "aes-128-gcm" is in the table.
bool In(std::string_view name, std::span<const std::string_view> table) {
  return std::ranges::find(table, name) != table.end();
}

// Dest through the dispatcher, forced through the proxy named in Proxy
// when it is set; a wildcard name reuses the dialer with its own address.
Result<stls::HandshakeTarget> Target(const config::ShadowTLSHandshakeOptions& h,
                                     std::shared_ptr<constant::Tunnel> tunnel) {
  auto hp = net::SplitHostPort(h.Dest);
  if (!hp) return Fail(Errorf("shadow-tls handshake {}: {}", h.Dest, hp.error()));
  // The port is parsed here only to refuse a bad one while the listener is being made. The number
  // is dropped, since the target keeps h.Dest as text and the dialer below parses its address on
  // each call.
  if (auto port = net::ParsePort(hp->port); !port) {
    return Fail(Errorf("shadow-tls handshake {}: {}", h.Dest, port.error()));
  }
  auto dialer = std::make_shared<sing::Dialer>(std::move(tunnel), h.Proxy);
  // The lambda is itself a coroutine: address is copied into its frame, but dialer is read through
  // the lambda object, so the stored callable has to outlive a dial in progress.
  stls::HandshakeDialer dial =
      [dialer](std::string address) -> asio::awaitable<Result<std::shared_ptr<net::Conn>>> {
    auto hp = net::SplitHostPort(address);
    if (!hp) co_return Fail(hp.error());
    auto port = net::ParsePort(hp->port);
    if (!port) co_return Fail(port.error());
    // The host goes in as a domain name even when its text is an IP address.
    co_return dialer->DialContext({}, "tcp", net::Address::Domain("tcp", hp->host, *port));
  };
  return stls::HandshakeTarget{h.Dest, std::move(dial)};
}

// Named coroutines, so the servers live in their frames and not in the
// lambdas that start them.
asio::awaitable<void> Front(std::shared_ptr<stls::Server> server, std::shared_ptr<net::Conn> conn,
                            shadowsocks::Carriers::Serve serve) {
  // The outcome is dropped, so a failed connection ends here without a log line or an error to the
  // caller.
  auto serving = server->NewConnection({}, std::move(conn), std::move(serve));
  (void)co_await std::move(serving);
}

asio::awaitable<void> Kcp(std::shared_ptr<transport::kcptun::Server> server,
                          std::shared_ptr<net::PacketConn> socket,
                          std::function<void(std::shared_ptr<net::Conn>)> handler) {
  auto serving = server->Serve(std::move(socket), std::move(handler));
  (void)co_await std::move(serving);
}

// Sets carriers->front as its last step, so on any error the carriers are left as they were.
Status AddFront(const config::ShadowsocksServer& config, std::shared_ptr<constant::Tunnel> tunnel,
                shadowsocks::Carriers* carriers) {
  const auto& st = config.ShadowTLS;
  stls::ServerOption o;
  o.Version = int(st.Version);
  o.Password = st.Password;
  // Password and Users are both handed over whatever the version is; without Users the list stays
  // empty.
  if (st.Users) {
    for (const auto& u : *st.Users) o.Users.push_back({u.Name, u.Password});
  }
  auto target = Target(st.Handshake, tunnel);
  if (!target) return Fail(target.error());
  o.Handshake = std::move(*target);
  // For version 1 the map is not read at all, so even a malformed address in it does not make the
  // start fail.
  if (st.Version > 1 && st.HandshakeForServerName) {
    for (const auto& [name, h] : *st.HandshakeForServerName) {
      auto t = Target(h, tunnel);
      if (!t) return Fail(t.error());
      o.HandshakeForServerName.emplace(name, std::move(*t));
    }
  }
  o.StrictMode = st.StrictMode;
  // Matched exactly; any other text, such as "off" or "Authed", leaves the default of ServerOption
  // in place.
  if (st.WildcardSNI == "authed") o.Wildcard = stls::WildcardSNI::kAuthed;
  if (st.WildcardSNI == "all") {
    o.Wildcard = stls::WildcardSNI::kAll;
    log::Warnln("[ShadowSocks] shadow-tls wildcard-sni \"all\" on {}: any peer picks the "
                "handshake server by its server name, so this server dials hosts strangers choose",
                config.Listen);
  }
  auto server = stls::Server::New(std::move(o));
  if (!server) return Fail(server.error());
  // Not a coroutine itself: it copies the server into the frame of Front, so a running connection
  // does not depend on this lambda staying alive.
  carriers->front = [server = *server](std::shared_ptr<net::Conn> conn,
                                       shadowsocks::Carriers::Serve serve) {
    return Front(server, std::move(conn), std::move(serve));
  };
  return {};
}

// Copies the settings across unchanged; whether they are acceptable is decided by Server::New,
// whose error is returned before carriers is touched.
Status AddKcp(const config::ShadowsocksServer& config, shadowsocks::Carriers* carriers) {
  const auto& k = config.KcpTun;
  transport::kcptun::Config c;
  c.Key = k.Key;
  c.Crypt = k.Crypt;
  c.Mode = k.Mode;
  c.Conn = k.Conn;
  c.AutoExpire = k.AutoExpire;
  c.ScavengeTTL = k.ScavengeTTL;
  c.MTU = k.MTU;
  c.SndWnd = k.SndWnd;
  c.RcvWnd = k.RcvWnd;
  c.DataShard = k.DataShard;
  c.ParityShard = k.ParityShard;
  c.DSCP = k.DSCP;
  c.NoComp = k.NoComp;
  c.AckNodelay = k.AckNodelay;
  c.NoDelay = k.NoDelay;
  c.Interval = k.Interval;
  c.Resend = k.Resend;
  c.NoCongestion = k.NoCongestion;
  c.SockBuf = k.SockBuf;
  c.SmuxVer = k.SmuxVer;
  c.SmuxBuf = k.SmuxBuf;
  c.StreamBuf = k.StreamBuf;
  c.KeepAlive = k.KeepAlive;
  auto server = transport::kcptun::Server::New(std::move(c));
  if (!server) return Fail(server.error());
  carriers->kcp = [server = *server](std::shared_ptr<net::PacketConn> socket,
                                     std::function<void(std::shared_ptr<net::Conn>)> handler) {
    return Kcp(server, std::move(socket), std::move(handler));
  };
  return {};
}

}  // namespace

bool ServedHere(std::string_view method) {
  return method == "none" || In(method, kAead) || In(method, k2022);
}

Result<std::shared_ptr<shadowsocks::Listener>> New(const config::ShadowsocksServer& config,
                                                   std::shared_ptr<constant::Tunnel> tunnel,
                                                   adapter::inbound::Additions additions) {
  // Leaves before ShadowTLS and KcpTun are looked at, so for these methods even broken settings
  // there have no effect.
  if (!ServedHere(config.Cipher)) return shadowsocks::New(config, std::move(tunnel), std::move(additions));
  shadowsocks::Carriers carriers;
  if (config.Cipher == "none") {
    carriers.cipher = transport::shadowsocks::core::NewDummyCipher();
    log::Warnln("[ShadowSocks] method none on {}: no password, anyone who reaches these "
                "addresses can use this server",
                config.Listen);
  }
  if (config.ShadowTLS.Enable) {
    // The tunnel is copied here, not moved, because shadowsocks::New still needs it below.
    if (auto st = AddFront(config, tunnel, &carriers); !st) return Fail(st.error());
  }
  if (config.KcpTun.Enable) {
    if (auto st = AddKcp(config, &carriers); !st) return Fail(st.error());
  }
  return shadowsocks::New(config, std::move(tunnel), std::move(additions), std::move(carriers));
}

}  // namespace tarvok::listener::sing_shadowsocks
