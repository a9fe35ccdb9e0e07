// The dispatcher: process-wide state every inbound connection consults (the
// engine status, the tunnel mode, the proxy and rule tables, the sniffer),
// and the roads of stream connections and UDP datagrams to their outbounds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/process/process.h"
#include "constant/dispatch.h"
#include "constant/routing.h"
#include "constant/outbound.h"
#include "constant/provider/interface.h"
#include "tunnel/hooks.h"

namespace tarvok::tunnel {

using lib::runtime::Result;
using lib::runtime::Status;

enum class TunnelMode : int32_t { kGlobal = 0, kRule = 1, kDirect = 2 };
// "global", "rule", "direct"; "Unknown" for other values.
std::string_view String(TunnelMode m);
inline std::string_view MarshalText(TunnelMode m) { return String(m); }
// Case-insensitive; "invalid mode" otherwise, m unchanged.
Status UnmarshalText(TunnelMode& m, std::string_view text);

enum class TunnelStatus : int32_t { kSuspend = 0, kInner = 1, kRunning = 2 };
std::string_view String(TunnelStatus s);

// When processes are looked up: the one setting, with its text forms, is
// component/process's.
using component::process::FindProcessMode;

using ProxyTable = std::map<std::string, std::shared_ptr<constant::Proxy>, std::less<>>;
using RuleList = std::vector<std::shared_ptr<constant::Rule>>;
using SubRuleTable = std::map<std::string, RuleList, std::less<>>;

// Everything a rule walk reads, as one apply installs it. A published set is
// never changed: a walk takes one and reads it from start to end, so it can
// never pair the rules of one configuration with the outbounds of another.
struct Tables {
  ProxyTable proxies;
  constant::provider::ProxyProviderMap providers;
  RuleList rules;
  SubRuleTable sub_rules;
  constant::provider::RuleProviderMap rule_providers;
  std::shared_ptr<SnifferDispatcher> sniffer;
  // Kept alive with the rules: SUB-RULE rules reach their sub-rules through
  // a table they do not own.
  std::shared_ptr<const void> owner;
};

void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus EngineStatus();

void SetMode(TunnelMode m);
TunnelMode Mode();
void SetFindProcessMode(FindProcessMode m);
FindProcessMode GetFindProcessMode();

// Publishes a whole set at once and sets the sniffing switch to the
// sniffer's enable flag (off without one). Walks in progress finish on the
// set they started with.
void UpdateTables(Tables tables);
// The current set; never null.
std::shared_ptr<const Tables> CurrentTables();

// Tests and benchmarks: each replaces its own part of the current set and
// keeps the rest (the engine publishes whole sets through UpdateTables).
void UpdateProxiesForTest(ProxyTable proxies, constant::provider::ProxyProviderMap providers);
void UpdateRulesForTest(RuleList rules, SubRuleTable sub_rules,
                        constant::provider::RuleProviderMap rule_providers,
                        std::shared_ptr<const void> owner = nullptr);
void UpdateSniffer(std::shared_ptr<SnifferDispatcher> dispatcher);
// Only takes effect while an enabled sniffer is installed.
void SetSniffing(bool enabled);
bool IsSniffing();

// Parts of the current set; each keeps the whole set alive.
std::shared_ptr<const ProxyTable> Proxies();
std::shared_ptr<const RuleList> Rules();
std::shared_ptr<const constant::provider::ProxyProviderMap> Providers();
std::shared_ptr<const constant::provider::RuleProviderMap> RuleProviders();
// Every proxy of the table, then every provider's proxies (same name wins).
ProxyTable ProxiesWithProviders();
constant::provider::RuleUpdateCallbacks& RuleUpdateCallback();

// Takes over conn: admits, pre-handles, sniffs, chooses the outbound, dials
// it (up to 10 attempts within 5 s) and relays until both sides end.
boost::asio::awaitable<void> HandleTCPConn(std::shared_ptr<common::net::Conn> conn,
                                           std::shared_ptr<constant::Metadata> m);
// Queues the datagram for its flow's worker; drops it when the queue is full.
void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> packet,
                     std::shared_ptr<constant::Metadata> m);

// The dispatcher as listeners and rule providers hold it.
std::shared_ptr<constant::Tunnel> DefaultTunnel();
std::shared_ptr<constant::provider::Tunnel> DefaultProviderTunnel();

namespace detail {
// Knobs tests turn so that time-outs can be exercised quickly.
struct Timing {
  std::chrono::nanoseconds dial_budget{std::chrono::seconds(5)};
  int max_attempts = 10;
  std::chrono::nanoseconds backoff_min{std::chrono::milliseconds(10)};
  std::chrono::nanoseconds backoff_max{std::chrono::seconds(1)};
  std::chrono::nanoseconds first_byte_wait{std::chrono::milliseconds(200)};
  std::chrono::nanoseconds udp_timeout{std::chrono::seconds(60)};
};
Timing GetTiming();
void SetTimingForTest(Timing t);
// Number of UDP worker queues (made with the first datagram).
size_t UDPQueueCount();
// How many queues a machine with `processors` processors gets.
size_t QueueCountFor(size_t processors);
}  // namespace detail

}  // namespace tarvok::tunnel
