// Packet and header protection (RFC 9001 5): keys from a TLS traffic
// secret or, for Initial packets, from the client's first destination ID;
// AEAD over the payload with the packet number in the nonce, and the header
// mask over the first byte and the packet number. Key update derives the
// next generation of packet keys; the header key never changes.
#pragma once

#include <array>
#include <optional>

#include "lib/crypto/aead.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/hash.h"
#include "lib/quic/packet.h"

namespace tarvok::lib::quic {

// "quic: packet decryption failed": a wrong key, a forged or damaged
// packet. The packet is dropped; test with Is.
const Error& ErrDecryptionFailed();

inline constexpr size_t kAeadTagSize = 16;
// Bytes after the start of the packet number that header protection
// samples need: 4 (the longest packet number) plus the 16-byte sample.
inline constexpr size_t kSampleNeed = 20;

struct CipherSuite {
  crypto::AeadAlgorithm aead = crypto::AeadAlgorithm::kAes128Gcm;
  crypto::HashAlgorithm hash = crypto::HashAlgorithm::kSha256;
  size_t key_len = 16;
};
// The TLS 1.3 suites QUIC uses (0x1301, 0x1302, 0x1303); others fail.
Result<CipherSuite> SuiteFor(uint16_t tls_suite);
inline const CipherSuite kInitialSuite{};

class HeaderProtection {
 public:
  static Result<HeaderProtection> New(const CipherSuite& suite, ByteView hp_key);
  std::array<uint8_t, 5> Mask(std::span<const uint8_t, 16> sample);

 private:
  std::optional<crypto::BlockCipher> aes_;
  crypto::SecretBytes chacha_key_;
};

class PacketProtection {
 public:
  // "quic key" and "quic iv" from the secret.
  static Result<PacketProtection> New(const CipherSuite& suite, ByteView secret);

  // packet = header (header_len bytes) + plaintext + kAeadTagSize spare
  // bytes; seals the plaintext in place and writes the tag.
  Status Seal(std::span<uint8_t> packet, size_t header_len, uint64_t pn);
  // packet = unprotected header + ciphertext with tag; opens in place and
  // returns the plaintext size. ErrDecryptionFailed on a bad tag.
  Result<size_t> Open(std::span<uint8_t> packet, size_t header_len, uint64_t pn);
  // The keys of the next key phase ("quic ku", RFC 9001 6).
  Result<PacketProtection> Next() const;

 private:
  PacketProtection(CipherSuite suite, crypto::SecretBytes secret, crypto::Aead aead);
  void Nonce(uint64_t pn, std::array<uint8_t, 12>& out) const;

  CipherSuite suite_;
  crypto::SecretBytes secret_;
  crypto::Aead aead_;
  std::array<uint8_t, 12> iv_{};
};

// One direction of one encryption level.
struct DirectionKeys {
  PacketProtection packet;
  HeaderProtection header;
};
Result<DirectionKeys> DeriveKeys(const CipherSuite& suite, ByteView secret);

struct InitialKeys {
  DirectionKeys client;  // what the client sends with
  DirectionKeys server;
};
// Initial keys under the version's salt (1 or draft 29) from the
// destination ID of the client's first Initial packet.
Result<InitialKeys> DeriveInitialKeys(uint32_t version, const ConnectionID& client_dcid);

// The raw Initial key material of one side (AES-128-GCM key, IV, header
// key), for inspectors that open packets themselves.
struct InitialKeyMaterial {
  crypto::SecretBytes key;
  crypto::SecretBytes iv;
  crypto::SecretBytes hp;
};
InitialKeyMaterial InitialKeyMaterialOf(uint32_t version, ByteView client_dcid, bool client_side);

// packet holds the header with its packet number (pn_len bytes at
// pn_offset), the plaintext, and kAeadTagSize spare bytes at the end; the
// plaintext must be long enough for the header sample (pn_len + plaintext
// >= 4). Seals, then masks the header.
Status ProtectPacket(std::span<uint8_t> packet, size_t pn_offset, size_t pn_len, uint64_t pn,
                     DirectionKeys& keys);

struct OpenedHeader {
  uint8_t first = 0;  // unprotected
  size_t pn_len = 0;
  uint64_t truncated_pn = 0;
};
// Removes header protection in place from one packet (header.packet_size
// bytes). Fails when the packet is too short to hold a sample.
Result<OpenedHeader> RemoveHeaderProtection(std::span<uint8_t> packet, size_t pn_offset,
                                            HeaderProtection& hp);

// Retry integrity (RFC 9001 5.8): the tag over the pseudo-packet made of the
// original destination ID and the retry packet without its tag.
std::array<uint8_t, 16> RetryIntegrityTag(uint32_t version, const ConnectionID& original_dcid,
                                          ByteView retry_without_tag);
// A Retry packet from the server (scid = its new ID) to the client (dcid =
// the client's source ID), for the client's first dcid.
Bytes BuildRetry(uint32_t version, const ConnectionID& dcid, const ConnectionID& scid,
                 const ConnectionID& original_dcid, ByteView token);
// Whether a parsed Retry's tag is right for the ID the client first used.
bool VerifyRetry(ByteView packet, const Header& retry, const ConnectionID& original_dcid);

// For inspectors of client traffic (the sniffer): opens the first packet of
// a datagram when it is a client Initial of version 1 or draft 29, into
// scratch, and returns its frames. Every read is bounds-checked; truncated,
// forged or over-long packets fail with ErrMalformedPacket or
// ErrDecryptionFailed, never read past the datagram.
struct OpenedInitial {
  Header header;
  uint64_t pn = 0;
  ByteView payload;  // points into scratch
};
Result<OpenedInitial> OpenClientInitial(ByteView datagram, Bytes& scratch);

}  // namespace tarvok::lib::quic
