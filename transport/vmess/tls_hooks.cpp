/*
 * Adapts the carriers' ECH and REALITY settings to the component engines that carry them out. Each
 * function copies the settings into the engine's own type, awaits the engine and passes its error
 * back unchanged.
 */
#include "transport/vmess/tls_hooks.h"

#include "component/ech/ech.h"
#include "component/tls/reality.h"

namespace tarvok::transport::vmess {

namespace asio = boost::asio;
using lib::runtime::Fail;

asio::awaitable<lib::runtime::Status> ClientHandle(lib::runtime::Context ctx, const ECHClient& ech,
                                                   lib::tls::Config& cfg) {
  // A carrier built without a source has nothing to look up; a plain hello
  // in its place would leak the name.
  if (!ech.GetEncryptedClientHelloConfigList) co_return Fail("resolve ECH config error: no configuration source");
  // This local stays in the coroutine frame while the call below is awaited; returning the
  // awaitable without awaiting it would destroy the source before the lookup ran.
  component::ech::Config source;
  source.GetEncryptedClientHelloConfigList = ech.GetEncryptedClientHelloConfigList;
  auto installing = source.ClientHandle(std::move(ctx), &cfg);
  co_return co_await std::move(installing);
}

asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>> GetRealityConn(
    lib::runtime::Context ctx, std::shared_ptr<common::net::Conn> conn,
    std::shared_ptr<const lib::tls::Config> cfg, const RealityClient& reality, lib::tls::HelloID hello) {
  component::tls::RealityConfig rc{reality.PublicKey, reality.ShortID, reality.SupportX25519MLKEM768};
  auto handshake = component::tls::GetRealityConn(std::move(ctx), std::move(conn), std::move(hello),
                                                  std::move(cfg), rc);
  auto secured = co_await std::move(handshake);
  if (!secured) co_return Fail(secured.error());
  // Converts the engine's connection to the general Conn pointer, so carriers need not know its
  // concrete type.
  co_return std::shared_ptr<common::net::Conn>(std::move(*secured));
}

}  // namespace tarvok::transport::vmess
