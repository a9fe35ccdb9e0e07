// TEA and XTEA, which OpenSSL does not offer: 8-byte blocks, 128-bit keys,
// big-endian words. Used through BlockCipher.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lib/crypto/soft_block.h"

namespace tarvok::lib::crypto::detail {

// key: 16 bytes; rounds: even, two per cycle.
std::unique_ptr<SoftBlock> NewTea(std::span<const uint8_t> key, unsigned rounds);
std::unique_ptr<SoftBlock> NewXtea(std::span<const uint8_t> key);

}  // namespace tarvok::lib::crypto::detail
