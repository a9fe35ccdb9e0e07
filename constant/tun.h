// The network stack the TUN inbound runs on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "constant/text_table.h"
#include "lib/runtime/error.h"

namespace tarvok::constant {

enum class TUNStack : intptr_t {
  // The TUN driver's user-space network stack.
  kTunGvisor = 0,
  // The kernel's stack, reached through address rewriting.
  kTunSystem,
  kTunMixed,
};

// "gVisor", "System", "Mixed"; "unknown" outside the table.
std::string_view String(TUNStack s);
std::string MarshalText(TUNStack s);
// Case-insensitive ("SYSTEM", "gvisor", ...); fails with "invalid tun stack"
// and leaves out unchanged.
Status UnmarshalText(TUNStack& out, std::string_view text);

}  // namespace tarvok::constant

TARVOK_FORMAT_AS_STRING(tarvok::constant::TUNStack);
