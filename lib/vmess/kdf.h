// The key derivation of VMess's AEAD era.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace tarvok::lib::vmess {

// HMAC-SHA256 keyed "VMess AEAD KDF"; each path element is one more HMAC,
// keyed by that element, that uses the HMAC before it as its hash function.
// The key is the message of the outermost one. 32 bytes; Kdf16 takes the
// first 16.
std::array<uint8_t, 32> Kdf(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);
std::array<uint8_t, 16> Kdf16(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> path);

// A text label as a path element.
inline std::span<const uint8_t> Label(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace tarvok::lib::vmess
