#include "transport/vmess/tls_hooks.h"

namespace tarvok::transport::vmess {

namespace asio = boost::asio;
using lib::runtime::Fail;

// The TLS engine does not encrypt the hello yet; refusing keeps the server
// name from leaving in the clear behind the user's back.
asio::awaitable<lib::runtime::Status> ClientHandle(lib::runtime::Context, const ECHClient&,
                                                   lib::tls::Config&) {
  co_return Fail("tls: Encrypted Client Hello is not available in this build");
}

asio::awaitable<lib::runtime::Result<std::shared_ptr<common::net::Conn>>> GetRealityConn(
    lib::runtime::Context, std::shared_ptr<common::net::Conn>,
    std::shared_ptr<const lib::tls::Config>, const RealityClient&, lib::tls::HelloID) {
  co_return Fail("tls: the REALITY client is not available in this build");
}

}  // namespace tarvok::transport::vmess
