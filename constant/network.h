// The network a connection or an outbound serves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "constant/text_table.h"

namespace tarvok::constant {

enum class NetWork : intptr_t {
  kTCP = 0,
  kUDP = 1,
  kAllNet = 2,
  // No network at all: an outbound that serves nothing through an external
  // dialer reports it.
  kInvalidNet = 255,
};

// "tcp", "udp", "all"; "invalid" for kInvalidNet and every other value.
std::string_view String(NetWork n);
// The JSON string of String: "\"tcp\"".
std::string MarshalJSON(NetWork n);

}  // namespace tarvok::constant

TARVOK_FORMAT_AS_STRING(tarvok::constant::NetWork);
