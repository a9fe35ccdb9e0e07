/*
 * Opens the sockets for a list of addresses and runs accept loops that end with the group. Open
 * only returns the sockets; the caller passes them to Hold, which lets Close reach them, and then
 * calls Accept for each.
 */
#include "listener/tls/listeners.h"

#include <string>

#include "adapter/inbound/listen.h"
#include "common/net/accept.h"
#include "lib/runtime/runtime.h"

namespace tarvok::listener::tls {

namespace net = common::net;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Runtime;
using lib::runtime::Status;

Result<ListenerGroup::Sockets> ListenerGroup::Open(std::string_view listen) {
  Sockets opened;
  for (const std::string& addr : adapter::inbound::SplitListen(listen)) {
    auto l = adapter::inbound::Listen(Runtime::Default().Next(), "tcp", addr);
    if (!l) {
      // All or nothing: if the second of three addresses fails, the first is closed again and the
      // third is never tried.
      for (const auto& o : opened) (void)o->Close();
      return Fail(l.error());
    }
    opened.push_back(std::move(*l));
  }
  return opened;
}

void ListenerGroup::Hold(Sockets sockets) {
  std::lock_guard lock(mu_);
  sockets_ = std::move(sockets);
}

std::vector<net::Address> ListenerGroup::AddrList() const {
  std::lock_guard lock(mu_);
  std::vector<net::Address> out;
  for (const auto& l : sockets_) out.push_back(l->Addr());
  return out;
}

// The flag is set before any socket closes, so a loop woken by the closing already finds it true.
// A failing socket does not stop the rest; the last error is returned.
Status ListenerGroup::Close() {
  *closed_ = true;
  std::lock_guard lock(mu_);
  Status last;
  for (const auto& l : sockets_) {
    if (Status st = l->Close(); !st) last = st;
  }
  return last;
}

void ListenerGroup::Accept(std::shared_ptr<net::Listener> l,
                           std::function<void(std::shared_ptr<net::Conn>)> serve) {
  auto loop = net::AcceptLoop(
      std::move(l), [] { return Runtime::Default().Next(); },
      [closed = closed_] { return closed->load(); }, std::move(serve));
  lib::runtime::Spawn(Runtime::Default().Next(), std::move(loop));
}

}  // namespace tarvok::listener::tls
