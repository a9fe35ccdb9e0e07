// Per-datagram obfuscation of the Hysteria packet transports, sans-I/O:
// bytes in, bytes out, nothing kept between datagrams.
//
//   XPlus       16-byte random salt, then the payload XORed with
//               SHA-256(key || salt) repeated (Hysteria).
//   Salamander  8-byte random salt, then the payload XORed with
//               BLAKE2b-256(key || salt) repeated (Hysteria2).
//   Dummy       a plain copy.
//
// The 13-byte video-call header and the port-list text of port hopping
// live here too, as the other pure parts of those transports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::transport::hysteria::obfs {

using lib::runtime::Result;

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Writes the plain datagram to out and returns its size; 0 means the
  // input is not a valid packet (too short, or out too small).
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  // Writes the obfuscated datagram to out and returns its size; 0 when out
  // cannot hold it (never cut).
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  // How many bytes an obfuscated datagram is longer than its payload.
  virtual size_t Overhead() const = 0;
};

class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = 16;
  explicit XPlusObfuscator(std::vector<uint8_t> key) : key_(std::move(key)) {}
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Overhead() const override { return kSaltLen; }
  // Obfuscate with a given salt (tests and vectors).
  size_t ObfuscateWithSalt(std::span<const uint8_t, kSaltLen> salt, std::span<const uint8_t> in,
                           std::span<uint8_t> out) const;

 private:
  std::vector<uint8_t> key_;
};

class SalamanderObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = 8;
  explicit SalamanderObfuscator(std::vector<uint8_t> key) : key_(std::move(key)) {}
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Overhead() const override { return kSaltLen; }
  size_t ObfuscateWithSalt(std::span<const uint8_t, kSaltLen> salt, std::span<const uint8_t> in,
                           std::span<uint8_t> out) const;
  // BLAKE2b-256(key || salt): the key stream of one datagram.
  std::array<uint8_t, 32> KeyStream(std::span<const uint8_t> salt) const;

 private:
  std::vector<uint8_t> key_;
};

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Overhead() const override { return 0; }
};

std::shared_ptr<Obfuscator> NewXPlusObfuscator(std::vector<uint8_t> key);
std::shared_ptr<Obfuscator> NewSalamanderObfuscator(std::vector<uint8_t> key);

// The video-call disguise: 13 bytes before every obfuscated payload, with a
// packet counter at offset 2.
inline constexpr size_t kWeChatHeaderLen = 13;
void WriteWeChatHeader(uint32_t sn, std::span<uint8_t, kWeChatHeaderLen> out);

// The port-hopping list: "p", "a-b" items joined by ",", no spaces; ranges
// give every port between their ends in ascending order (either end may
// come first). Fails with "invalid port" or "invalid port range"; 0 passes
// here (the adapters refuse it where it matters).
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

}  // namespace tarvok::transport::hysteria::obfs
