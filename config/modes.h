// The dispatcher's mode and the process-lookup mode as configuration texts.
// The dispatcher and process lookup keep their own copies of these values;
// the configuration reads and writes them by these texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::config {

enum class TunnelMode : int32_t {
  kGlobal = 0,
  kRule,
  kDirect,
};

// "global", "rule", "direct".
std::string_view String(TunnelMode m);
std::string MarshalText(TunnelMode m);
// Any letter case; fails with "invalid mode" and leaves out unchanged.
Status UnmarshalText(TunnelMode& out, std::string_view text);

enum class FindProcessMode : int32_t {
  kStrict = 0,
  kAlways,
  kOff,
};

// "strict", "always", "off".
std::string_view String(FindProcessMode m);
std::string MarshalText(FindProcessMode m);
// Any letter case; fails with "invalid find process mode" and leaves out
// unchanged.
Status UnmarshalText(FindProcessMode& out, std::string_view text);

}  // namespace tarvok::config
