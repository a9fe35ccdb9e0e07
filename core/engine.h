// The control channel's engine handlers and the state they share: the
// current configuration, the initialised and listeners-started flags and the
// external-provider table. Internal to core/.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "config/config.h"
#include "core/action.h"
#include "lib/runtime/error.h"

namespace tarvok::core::detail {

// Decoded parameter records; keys match in any letter case.
struct UpdateParams {
  std::optional<int64_t> MixedPort;
  std::optional<bool> AllowLan;
  std::optional<bool> Sniffing;
  std::optional<config::FindProcessMode> FindProcessMode;
  std::optional<bool> TCPConcurrent;
  std::optional<std::string> Interface;
  std::optional<bool> UnifiedDelay;
  std::optional<config::TunnelMode> Mode;
  std::optional<log::LogLevel> LogLevel;
  std::optional<bool> IPv6;
  std::optional<std::string> ExternalController;
  struct TunPatch {
    bool Enable = false;
    std::optional<std::string> Device;
    std::optional<constant::TUNStack> Stack;
    std::optional<std::vector<std::string>> DNSHijack;
    std::optional<bool> AutoRoute;
    std::optional<std::vector<lib::netip::Prefix>> RouteAddress;
  };
  std::optional<TunPatch> Tun;
};
// The text must hold exactly one JSON object (or null); a value of the
// wrong type or an enumeration text that is refused fails the whole record.
Result<UpdateParams> DecodeUpdateParams(std::string_view text);

struct SetupParams {
  std::map<std::string, std::string> SelectedMap;
  std::string TestURL;
};
// Only the first JSON value of text is read; absent fields keep defaults.
Status DecodeSetupParams(std::string_view text, SetupParams& out);

struct EngineState {
  std::atomic<bool> initialised{false};
  bool listeners_started = false;  // under the control lock
  std::mutex mu;                   // guards current
  std::shared_ptr<config::Config> current;
  std::mutex providers_mu;  // guards external_providers (replaced whole)
  std::shared_ptr<const std::map<std::string, std::shared_ptr<constant::provider::Provider>>>
      external_providers;
};
EngineState& State();

// Applies the patch to the current configuration's general settings and to
// the process-wide settings that own them (no listener is touched).
void ApplyUpdate(config::Config& cfg, const UpdateParams& p);
// Opens, reopens or closes the listeners to match the current configuration
// while the listeners are started.
void UpdateListeners();

// Closes every tracked connection, whatever happens to the others; the
// number of closes that failed.
size_t CloseAllConnections();

// Notes each step of UpdateListeners by name (tests); empty: nothing.
void SetListenerTrace(std::function<void(std::string_view step)> trace);

// The path a file method may touch: resolved against the home directory and
// inside it (or a SAFE_PATHS directory), else the not-safe error.
Result<std::string> SafePath(std::string_view path);

void RegisterConfigHandlers(MethodTable& table);
void RegisterQueryHandlers(MethodTable& table);

// The JSON value of a request's "data" text, or the decoding error.
Result<boost::json::value> ParseDataText(const boost::json::value& data);
// A key of an object in any letter case.
const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key);

}  // namespace tarvok::core::detail
