// The binary packet protocol (RFC 4253 section 6) for one direction: the
// packet layout, padding, sequence numbers and the packet protection of
// every cipher and MAC the client speaks. A Sealer appends whole packets to
// an output buffer; an Opener takes packets out of received bytes in place,
// checking every length before it waits for that many bytes and every MAC
// or tag before it uses a byte of the packet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/crypto/secret.h"

namespace tarvok::lib::ssh {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

// The largest packet_length accepted: a 32 KiB payload with room for its
// headers, padding and the larger packets RFC 4253 section 6.1 allows
// implementations to take.
inline constexpr uint32_t kMaxPacketLength = 35000;

// Key and IV lengths of a cipher and key length of a MAC; nothing for a
// name this client does not speak.
struct CipherSizes {
  size_t key;
  size_t iv;
  bool aead;  // carries its own authentication: the MAC is not used
};
std::optional<CipherSizes> CipherSizesOf(std::string_view name);
std::optional<size_t> MacKeySizeOf(std::string_view name);

// What one direction is protected with after a key exchange.
struct DirectionKeys {
  std::string cipher;
  std::string mac;  // empty for AEAD ciphers
  crypto::SecretBytes key;
  crypto::SecretBytes iv;
  crypto::SecretBytes mac_key;
};

class Protection;

class Sealer {
 public:
  Sealer();
  ~Sealer();
  // New keys from the next packet on; the sequence number runs on.
  Status SetKeys(const DirectionKeys& keys);
  // Appends the packet carrying payload to out.
  Status Seal(std::span<const uint8_t> payload, std::vector<uint8_t>& out);

  uint32_t sequence() const { return seq_; }
  void ResetSequence() { seq_ = 0; }

 private:
  std::unique_ptr<Protection> p_;
  uint32_t seq_ = 0;
};

struct Opened {
  size_t consumed;                    // bytes of the input the packet took
  std::span<const uint8_t> payload;   // inside the input
};

class Opener {
 public:
  Opener();
  ~Opener();
  Status SetKeys(const DirectionKeys& keys);
  // The next packet at the front of in, decrypted in place; nothing while
  // more bytes are needed. An error ends the connection (its text says
  // which check failed). Between calls in may only grow at its end.
  Result<std::optional<Opened>> Open(std::span<uint8_t> in);

  uint32_t sequence() const { return seq_; }
  void ResetSequence() { seq_ = 0; }

 private:
  std::unique_ptr<Protection> p_;
  uint32_t seq_ = 0;
  // For ciphers that hide the length: it is known from the first block on.
  std::optional<uint32_t> length_;
};

}  // namespace tarvok::lib::ssh
