// The authentication preamble a client sends first inside TLS: the SHA-256
// of the password, a 16-bit filler length and that many zeros. It travels in
// one TLS record, so the server finds it whole in its first read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/anytls/padding/padding.h"

namespace tarvok::transport::anytls::session {

inline constexpr size_t kDigestSize = 32;
// What the server's first read takes: one TLS record.
inline constexpr size_t kFirstReadSize = 16384;

using PasswordDigest = std::array<uint8_t, kDigestSize>;
PasswordDigest DigestPassword(std::string_view password);

// The filler length is the first size the scheme gives for packet 0, or 0.
std::vector<uint8_t> EncodePreamble(const PasswordDigest& digest,
                                    const padding::PaddingFactory& scheme);

struct Preamble {
  PasswordDigest digest{};
  // Preamble bytes at the start of the first read; the rest is session data.
  size_t consumed = 0;
};
// Nothing when the first read does not hold the whole preamble.
std::optional<Preamble> DecodePreamble(std::span<const uint8_t> first_read);

// The client's settings text for a session over the given scheme.
std::string ClientSettingsText(std::string_view scheme_md5);
// The server's settings text.
std::string ServerSettingsText();

}  // namespace tarvok::transport::anytls::session
