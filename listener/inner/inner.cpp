/*
 * Lets the engine open connections through its own dispatcher. New stores the dispatcher and
 * installs a dialer that reads it back for each request; HandleTcp describes the connection in a
 * Metadata, makes a pipe, and gives one end to the dispatcher and the other to the caller.
 */
#include "listener/inner/inner.h"

#include <atomic>

#include "common/net/deadline/pipe.h"
#include "component/http/http.h"
#include "constant/metadata.h"
#include "constant/version.h"
#include "lib/runtime/runtime.h"

namespace tarvok::listener::inner {

namespace {
std::atomic<std::shared_ptr<constant::Tunnel>>& Stored() {
  static std::atomic<std::shared_ptr<constant::Tunnel>> t;
  return t;
}
}  // namespace

void New(std::shared_ptr<constant::Tunnel> tunnel) {
  Stored().store(std::move(tunnel));
  // The engine's own HTTP requests enter the dispatcher here from now on.
  component::http::SetInnerDialer([](std::string_view address, std::string_view proxy) {
    return HandleTcp(GetTunnel(), address, proxy);
  });
}
std::shared_ptr<constant::Tunnel> GetTunnel() { return Stored().load(); }

lib::runtime::Result<std::shared_ptr<common::net::Conn>> HandleTcp(
    std::shared_ptr<constant::Tunnel> tunnel, std::string_view address, std::string_view proxy,
    boost::asio::any_io_executor ex) {
  if (!tunnel) return lib::runtime::Fail("tunnel uninitialized");
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kINNER;
  m->DNSMode = constant::DNSMode::kDNSNormal;
  m->Process = std::string(constant::EngineName);
  if (!proxy.empty()) m->SpecialProxy = std::string(proxy);
  // Checked before the pipe exists, so a bad address fails with nothing to close.
  if (auto st = m->SetRemoteAddress(address); !st) return lib::runtime::Fail(st.error());
  if (!ex) ex = lib::runtime::Runtime::Default().Next();
  auto [a, b] = common::net::deadline::Pipe(ex);
  // The dispatcher runs as a separate task, so a returned connection does not mean that address
  // was reached.
  lib::runtime::Spawn(ex, tunnel->HandleTCPConn(b, m));
  return a;
}

}  // namespace tarvok::listener::inner
