#include "listener/trojan/server.h"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lib/mux/smux/smux.h"
#include "lib/runtime/context.h"
#include "lib/runtime/runtime.h"
#include "listener/sing/sing.h"
#include "listener/tls/carrier.h"
#include "log/log.h"
#include "transport/mux/pump.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/trojan/conn.h"

namespace tarvok::listener::trojan {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace trojan = transport::trojan;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Runtime;
using lib::runtime::Status;

constexpr std::chrono::seconds kRequestTimeout{30};

// What every connection reads; fixed once New has returned.
struct Shared {
  std::map<std::string, std::string> keys;  // Trojan key -> user name
  std::shared_ptr<sing::ListenerHandler> handler;
  std::shared_ptr<const transport::shadowsocks::core::Cipher> ss_cipher;
};

asio::awaitable<void> ServeSession(std::shared_ptr<const Shared> shared,
                                   std::shared_ptr<net::Conn> conn, std::string user);

// One request read: a connection's (top, with its key) or one stream's of a
// multiplexed session (no nested session there). Closes the stream it does
// not hand on.
asio::awaitable<void> HandleRequest(std::shared_ptr<const Shared> shared,
                                    std::shared_ptr<net::Conn> conn, trojan::OwnedRequest request,
                                    std::string user, bool top) {
  switch (request.command) {
    case trojan::kCommandTCP: {
      auto bytes = request.target.Bytes();
      auto handling = shared->handler->HandleSocket(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                                    conn, {adapter::inbound::WithInUser(user)});
      co_await std::move(handling);
      co_return;
    }
    case trojan::kCommandUDP: {
      Context ctx = sing::WithUser(sing::WithInAddr(Context::Background(), conn->LocalAddr()), user);
      // Every datagram goes to its own frame's address; the request's target
      // names only the first.
      sing::ProtocolMetadata md{"trojan", conn->RemoteAddr(),
                                trojan::ToAddress(request.target, "udp")};
      auto association =
          shared->handler->NewPacketConnection(ctx, trojan::NewPacketConn(conn, true), std::move(md));
      auto ended = co_await std::move(association);
      if (!ended) log::Debugln("[Trojan] UDP association of {} ended: {}", user, ended.error());
      co_return;
    }
    case trojan::kCommandMux:
      if (top) {
        auto session = ServeSession(shared, conn, std::move(user));
        co_await std::move(session);
        co_return;
      }
      [[fallthrough]];
    default:
      (void)conn->Close();
      co_return;
  }
}

// One stream of a multiplexed session: its request (command and address),
// then as a connection's.
asio::awaitable<void> HandleStream(std::shared_ptr<const Shared> shared,
                                   std::shared_ptr<net::Conn> stream, std::string user) {
  auto reading = trojan::ReadRequest(stream, false);
  auto request = co_await std::move(reading);
  if (!request) {
    (void)stream->Close();
    co_return;
  }
  auto handling = HandleRequest(shared, std::move(stream), std::move(*request), std::move(user), false);
  co_await std::move(handling);
}

asio::awaitable<void> ServeSession(std::shared_ptr<const Shared> shared,
                                   std::shared_ptr<net::Conn> conn, std::string user) {
  lib::mux::smux::Config cfg;
  cfg.version = 1;
  cfg.client = false;
  cfg.max_frame = 32768;
  cfg.max_receive_buffer = 4194304;
  cfg.stream_window = 65536;
  auto pump = transport::mux::Pump::Start(conn, lib::mux::smux::NewSession(cfg), {});
  auto ex = conn->Executor();
  for (;;) {
    auto accepting = pump->Accept();
    auto stream = co_await std::move(accepting);
    if (!stream) break;
    lib::runtime::Spawn(ex, HandleStream(shared, std::move(*stream), user));
  }
  pump->Close();
}

// A connection through the TLS (or Shadowsocks-only) layer and the
// carriers: the Shadowsocks layer when on, the key, then the request.
asio::awaitable<void> HandleTrojan(std::shared_ptr<const Shared> shared,
                                   std::shared_ptr<net::Conn> conn) {
  if (shared->ss_cipher) conn = shared->ss_cipher->StreamConn(std::move(conn));
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + kRequestTimeout);
  // A wrong key is refused before anything more is read, and a request that
  // is not well formed like a wrong key; nothing is sent back either way, so
  // a prober learns nothing.
  auto known = [keys = &shared->keys](std::string_view key) { return keys->contains(std::string(key)); };
  auto reading = trojan::ReadRequest(conn, true, known);
  auto request = co_await std::move(reading);
  if (!request) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(net::kNoDeadline);
  auto user = shared->keys.find(request->key);
  std::string name = user->second;
  auto handling = HandleRequest(shared, conn, std::move(*request), std::move(name), true);
  co_await std::move(handling);
}

class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::TrojanServer config) : config_(std::move(config)) {}

  std::vector<net::Address> AddrList() const override { return port_->AddrList(); }

  Status Close() override { return port_->Close(); }

  std::string Config() const override { return config_.String(); }

  Status Start(tls::Layer layer, std::shared_ptr<const Shared> shared) {
    auto port = tls::CarrierServer::Start(
        std::move(layer), {config_.Listen, config_.WsPath, config_.GrpcServiceName, "[Trojan]"},
        [shared](std::shared_ptr<net::Conn> conn) { return HandleTrojan(shared, std::move(conn)); });
    if (!port) return Fail(port.error());
    port_ = std::move(*port);
    return {};
  }

 private:
  const config::TrojanServer config_;
  std::unique_ptr<tls::CarrierServer> port_;
};

}  // namespace

Result<std::shared_ptr<constant::MultiAddrListener>> New(std::shared_ptr<constant::Tunnel> tunnel,
                                                         adapter::inbound::Additions additions,
                                                         const config::TrojanServer& config) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-TROJAN"),
                 adapter::inbound::WithSpecialRules("")};
  }
  auto shared = std::make_shared<Shared>();
  auto handler = sing::NewListenerHandler(
      {tunnel, constant::Type::kTROJAN, std::move(additions), {}, config.MuxOption});
  if (!handler) return Fail(handler.error());
  shared->handler = std::move(*handler);

  for (const config::TrojanUser& u : config.Users.value_or(std::vector<config::TrojanUser>{})) {
    auto [it, added] = shared->keys.emplace(transport::trojan::Key(u.Password), u.Username);
    if (!added) {
      log::Warnln("[Trojan] users {} and {} have the same password; connections with it count as {}",
                  it->second, u.Username, it->second);
    }
  }

  if (config.TrojanSSOption.Enabled) {
    if (config.TrojanSSOption.Password.empty()) return Fail("empty password");
    std::string method = config.TrojanSSOption.Method.empty() ? "AES-128-GCM" : config.TrojanSSOption.Method;
    auto cipher = transport::shadowsocks::core::PickCipher(method, {}, config.TrojanSSOption.Password);
    if (!cipher) return Fail(cipher.error());
    shared->ss_cipher = std::move(*cipher);
  }
  auto layer = tls::NewLayer(tls::SettingsOf(config), tunnel);
  if (!layer) return Fail(layer.error());
  // The Shadowsocks layer alone serves a plain socket.
  if (layer->Plain() && !shared->ss_cipher) {
    return Fail("disallow using Trojan without both certificates/reality/ss config");
  }

  auto listener = std::make_shared<Listener>(config);
  if (Status st = listener->Start(std::move(*layer), std::move(shared)); !st) return Fail(st.error());
  return std::shared_ptr<constant::MultiAddrListener>(std::move(listener));
}

}  // namespace tarvok::listener::trojan
