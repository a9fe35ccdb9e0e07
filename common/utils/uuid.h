// UUIDs (RFC 9562): random ids, time-ordered ids, and name-based ids for
// configured user ids that are not UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/runtime/error.h"

namespace tarvok::common::utils {

class UUID {
 public:
  // The nil UUID (all zeros).
  UUID() = default;
  explicit UUID(std::array<uint8_t, 16> bytes) : bytes_(bytes) {}

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  int Version() const { return bytes_[6] >> 4; }
  bool IsNil() const { return bytes_ == std::array<uint8_t, 16>{}; }
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
  std::string String() const;

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A version-4 UUID from the fast random source: an id, never a secret.
UUID NewUUIDV4();
// A time-ordered version-6 UUID for now; bytes 8-15 are random. Successive
// calls in one process increase even when the clock does not move.
UUID NewUUIDV6();
// The name-based version-5 (SHA-1) UUID of name in namespace ns.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// A version-4 UUID from the cryptographic source, for UUIDs that act as
// secrets (passwords, tokens). Fails only when the system has no randomness.
Result<UUID> NewSecureUUIDV4();

// A UUID text (8-4-4-4-12 or 32 digits, either case, optionally in braces or
// after "urn:uuid:") is that UUID; any other text is NewUUIDV5 of the nil
// namespace and the text. Never fails.
Result<UUID> UUIDMap(std::string_view text);

}  // namespace tarvok::common::utils

template <>
struct fmt::formatter<tarvok::common::utils::UUID> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarvok::common::utils::UUID& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
