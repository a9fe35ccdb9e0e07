// The ChaCha20-Poly1305 packet protection of SSH ("chacha20-poly1305@
// openssh.com"): a 64-byte key, of which the last 32 bytes encrypt the
// 4-byte packet length and the first 32 the packet body, both with the
// original 64-bit-counter ChaCha20 under the packet sequence number as
// nonce; Poly1305, keyed by the first keystream block of the body cipher,
// covers the encrypted length and body. One object serves one direction.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "lib/crypto/secret.h"

namespace tarvok::lib::crypto {

class SshChaChaPoly {
 public:
  static constexpr size_t kKeySize = 64;
  static constexpr size_t kTagSize = 16;

  static Result<SshChaChaPoly> New(std::span<const uint8_t> key);
  SshChaChaPoly(SshChaChaPoly&&) noexcept;
  SshChaChaPoly& operator=(SshChaChaPoly&&) noexcept;
  ~SshChaChaPoly();

  // The packet length of packet seq from its 4 encrypted bytes. Not yet
  // authenticated: the caller bounds it before waiting for that much.
  uint32_t Length(uint64_t seq, std::span<const uint8_t, 4> encrypted);
  // packet is the encrypted length and body as received, followed by the
  // tag. Checks the tag in constant time, then decrypts the body in place
  // (the length bytes stay encrypted). ErrAuthenticationFailed on a bad tag.
  Status Open(uint64_t seq, std::span<uint8_t> packet, std::span<const uint8_t, kTagSize> tag);
  // Encrypts the plain length and body in place and writes the tag.
  Status Seal(uint64_t seq, std::span<uint8_t> packet, std::span<uint8_t, kTagSize> tag);

  struct Impl;

 private:
  explicit SshChaChaPoly(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvok::lib::crypto
