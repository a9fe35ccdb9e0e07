/*
 * Pumps a ServerCodec over one connection until it finishes or fails, then moves out the request,
 * filled as far as parsing got, beside any error.
 */
#include "transport/socks4/socks4.h"

namespace tarvok::transport::socks4 {

boost::asio::awaitable<HandshakeResult> ServerHandshake(
    std::shared_ptr<common::net::Conn> conn,
    std::shared_ptr<const component::auth::Authenticator> authenticator) {
  ServerCodec codec(std::move(authenticator));
  auto pump = common::net::PumpCodec(conn, &codec);
  auto st = co_await std::move(pump);
  HandshakeResult r;
  r.request = codec.TakeRequest();
  if (!st) r.err = st.error();
  co_return r;
}

}  // namespace tarvok::transport::socks4
