#include "listener/mixed/mixed.h"

#include "common/net/bufio.h"
#include "listener/socks/socks.h"

namespace tarvok::listener::mixed {

namespace {

// How long a client has for its first byte and its whole request (the SOCKS
// handshake or the first HTTP head), as on the engine's protocol servers;
// the handlers lift it once the request is in.
constexpr std::chrono::seconds kHandshakeTimeout{10};

boost::asio::awaitable<void> handleConn(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<constant::Tunnel> tunnel,
                                        std::shared_ptr<component::auth::AuthStore> store,
                                        adapter::inbound::Additions additions) {
  (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + kHandshakeTimeout);
  auto buffered = common::net::NewBufferedConn(conn);
  auto first_byte = buffered->Peek(1);
  auto peek = co_await std::move(first_byte);
  if (peek.err || peek.bytes.empty()) {
    (void)buffered->Close();
    co_return;
  }
  // The peeked byte stays buffered: each handler reads from the first byte.
  switch (static_cast<uint8_t>(peek.bytes[0])) {
    case 4: {
      auto serving = socks::HandleSocks4(buffered, tunnel, store, additions);
      co_await std::move(serving);
      break;
    }
    case 5: {
      auto serving = socks::HandleSocks5(buffered, tunnel, store, additions);
      co_await std::move(serving);
      break;
    }
    default: {
      auto serving = http::HandleConn(buffered, tunnel, store, additions);
      co_await std::move(serving);
    }
  }
}

}  // namespace

lib::runtime::Result<std::shared_ptr<Listener>> NewWithConfig(
    const AuthServer& server, std::shared_ptr<constant::Tunnel> tunnel,
    adapter::inbound::Additions additions) {
  return http::Serve(server, std::move(tunnel), std::move(additions), "DEFAULT-MIXED", handleConn);
}

}  // namespace tarvok::listener::mixed
