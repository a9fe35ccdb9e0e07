// What the proxy dialer needs of the dispatcher, which sits above it: the
// current proxy table and the statistics trackers. The dispatcher installs
// its implementations at start; until then no proxy is known by name and
// connections are not tracked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/atomic/typed.h"
#include "constant/metadata.h"
#include "constant/outbound.h"
#include "constant/routing.h"

namespace tarvok::component::proxydialer {

// The dispatcher's map from proxy name to proxy. It is replaced whole, never
// changed in place; Proxies gives the table current at the moment of the call.
class ProxyTable {
 public:
  virtual ~ProxyTable() = default;
  using Map = std::map<std::string, std::shared_ptr<constant::Proxy>, std::less<>>;
  virtual std::shared_ptr<const Map> Proxies() const = 0;
};

// The statistics' connection trackers over the global statistics manager.
// A tracker writes the connection's RemoteDestination into m's RemoteDst,
// gets a new id and the current time as its start, takes the connection's
// chain (and the rule's type and payload when one is given), is announced
// and listed among the open connections, counts its reads and writes (into
// the manager's totals only when push_to_manager is set) and leaves the
// manager when closed. The tracker behaves as the connection it wraps.
class StatisticTracker {
 public:
  virtual ~StatisticTracker() = default;
  virtual std::shared_ptr<constant::Conn> NewTCPTracker(std::shared_ptr<constant::Conn> conn,
                                                        std::shared_ptr<constant::Metadata> m,
                                                        std::shared_ptr<constant::Rule> rule,
                                                        int64_t upload, int64_t download,
                                                        bool push_to_manager) = 0;
  virtual std::shared_ptr<constant::PacketConn> NewUDPTracker(
      std::shared_ptr<constant::PacketConn> conn, std::shared_ptr<constant::Metadata> m,
      std::shared_ptr<constant::Rule> rule, int64_t upload, int64_t download,
      bool push_to_manager) = 0;
};

// Installed by the dispatcher; null until then.
common::atomic::TypedValue<std::shared_ptr<ProxyTable>>& GlobalProxyTable();
common::atomic::TypedValue<std::shared_ptr<StatisticTracker>>& GlobalStatisticTracker();

}  // namespace tarvok::component::proxydialer
