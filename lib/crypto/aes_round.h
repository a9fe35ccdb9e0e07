// Internal to lib/crypto: the AES round function (SubBytes, ShiftRows,
// MixColumns, then XOR with a round key) on one 16-byte block, the building
// block of AEGIS and Deoxys-BC. AES-NI where the processor has it; else a
// portable form whose S-box look-up scans the whole table, so neither path
// has secret-dependent memory access or branches.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarvok::lib::crypto::detail {

struct Block {
  alignas(16) uint8_t b[16];
};

inline Block Xor(const Block& a, const Block& b) {
  Block r;
  for (int i = 0; i < 16; ++i) r.b[i] = a.b[i] ^ b.b[i];
  return r;
}
inline Block And(const Block& a, const Block& b) {
  Block r;
  for (int i = 0; i < 16; ++i) r.b[i] = a.b[i] & b.b[i];
  return r;
}
inline Block Load(const uint8_t* p) {
  Block r;
  std::memcpy(r.b, p, 16);
  return r;
}

// AESRound(in, rk) = MixColumns(ShiftRows(SubBytes(in))) ^ rk.
Block AesRound(const Block& in, const Block& rk);
// The portable form alone, for tests that hold it to AES-NI.
Block AesRoundPortable(const Block& in, const Block& rk);
// True when AesRound runs on AES-NI (benchmarks report it).
bool AesRoundAccelerated();

}  // namespace tarvok::lib::crypto::detail
