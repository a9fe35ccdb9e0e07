// Twofish: 16-byte blocks, 128-, 192- or 256-bit keys, little-endian words.
// Used through BlockCipher.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lib/crypto/soft_block.h"

namespace tarvok::lib::crypto::detail {

// key: 16, 24 or 32 bytes (checked by the caller).
std::unique_ptr<SoftBlock> NewTwofish(std::span<const uint8_t> key);

}  // namespace tarvok::lib::crypto::detail
