// The protocols a sniffer recognises.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "constant/text_table.h"

namespace tarvok::constant::sniffer {

enum class Type : intptr_t {
  kTLS = 0,
  kHTTP,
  kQUIC,
};

// "TLS", "HTTP", "QUIC"; "Unknown" outside the table.
std::string_view String(Type t);

}  // namespace tarvok::constant::sniffer

TARVOK_FORMAT_AS_STRING(tarvok::constant::sniffer::Type);
