// The configuration executor: reads and parses a configuration file, applies
// a parsed configuration in one fixed order that keeps the dispatcher closed
// to traffic while its tables are swapped, reports the general settings in
// force, and shuts the engine down. Opening the fixed-port listeners, the
// named inbounds and the TUN device is the control channel's work.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "tunnel/tunnel.h"

namespace tarvok::hub::executor {

// The engine as an apply sees it: one operation per step, in the order
// ApplyConfig calls them. The engine's own implementation drives the
// process-wide components; tests watch the order through their own.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void SetLogLevel(log::LogLevel level) = 0;
  virtual void SetStatus(tunnel::TunnelStatus status) = 0;
  virtual void ResetCertificates() = 0;
  virtual Status AddCertificate(const std::string& certificate) = 0;
  virtual void UpdateExperimental(const config::Experimental& experimental) = 0;
  virtual void UpdateUsers(const std::vector<component::auth::AuthUser>& users) = 0;
  // Proxies, providers, rules, sub-rules, rule providers and the sniffer,
  // published to the dispatcher in one step: no connection ever sees the
  // rules of one configuration with the outbounds of another.
  virtual void UpdateTables(const config::Config& cfg) = 0;
  virtual void UpdateHosts(std::shared_ptr<const component::resolver::Hosts> hosts) = 0;
  virtual void UpdateGeneral(const config::General& general, bool log_lines) = 0;
  virtual void UpdateNTP(const config::NTP& ntp) = 0;
  virtual void UpdateDNS(const config::DNS& dns, bool general_ipv6) = 0;
  virtual void UpdateTunnels(const std::vector<listener::config::Tunnel>& tunnels) = 0;
  virtual void InitInnerTcp() = 0;
  // Starts one task per provider and returns at once.
  virtual void LoadProxyProviders(const config::ProxyProviderTable& providers) = 0;
  virtual void UpdateProfile(const config::Config& cfg) = 0;
  virtual void LoadRuleProviders(const config::RuleProviderTable& providers) = 0;
  virtual void ForceGC() = 0;
  virtual void UpdateUpdater(const config::Config& cfg) = 0;
  virtual void ResetConnection() = 0;
  virtual void Shutdown() = 0;
};

// The engine's own implementation.
std::shared_ptr<Engine> DefaultEngine();
// Replaces the engine every later apply drives (tests); null restores the
// default.
void SetEngine(std::shared_ptr<Engine> engine);

// Called after a provider's initial load succeeded, from the provider's
// task; the control channel installs it to push "loaded" events.
using ProviderLoadedHookFn = std::function<void(const std::string& name)>;
void SetProviderLoadedHook(ProviderLoadedHookFn hook);

// Where the selections of groups are kept across runs: the stored table of
// group name -> member, or nullopt when none is kept. Unset: the cache file
// of the home directory.
using SelectedMapSource = std::function<std::optional<std::map<std::string, std::string>>()>;
void SetSelectedMapSource(SelectedMapSource source);

// "configuration file %s is empty" for an empty file; the read error for a
// missing or unreadable one; else the parser's error.
Result<std::shared_ptr<config::Config>> ParseWithPath(const std::string& path);

// Applies everything, under the executor lock, in the fixed order; never
// fails (single steps log their failures).
void ApplyConfig(std::shared_ptr<config::Config> cfg);

// The general settings in force.
config::General GetGeneral();

// Closes the TUN device and stores the fake-IP state.
void Shutdown();

// Forces selections: every selectable group of proxies whose name is a key
// of selected gets its value, unchecked.
void PatchSelectGroup(const config::ProxyTable& proxies,
                      const std::map<std::string, std::string>& selected);

}  // namespace tarvok::hub::executor
