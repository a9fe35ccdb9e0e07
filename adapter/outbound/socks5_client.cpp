/*
 * Runs the client codec over a connection and turns its outcome, the server's reply code and the
 * context's end into one result.
 */
#include "adapter/outbound/socks5_client.h"

#include "common/net/codec.h"
#include "common/net/context_listener.h"
#include "transport/socks5/codec.h"

namespace tarvok::adapter::outbound::detail {

namespace asio = boost::asio;
namespace net = common::net;
namespace socks5 = transport::socks5;
using lib::runtime::Error;
using lib::runtime::Result;

asio::awaitable<Result<socks5::Addr>> Socks5ClientHandshake(
    lib::runtime::Context ctx, std::shared_ptr<net::Conn> conn, socks5::Addr target,
    uint8_t command, std::optional<socks5::Credentials> user) {
  net::StopContextWatch stop;
  // A context that cannot end needs no watch; stop then stays empty, hence the test before it is
  // called.
  if (ctx.CanCancel()) stop = net::SetupContextForConn(ctx, conn);
  socks5::ClientCodec codec(target, command, std::move(user));
  auto pump = net::PumpCodec(conn, &codec);
  auto pumped = co_await std::move(pump);
  Error err = pumped ? Error() : pumped.error();
  // A refusal still carries a whole reply; it must not pass for a tunnel.
  if (!err && codec.ReplyCode() != 0) err = Errorf("SOCKS error: {}", codec.ReplyCode());
  // Must run before err is examined, as it can put the context's error there.
  if (stop) stop(&err);
  if (err) co_return Fail(err);
  co_return codec.Bound();
}

}  // namespace tarvok::adapter::outbound::detail
