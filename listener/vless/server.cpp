/*
 * Builds a VLESS listener from its configuration and serves the connections it accepts. New sets
 * up the handler, the service with its users, the decryption and the TLS layer, then starts the
 * carrier server, whose callback runs HandleConn. Connections hold the service and the decryption
 * instance through one shared object, so both outlive the listener while a connection still uses
 * them.
 */
#include "listener/vless/server.h"

#include <mutex>

#include "lib/runtime/context.h"
#include "listener/sing/sing.h"
#include "listener/tls/carrier.h"
#include "listener/vless/service.h"
#include "listener/vmess/mux.h"
#include "log/log.h"
#include "transport/vless/hooks.h"

namespace tarvok::listener::vless {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// Bounds the wait for the peer during the encryption handshake, so a silent client does not hold
// its coroutine there for good.
constexpr std::chrono::seconds kRequestTimeout{30};

// What every connection reads; fixed once New has returned.
struct Shared {
  std::shared_ptr<const Service> service;
  std::shared_ptr<transport::vless::ServerDecryption> decryption;
};

// VLESS on a connection through TLS, REALITY or a carrier (or a plain
// one): the encryption handshake when configured, then the service. Closes
// what it refuses.
asio::awaitable<void> HandleConn(std::shared_ptr<const Shared> shared, std::shared_ptr<net::Conn> conn) {
  if (shared->decryption) {
    (void)conn->SetReadDeadline(net::DeadlineClock::now() + kRequestTimeout);
    auto handshake = shared->decryption->Handshake(conn);
    auto decrypted = co_await std::move(handshake);
    if (!decrypted) {
      (void)conn->Close();
      co_return;
    }
    // From here on conn is the decrypted stream, and the service reads the VLESS request from it.
    conn = std::move(*decrypted);
  }
  const net::Address source = conn->RemoteAddr();
  auto serving = shared->service->NewConnection(Context::Background(), conn, source);
  // Only an error closes the connection here; after a success it stays as the service left it.
  if (auto st = co_await std::move(serving); !st) {
    log::Debugln("[VLESS] {} refused: {}", source.String(), st.error());
    (void)conn->Close();
  }
}

class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::VlessServer config) : config_(std::move(config)) {}
  ~Listener() override {
    // Covers a listener dropped without Close. After Close the pointer is null and nothing is left
    // to do.
    if (decryption_) decryption_->Close();
  }

  std::vector<net::Address> AddrList() const override { return port_->AddrList(); }

  Status Close() override {
    // The port is closed before the decryption instance that its connections use. The reset below
    // keeps a second Close and the destructor from closing that instance again.
    Status last = port_->Close();
    std::lock_guard lock(mu_);
    if (decryption_) {
      decryption_->Close();
      decryption_.reset();
    }
    return last;
  }

  std::string Config() const override { return config_.String(); }

  Status Start(tls::Layer layer, std::shared_ptr<const Shared> shared) {
    // The callback captures shared and not this, so a running connection does not depend on the
    // Listener object.
    auto port = tls::CarrierServer::Start(
        std::move(layer), {config_.Listen, config_.WsPath, config_.GrpcServiceName, "[VLESS]"},
        [shared](std::shared_ptr<net::Conn> conn) { return HandleConn(shared, std::move(conn)); });
    if (!port) return Fail(port.error());
    port_ = std::move(*port);
    std::lock_guard lock(mu_);
    // Taken only once the port is up. After a failed start decryption_ is still null, so the
    // instance is closed by New's fail and not by the destructor as well.
    decryption_ = shared->decryption;
    return {};
  }

 private:
  const config::VlessServer config_;
  std::unique_ptr<tls::CarrierServer> port_;
  // Guards decryption_, which Close and Start both touch.
  mutable std::mutex mu_;
  std::shared_ptr<transport::vless::ServerDecryption> decryption_;
};

}  // namespace

Result<std::shared_ptr<constant::MultiAddrListener>> New(std::shared_ptr<constant::Tunnel> tunnel,
                                                         adapter::inbound::Additions additions,
                                                         const config::VlessServer& config) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-VLESS"), adapter::inbound::WithSpecialRules("")};
  }
  // Command 3 carries a VMess-multiplexed session: the shared handler serves
  // its marker with the VMess mux server.
  vmess::InstallMuxServer();
  auto handler = sing::NewListenerHandler(
      {tunnel, constant::Type::kVLESS, std::move(additions), {}, config.MuxOption});
  if (!handler) return Fail(handler.error());
  auto service = std::make_shared<Service>(std::move(*handler));
  // Parallel lists: index i in all three describes the same user. Without configured users they
  // stay empty.
  std::vector<std::string> names, ids, flows;
  for (const config::VlessUser& u : config.Users.value_or(std::vector<config::VlessUser>{})) {
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    flows.push_back(u.Flow);
  }
  // The users are set while the service is still mutable; Shared holds it as const.
  service->UpdateUsers(names, ids, flows);

  auto shared = std::make_shared<Shared>();
  shared->service = std::move(service);
  auto decryption = transport::vless::NewServerDecryption(config.Decryption);
  if (!decryption) return Fail(decryption.error());
  shared->decryption = std::move(*decryption);
  // From here a failure closes the decryption instance made above.
  auto fail = [&shared](Error err) -> Result<std::shared_ptr<constant::MultiAddrListener>> {
    if (shared->decryption) shared->decryption->Close();
    return Fail(std::move(err));
  };

  auto layer = tls::NewLayer(tls::SettingsOf(config), tunnel);
  if (!layer) return fail(layer.error());
  // VLESS does not encrypt by itself, so a plain layer is accepted only when decryption is
  // configured.
  if (layer->Plain() && !shared->decryption) {
    return fail(Error::New("disallow using Vless without any certificates/reality/decryption config"));
  }

  auto listener = std::make_shared<Listener>(config);
  // Start receives a copy of the shared pointer, so fail can still reach the decryption instance
  // when it returns an error.
  if (Status st = listener->Start(std::move(*layer), shared); !st) return fail(st.error());
  return std::shared_ptr<constant::MultiAddrListener>(std::move(listener));
}

}  // namespace tarvok::listener::vless
