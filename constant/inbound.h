// The kind of inbound that produced a connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "constant/text_table.h"
#include "lib/runtime/error.h"

namespace tarvok::constant {

enum class Type : intptr_t {
  kHTTP = 0,
  kHTTPS,
  kSOCKS4,
  kSOCKS5,
  kSHADOWSOCKS,
  kVMESS,
  kVLESS,
  kREDIR,
  kTPROXY,
  kTROJAN,
  kTUNNEL,
  kTUN,
  kTUIC,
  kHYSTERIA2,
  kANYTLS,
  kMIERU,
  // The engine's own connections (DNS over the rules, health checks, ...).
  kINNER,
};

// "HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", ... "Inner";
// "Unknown" outside the table.
std::string_view String(Type t);
// The JSON string of String.
std::string MarshalJSON(Type t);

// Exact, case-sensitive match of the upper-case names ("HTTP", "SOCKS5",
// "SHADOWSOCKS", ... "INNER"); callers holding user text upper-case it first.
// Fails with "unknown type: <text>".
Result<Type> ParseType(std::string_view text);

}  // namespace tarvok::constant

TARVOK_FORMAT_AS_STRING(tarvok::constant::Type);
