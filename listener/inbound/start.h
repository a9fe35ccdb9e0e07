// The start functions of the server kinds, defined together in server.cpp:
// the one place that names each kind's server, filled as the servers land.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "adapter/inbound/inbound.h"
#include "constant/dispatch.h"
#include "listener/config/servers.h"
#include "listener/config/tun.h"
#include "listener/inbound/mieru.h"
#include "listener/inbound/tun.h"

namespace tarvok::listener::inbound {

// Each starts its server on record.Listen (addresses joined by ",") with the
// dispatcher and the inbound's additions, and hands the server to `server`
// as soon as it exists, so that the inbound's Close reaches a server that
// failed part-way; it returns the first error. The server's AddrList is the
// inbound's Address (for TUIC and Hysteria2: the local address of each of
// its UDP sockets). A kind whose server this build lacks returns
// ErrNotSupported (server.h).
using ServerHandle = std::shared_ptr<constant::MultiAddrListener>;
Status StartShadowSocks(const config::ShadowsocksServer& record,
                        std::shared_ptr<constant::Tunnel> tunnel,
                        adapter::inbound::Additions additions, ServerHandle& server);
Status StartVmess(const config::VmessServer& record, std::shared_ptr<constant::Tunnel> tunnel,
                  adapter::inbound::Additions additions, ServerHandle& server);
Status StartVless(const config::VlessServer& record, std::shared_ptr<constant::Tunnel> tunnel,
                  adapter::inbound::Additions additions, ServerHandle& server);
Status StartTrojan(const config::TrojanServer& record, std::shared_ptr<constant::Tunnel> tunnel,
                   adapter::inbound::Additions additions, ServerHandle& server);
Status StartTuic(const config::TuicServer& record, std::shared_ptr<constant::Tunnel> tunnel,
                 adapter::inbound::Additions additions, ServerHandle& server);
Status StartHysteria2(const config::Hysteria2Server& record,
                      std::shared_ptr<constant::Tunnel> tunnel,
                      adapter::inbound::Additions additions, ServerHandle& server);
Status StartAnyTLS(const config::AnyTLSServer& record, std::shared_ptr<constant::Tunnel> tunnel,
                   adapter::inbound::Additions additions, ServerHandle& server);

// The TUN device, started once with the whole record; handed to `device`
// as soon as it exists, as above.
Status StartTun(const config::Tun& record, std::shared_ptr<constant::Tunnel> tunnel,
                adapter::inbound::Additions additions, std::shared_ptr<TunDevice>& device);

// A new mieru server, not yet configured; null in a build without one.
std::shared_ptr<MieruServer> NewMieruServer();
// Serves one request the mieru server accepted; owns conn.
boost::asio::awaitable<void> HandleMieru(std::shared_ptr<common::net::Conn> conn,
                                         std::shared_ptr<constant::Tunnel> tunnel,
                                         MieruRequest request,
                                         adapter::inbound::Additions additions);

}  // namespace tarvok::listener::inbound
