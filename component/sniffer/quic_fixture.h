// Client Initial packets for the QUIC sniffer's tests and benchmark,
// protected as a client protects them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "component/sniffer/quic.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/cipher.h"

namespace tarvok::component::sniffer::testing {

// Reads two digits per byte; an odd last digit is dropped.
inline std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Knows only the one- and two-byte forms, so v must stay below 16384. 1182 is 0x049e and becomes
// 0x44 0x9e.
inline void Varint(std::vector<uint8_t>& b, uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<uint8_t>(v));
  } else {
    b.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    b.push_back(static_cast<uint8_t>(v));
  }
}

inline std::vector<uint8_t> Crypto(uint64_t offset, std::span<const uint8_t> data) {
  std::vector<uint8_t> f = {0x06};
  Varint(f, offset);
  Varint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

inline const std::vector<uint8_t> kDcid = Hex("8394c8f03e515708");

struct InitialOptions {
  uint32_t version = kQuicVersion1;
  uint8_t type = 0;  // 0 Initial, 1 0-RTT, 2 Handshake
  bool tamper = false;
};

// A client Initial packet carrying `frames`, protected as a client does it
// (padded to 1200 bytes, two-byte packet number).
inline std::vector<uint8_t> Initial(std::vector<uint8_t> frames, InitialOptions o = {}) {
  const size_t pn_len = 2;
  // The low two bits hold the packet number's length minus one, so an Initial starts with 0xc1
  // before masking.
  std::vector<uint8_t> h = {static_cast<uint8_t>(0xc0 | (o.type << 4) | (pn_len - 1))};
  for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<uint8_t>(o.version >> s));
  h.push_back(static_cast<uint8_t>(kDcid.size()));
  h.insert(h.end(), kDcid.begin(), kDcid.end());
  h.push_back(0);  // source connection ID
  if (o.type == 0) h.push_back(0);  // token
  // Assumes a two-byte length field. An Initial's header has 16 bytes so far, so short frames grow
  // to 1164 bytes, the field holds 1182 and the packet comes to 1200. The zeros added are PADDING
  // frames.
  size_t header_guess = h.size() + 2 + pn_len;
  if (frames.size() + header_guess + 16 < 1200) frames.resize(1200 - header_guess - 16, 0);
  Varint(h, pn_len + frames.size() + 16);
  const size_t pn_at = h.size();
  h.push_back(0);
  h.push_back(2);  // packet number 2

  QuicInitialKeys keys = ClientInitialKeys(o.version, kDcid);
  std::array<uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), keys.iv.data(), 12);
  // The nonce is the IV XORed with the packet number, and 2 touches only the last byte.
  nonce[11] ^= 2;
  auto aead = lib::crypto::Aead::New(lib::crypto::AeadAlgorithm::kAes128Gcm, keys.key);
  // The header is authenticated unmasked, so header protection has to follow the sealing.
  auto sealed = aead->SealToVector(nonce, frames, h);
  std::vector<uint8_t> packet = h;
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  // Flips a bit of the tag, outside the masking sample, so the header still unmasks correctly.
  if (o.tamper) packet[packet.size() - 1] ^= 1;

  auto hp = lib::crypto::BlockCipher::New(lib::crypto::BlockAlgorithm::kAes, keys.hp);
  std::array<uint8_t, 5> mask{};
  // The sample starts four bytes after the packet number's first byte, whatever its real length,
  // because a receiver does not know that length yet.
  lib::crypto::AesHeaderMask(*hp, std::span<const uint8_t, 16>(packet.data() + pn_at + 4, 16), mask);
  packet[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < pn_len; ++i) packet[pn_at + i] ^= mask[1 + i];
  return packet;
}

}  // namespace tarvok::component::sniffer::testing
