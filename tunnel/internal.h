// Steps the TCP and UDP roads share.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "component/resolver/resolver.h"
#include "tunnel/tunnel.h"

namespace tarvok::tunnel::detail {

using component::resolver::Enhancer;
using component::resolver::Hosts;

// The sniffer of the current tables.
std::shared_ptr<SnifferDispatcher> Sniffer();
// The DNS subsystem's hosts table (an empty one when none is installed) and
// enhancer (null when none is installed).
std::shared_ptr<const Hosts> CurrentHosts();
std::shared_ptr<const Enhancer> CurrentEnhancer();
ProcessFinder CurrentProcessFinder();
std::shared_ptr<constant::NatTable> NatTable();

bool IsHandle(constant::Type inbound);
void FixMetadata(constant::Metadata& m);
// "fake DNS record <ip> missing" when a fake address has no record.
Status PreHandleMetadata(constant::Metadata& m);

struct Decision {
  std::shared_ptr<constant::Proxy> proxy;
  std::shared_ptr<constant::Rule> rule;  // null when no rule decided
  // What the walk has already done for m, so that neither is done twice:
  // the destination was looked up (or taken from hosts), the owning process
  // was looked up.
  bool resolved = false;
  bool process_found = false;
};
// The outbound for m: its special proxy, the mode's proxy, or the rule walk.
// Fails with "proxy <name> not found" for a missing special proxy.
boost::asio::awaitable<Result<Decision>> ResolveMetadata(std::shared_ptr<constant::Metadata> m);

// After these no further attempt can help.
bool ShouldStopRetry(const lib::runtime::Error& err);

using ErrorCallback = std::function<void(const lib::runtime::Error&)>;
template <typename T>
using Attempt = std::function<boost::asio::awaitable<Result<std::shared_ptr<T>>>(
    lib::runtime::Context)>;
boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> RetryConn(
    lib::runtime::Context ctx, Attempt<constant::Conn> attempt, ErrorCallback on_error);
boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> RetryPacketConn(
    lib::runtime::Context ctx, Attempt<constant::PacketConn> attempt, ErrorCallback on_error);

void LogMetadata(const constant::Metadata& m, const constant::Rule* rule,
                 const constant::Connection& conn);
void LogMetadataErr(const constant::Metadata& m, const constant::Rule* rule,
                    const constant::ProxyAdapter& proxy, const lib::runtime::Error& err);

}  // namespace tarvok::tunnel::detail
