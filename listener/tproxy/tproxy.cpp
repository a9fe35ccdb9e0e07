#include "listener/tproxy/tproxy.h"

#include "adapter/inbound/listen.h"
#include "common/net/tcp.h"
#include "lib/runtime/runtime.h"

namespace tarvok::listener::tproxy {

const lib::runtime::Error& ErrNotSupported() {
  static const lib::runtime::Error& e =
      *new lib::runtime::Error(lib::runtime::Error::Sentinel("not supported on current platform"));
  return e;
}

lib::runtime::Result<std::shared_ptr<http::Listener>> New(std::string address,
                                                          std::shared_ptr<constant::Tunnel>,
                                                          adapter::inbound::Additions) {
  auto addr = adapter::inbound::ListenAddress("tcp", address);
  if (!addr) return lib::runtime::Fail(addr.error());
  auto l = common::net::ListenTCP(lib::runtime::Runtime::Default().Next(), *addr);
  if (!l) return lib::runtime::Fail(l.error());
  (void)(*l)->Close();
  return lib::runtime::Fail(ErrNotSupported());
}

lib::runtime::Result<std::shared_ptr<socks::UDPListener>> NewUDP(std::string address,
                                                                 std::shared_ptr<constant::Tunnel>,
                                                                 adapter::inbound::Additions) {
  auto addr = adapter::inbound::ListenAddress("udp", address);
  if (!addr) return lib::runtime::Fail(addr.error());
  auto pc = common::net::ListenUDP(lib::runtime::Runtime::Default().Next(), *addr);
  if (!pc) return lib::runtime::Fail(pc.error());
  (void)(*pc)->Close();
  return lib::runtime::Fail(ErrNotSupported());
}

}  // namespace tarvok::listener::tproxy
