// The WireGuard handshake (Noise IKpsk2 over Curve25519, ChaCha20-Poly1305
// and BLAKE2s), its message layouts, MAC1/MAC2 and cookie replies, and the
// transport-data framing. Pure functions over bytes: the device (device.h)
// owns peers, indices and time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/crypto/secret.h"

namespace tarvok::lib::wireguard {

using lib::runtime::Error;
using lib::runtime::Result;
using lib::runtime::Status;

using Key = std::array<uint8_t, 32>;
using Tai64n = std::array<uint8_t, 12>;
using Mac = std::array<uint8_t, 16>;

enum MessageType : uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTagSize = 16;

// TAI64N of a Unix time in nanoseconds: 2^62 + 10 + seconds, big-endian,
// then the nanoseconds, big-endian.
Tai64n Tai64nFromUnixNanos(int64_t unix_nanos);

// The running (chaining key, hash) pair of one handshake.
struct HandshakeState {
  Key chaining{};
  Key hash{};
};

// Keys of a finished handshake, in the local party's sense.
struct SessionKeys {
  crypto::SecretBytes send;
  crypto::SecretBytes receive;
};

// The local identity of a device, with the values derived from it once.
struct Identity {
  crypto::SecretBytes private_key;
  Key public_key{};
  Key mac1_key{};    // HASH("mac1----" || public)
  Key cookie_key{};  // HASH("cookie--" || public)
};
Result<Identity> MakeIdentity(std::span<const uint8_t> private_key);
// The MAC1 and cookie keys under which a peer with this public key checks.
Key Mac1KeyFor(const Key& public_key);
Key CookieKeyFor(const Key& public_key);

// ---- handshake initiation (initiator side)

struct Initiation {
  HandshakeState state;
  crypto::SecretBytes ephemeral_private;
  std::array<uint8_t, kInitiationSize> message{};  // mac1 and mac2 still zero
};
Result<Initiation> CreateInitiation(const Identity& self, const Key& peer_public, uint32_t sender_index,
                                    std::span<const uint8_t> ephemeral_private, const Tai64n& timestamp);

// ---- handshake initiation (responder side)

struct ConsumedInitiation {
  HandshakeState state;
  Key peer_static{};
  Key peer_ephemeral{};
  uint32_t peer_index = 0;
  Tai64n timestamp{};
};
// Decrypts the static key and timestamp (MAC1 is the caller's check).
Result<ConsumedInitiation> ConsumeInitiation(const Identity& self, std::span<const uint8_t> message);

// ---- handshake response

struct Response {
  std::array<uint8_t, kResponseSize> message{};  // mac1 and mac2 still zero
  SessionKeys keys;
};
Result<Response> CreateResponse(const ConsumedInitiation& in, std::span<const uint8_t> psk, uint32_t sender_index,
                                std::span<const uint8_t> ephemeral_private);

struct ConsumedResponse {
  uint32_t peer_index = 0;
  SessionKeys keys;
};
Result<ConsumedResponse> ConsumeResponse(const Identity& self, const Initiation& sent, const Key& peer_public,
                                         std::span<const uint8_t> psk, std::span<const uint8_t> message);

// ---- MACs and cookies

// Fills the mac1 (and, with a cookie, the mac2) fields at the end of a
// handshake message. mac1_key is the receiver's MAC1 key.
void StampMacs(std::span<uint8_t> message, const Key& mac1_key, const Mac* cookie);
// True when the message's mac1 is right for the receiver's own mac1_key.
bool CheckMac1(std::span<const uint8_t> message, const Key& mac1_key);
// True when mac2 is right for the cookie.
bool CheckMac2(std::span<const uint8_t> message, const Mac& cookie);
// The cookie the responder expects from a source: MAC(secret, source).
Mac MakeCookie(std::span<const uint8_t> secret, std::span<const uint8_t> source);
// A cookie reply to a handshake message whose mac1 is given.
Result<std::array<uint8_t, kCookieReplySize>> CreateCookieReply(const Key& own_cookie_key, uint32_t receiver_index,
                                                                std::span<const uint8_t> nonce24, const Mac& cookie,
                                                                std::span<const uint8_t> their_mac1);
// The cookie inside a reply, decrypted under the responder's cookie key and
// the mac1 we sent.
Result<Mac> OpenCookieReply(const Key& peer_cookie_key, std::span<const uint8_t> message,
                            std::span<const uint8_t> our_mac1);

// ---- transport data

// The 12-byte AEAD nonce: four zero bytes, then the counter little-endian.
std::array<uint8_t, 12> TransportNonce(uint64_t counter);

uint32_t LoadLe32(const uint8_t* p);
void StoreLe32(uint8_t* p, uint32_t v);

}  // namespace tarvok::lib::wireguard
