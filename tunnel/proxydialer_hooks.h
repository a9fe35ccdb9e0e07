// The dispatcher's side of what the proxy dialer asks of it (see
// component/proxydialer/tunnel.h): the current proxy table, for dialers that
// name their proxy, and the statistics trackers, for dialers whose
// connections are listed ("statistic" of multiplexing, for example).
#pragma once

namespace tarvok::tunnel {

// Installs both for the life of the process; called once at start.
void InstallProxyDialerHooks();

}  // namespace tarvok::tunnel
