// BLAKE2s (RFC 7693) over OpenSSL 3.0: the plain 256-bit digest, the keyed
// form with any output length from 1 to 32 bytes, and HMAC over the 256-bit
// digest (the construction WireGuard's key schedule uses).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvok::lib::crypto {

inline constexpr size_t kBlake2sSize = 32;
inline constexpr size_t kBlake2sBlockSize = 64;

// BLAKE2s-256 of the concatenation of parts.
std::array<uint8_t, kBlake2sSize> Blake2s(std::span<const uint8_t> data);
std::array<uint8_t, kBlake2sSize> Blake2s(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Keyed BLAKE2s with out.size() bytes of output (1..32), a key of 1..32
// bytes; the output length is part of the parameter block, so a 16-byte tag
// is not the first half of a 32-byte one. Misuse of the sizes throws.
void Blake2sKeyed(std::span<const uint8_t> key, std::span<const uint8_t> data, std::span<uint8_t> out);

// HMAC-BLAKE2s-256 (RFC 2104 with the 64-byte block).
std::array<uint8_t, kBlake2sSize> HmacBlake2s(std::span<const uint8_t> key, std::span<const uint8_t> data);

}  // namespace tarvok::lib::crypto
