// Two random sources with different duties.
//
// The fast source is a process-seeded non-cryptographic generator for ids
// (connection, flow and request UUIDs) and jitter: its output is predictable
// to anyone who learns its state, so it must never make keys, tokens,
// passwords, nonces or anything else that has to stay secret.
//
// The secure source (the operating system's CSPRNG through OpenSSL) is the
// only one secrets may come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/runtime/error.h"

namespace tarvok::common::utils {

// XORs the fast random stream into buf (callers that want the stream itself
// pass zeros) and reports buf.size(). Never fails; safe from any thread.
size_t FastRandomRead(std::span<uint8_t> buf);
// One 64-bit value from the fast source.
uint64_t FastRandomUint64();

// Fills buf from the cryptographic source. Fails only when the system cannot
// provide randomness; callers must then not go on with a weak secret.
Status SecureRandomBytes(std::span<uint8_t> buf);

namespace detail {
// For seeds made at start (hash seed, fast source): the cryptographic source,
// else std::random_device. Never fails.
void SeedBytes(std::span<uint8_t> buf);
}  // namespace detail

}  // namespace tarvok::common::utils
