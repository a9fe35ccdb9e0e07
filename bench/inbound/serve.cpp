/*
 * Turns the current process into a proxy with one outbound. It first fills the process-wide tunnel
 * state (proxy table, empty rules, optional sniffer) and marks the tunnel running, and only then
 * starts the mixed listener, so connections find that state in place.
 */
#include "bench/inbound/serve.h"

#include <cstdio>
#include <cstdlib>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outbound/builtin.h"
#include "config/tun_section.h"
#include "hub/executor/sniffer.h"
#include "listener/auth/auth.h"
#include "listener/mixed/mixed.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace tarvok::bench {

std::string StartMixedToDirect(const std::string& listen, bool sniff_tls) {
  log::SetLevel(log::LogLevel::kError);
  tunnel::ProxyTable t;
  t["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxiesForTest(std::move(t), {});
  tunnel::UpdateRulesForTest({}, {}, {});
  if (sniff_tls) {
    config::SnifferSection section;
    section.Enable = true;
    section.Sniffers["TLS"].Ports = common::utils::IntRanges<uint16_t>(
        {common::utils::NewRange<uint16_t>(1, 65535)});
    tunnel::UpdateSniffer(hub::executor::BuildSniffer(section));
  }
  tunnel::OnRunning();
  // A zero-length prefix matches every address of its family, so both are needed to admit IPv4 and
  // IPv6 clients.
  adapter::inbound::SetAllowedIPs({*lib::netip::ParsePrefix("0.0.0.0/0"),
                                   *lib::netip::ParsePrefix("::/0")});
  listener::http::AuthServer server{true, listen, listener::auth::NilAuthStore()};
  // Kept for the life of the process.
  static auto l = listener::mixed::NewWithConfig(server, tunnel::DefaultTunnel(), {});
  if (!l) {
    std::fprintf(stderr, "mixed listener: %s\n", l.error().Message().c_str());
    std::exit(1);
  }
  // Taken from the listener, because a requested port 0 is replaced by the port really bound.
  return (*l)->Address();
}

}  // namespace tarvok::bench
