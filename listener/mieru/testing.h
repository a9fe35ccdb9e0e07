// Test support: serving a mieru server's requests through the handler, and
// its listeners on loopback ports of a given executor.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "common/net/tcp.h"
#include "lib/runtime/runtime.h"
#include "listener/mieru/mieru.h"

namespace tarvok::listener::mieru::fixture {

inline boost::asio::awaitable<void> Serve(std::shared_ptr<Server> server,
                                          std::shared_ptr<constant::Tunnel> tunnel) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto accepting = server->Accept();
    auto got = co_await std::move(accepting);
    if (!got) co_return;
    lib::runtime::Spawn(ex, Handle(got->first, tunnel, got->second, {}));
  }
}

// Listens on 127.0.0.1 at the asked port, on ex when given.
inline ListenFunc LoopbackListen(boost::asio::any_io_executor fixed = {}) {
  return [fixed](boost::asio::any_io_executor ex, std::string_view, std::string_view address)
             -> Result<std::shared_ptr<common::net::Listener>> {
    auto port = static_cast<uint16_t>(std::stoi(std::string(address.substr(address.rfind(':') + 1))));
    return common::net::ListenTCP(fixed ? fixed : ex,
                                  common::net::Address::IP("tcp", "127.0.0.1", port));
  };
}

}  // namespace tarvok::listener::mieru::fixture
