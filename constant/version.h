// The engine's identity texts.
#pragma once

#include <string_view>

namespace tarvok::constant {

// The process name of the engine's own connections, the source they show in
// logs, and the last element of the default home directory.
inline constexpr std::string_view EngineName = "tarvok";
// Reported to the control surfaces, used in the default user agent and by the
// updater.
inline constexpr std::string_view EngineVersion = "1.10.0";

}  // namespace tarvok::constant
