// bcrypt-pbkdf: the key derivation of encrypted OpenSSH private keys (a
// PBKDF2-like construction around a Blowfish-based hash, with the output
// bytes spread over the blocks).
#pragma once

#include <cstdint>
#include <span>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

// Derives out.size() bytes (1..1024) from password and salt with the given
// number of rounds (at least 1). Fails with a clear error for sizes or
// rounds out of range or an empty salt.
Status BcryptPbkdf(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t rounds,
                   std::span<uint8_t> out);

}  // namespace tarvok::lib::crypto
