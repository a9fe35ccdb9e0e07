/*
 * Connects the proxy dialer to the dispatcher by storing two stateless adapters in the dialer's
 * process-wide slots: one answers with the dispatcher's current proxy table, the other wraps
 * connections in trackers that belong to the global manager. InstallProxyDialerHooks has to run
 * before a dialer uses either slot.
 */
#include "tunnel/proxydialer_hooks.h"

#include <memory>

#include "component/proxydialer/tunnel.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace tarvok::tunnel {

namespace {

namespace proxydialer = component::proxydialer;

class DispatcherProxyTable final : public proxydialer::ProxyTable {
 public:
  // Fetches the table on each call and keeps no copy, so a dial sees the proxies of that moment.
  // The qualifier matters: a bare Proxies() would name this method and recurse.
  std::shared_ptr<const Map> Proxies() const override { return tunnel::Proxies(); }
};

class GlobalManagerTracker final : public proxydialer::StatisticTracker {
 public:
  std::shared_ptr<constant::Conn> NewTCPTracker(std::shared_ptr<constant::Conn> conn,
                                                std::shared_ptr<constant::Metadata> m,
                                                std::shared_ptr<constant::Rule> rule, int64_t upload,
                                                int64_t download, bool push_to_manager) override {
    // The rule is handed on as a raw pointer; the shared_ptr parameter keeps it alive until the
    // tracker has copied its type and payload.
    return statistic::NewTCPTracker(std::move(conn), statistic::GlobalManager(), std::move(m), rule.get(),
                                    upload, download, push_to_manager);
  }
  std::shared_ptr<constant::PacketConn> NewUDPTracker(std::shared_ptr<constant::PacketConn> conn,
                                                      std::shared_ptr<constant::Metadata> m,
                                                      std::shared_ptr<constant::Rule> rule, int64_t upload,
                                                      int64_t download, bool push_to_manager) override {
    return statistic::NewUDPTracker(std::move(conn), statistic::GlobalManager(), std::move(m), rule.get(),
                                    upload, download, push_to_manager);
  }
};

}  // namespace

void InstallProxyDialerHooks() {
  proxydialer::GlobalProxyTable().Store(std::make_shared<DispatcherProxyTable>());
  proxydialer::GlobalStatisticTracker().Store(std::make_shared<GlobalManagerTracker>());
}

}  // namespace tarvok::tunnel
