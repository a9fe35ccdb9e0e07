// The kind of an outbound adapter or proxy group.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "constant/text_table.h"

namespace tarvok::constant {

enum class AdapterType : intptr_t {
  kDirect = 0,
  kReject,
  kRejectDrop,
  kCompatible,
  kPass,
  kDns,
  kRelay,
  kSelector,
  kFallback,
  kURLTest,
  kLoadBalance,
  kShadowsocks,
  kShadowsocksR,
  kSnell,
  kSocks5,
  kHttp,
  kVmess,
  kVless,
  kTrojan,
  kHysteria,
  kHysteria2,
  kWireGuard,
  kTuic,
  kSsh,
  kMieru,
  kAnyTLS,
};

// "Direct", "Reject", ... "AnyTLS"; "Unknown" outside the table. Note the
// spelling differs from the inbound table ("Shadowsocks", "Http").
std::string_view String(AdapterType t);

}  // namespace tarvok::constant

TARVOK_FORMAT_AS_STRING(tarvok::constant::AdapterType);
