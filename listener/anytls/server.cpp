#include "listener/anytls/server.h"

#include <map>
#include <vector>

#include "common/net/wrappers.h"
#include "lib/runtime/runtime.h"
#include "listener/sing/sing.h"
#include "listener/tls/carrier.h"
#include "log/log.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/preamble.h"
#include "transport/anytls/session/session.h"
#include "transport/socks5/socks5.h"

namespace tarvok::listener::anytls {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace padding = transport::anytls::padding;
namespace session = transport::anytls::session;
using lib::runtime::Result;
using lib::runtime::Status;

// A client that finishes TLS and then says nothing holds its task only
// this long.
constexpr std::chrono::seconds kPreambleTimeout{30};

// What every connection reads; the slot alone changes after New.
struct Shared {
  std::map<session::PasswordDigest, std::string> users;  // digest -> user name
  std::shared_ptr<padding::Slot> slot;
  std::shared_ptr<sing::ListenerHandler> handler;
};

// One stream the client opened: its destination, the open confirmed, then
// the dispatcher.
asio::awaitable<void> HandleStream(std::shared_ptr<const Shared> shared, std::string user,
                                   std::shared_ptr<session::Stream> stream) {
  std::vector<uint8_t> target(transport::socks5::kMaxAddrLen);
  auto reading = transport::socks5::ReadAddr(stream, target);
  auto addr = co_await std::move(reading);
  if (!addr) {
    (void)stream->Close();
    co_return;
  }
  target.resize(addr->size());
  auto confirming = stream->HandshakeSuccess();
  if (auto st = co_await std::move(confirming); !st) {
    (void)stream->Close();
    co_return;
  }
  auto handling = shared->handler->HandleSocket(std::move(target), stream,
                                                {adapter::inbound::WithInUser(user)});
  co_await std::move(handling);
  (void)stream->CloseWithError(lib::runtime::ErrClosedPipe());
}

// A connection through TLS: the preamble from the first read, then the
// session until it ends.
asio::awaitable<void> HandleConn(std::shared_ptr<const Shared> shared,
                                 std::shared_ptr<net::Conn> conn) {
  (void)conn->SetReadDeadline(net::DeadlineClock::now() + kPreambleTimeout);
  std::vector<std::byte> first(session::kFirstReadSize);
  auto reading = conn->Read(first);
  auto n = co_await std::move(reading);
  if (!n) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(net::kNoDeadline);
  auto preamble =
      session::DecodePreamble(std::span(reinterpret_cast<const uint8_t*>(first.data()), *n));
  auto user = preamble ? shared->users.find(preamble->digest) : shared->users.end();
  if (user == shared->users.end()) {
    // Nothing is sent back: a prober learns nothing from a wrong digest.
    (void)conn->Close();
    co_return;
  }
  // Only the session bytes behind the preamble stay, in storage of their
  // own size: the first read's buffer does not outlive this step.
  std::vector<std::byte> rest(first.begin() + static_cast<std::ptrdiff_t>(preamble->consumed),
                              first.begin() + static_cast<std::ptrdiff_t>(*n));
  first = {};
  auto cached = net::NewCachedConn(conn, std::move(rest));
  std::string name = user->second;
  auto sess = session::Session::NewServer(
      cached,
      [shared, name](std::shared_ptr<session::Stream> stream) {
        return HandleStream(shared, name, std::move(stream));
      },
      shared->slot);
  auto run = sess->Run();
  co_await std::move(run);
  (void)sess->Close();
  (void)conn->Close();
}

class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::AnyTLSServer config) : config_(std::move(config)) {}

  std::vector<net::Address> AddrList() const override { return port_->AddrList(); }
  Status Close() override { return port_->Close(); }
  std::string Config() const override { return config_.String(); }

  Status Start(tls::Layer layer, std::shared_ptr<const Shared> shared) {
    auto port = tls::CarrierServer::Start(
        std::move(layer), {config_.Listen, "", "", "[AnyTLS]"},
        [shared](std::shared_ptr<net::Conn> conn) { return HandleConn(shared, std::move(conn)); });
    if (!port) return Fail(port.error());
    port_ = std::move(*port);
    return {};
  }

 private:
  const config::AnyTLSServer config_;
  std::unique_ptr<tls::CarrierServer> port_;
};

}  // namespace

Result<std::shared_ptr<constant::MultiAddrListener>> New(const config::AnyTLSServer& config,
                                                         std::shared_ptr<constant::Tunnel> tunnel,
                                                         adapter::inbound::Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-ANYTLS"),
                 adapter::inbound::WithSpecialRules("")};
  }
  tls::Settings settings;
  settings.Certificate = config.Certificate;
  settings.PrivateKey = config.PrivateKey;
  settings.ClientAuthType = config.ClientAuthType;
  settings.ClientAuthCert = config.ClientAuthCert;
  settings.EchKey = config.EchKey;
  auto layer = tls::NewLayer(settings, tunnel);
  if (!layer) return Fail(layer.error());

  auto shared = std::make_shared<Shared>();
  // The map walks users in name order: of users sharing a password the
  // first name is kept, the same at every start.
  for (const auto& [name, password] : config.Users) {
    auto [it, added] = shared->users.emplace(session::DigestPassword(password), name);
    if (!added) {
      log::Warnln(
          "[AnyTLS] users {} and {} have the same password; connections with it count as {}",
          it->second, name, it->second);
    }
  }

  shared->slot = std::make_shared<padding::Slot>();
  const std::string_view scheme = config.PaddingScheme.empty()
                                      ? padding::kDefaultScheme
                                      : std::string_view(config.PaddingScheme);
  if (!padding::UpdatePaddingScheme(scheme, *shared->slot)) {
    return Fail("incorrect padding scheme format");
  }

  auto handler =
      sing::NewListenerHandler({tunnel, constant::Type::kANYTLS, std::move(additions), {}, {}});
  if (!handler) return Fail(handler.error());
  shared->handler = std::move(*handler);

  if (layer->Plain()) {
    // The addresses are tried first, so a listen error still comes first;
    // none of them stays open.
    auto sockets = tls::ListenerGroup::Open(config.Listen);
    if (!sockets) return Fail(sockets.error());
    for (const auto& s : *sockets) (void)s->Close();
    return Fail("disallow using AnyTLS without certificates config");
  }

  auto listener = std::make_shared<Listener>(config);
  if (Status st = listener->Start(std::move(*layer), std::move(shared)); !st) {
    return Fail(st.error());
  }
  return std::shared_ptr<constant::MultiAddrListener>(std::move(listener));
}

}  // namespace tarvok::listener::anytls
