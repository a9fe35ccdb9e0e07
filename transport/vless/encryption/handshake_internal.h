// What the client and server handshakes share: sealing of small numbers,
// the padding block and its writes, the key material of the full handshake,
// and the header masks of the "random" mode.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "transport/vless/encryption/record.h"
#include "transport/vless/encryption/relay.h"
#include "transport/vless/encryption/setting.h"

namespace tarvok::transport::vless::encryption::detail {

// The full handshake's key blocks: the client's ML-KEM-768 encapsulation
// key and X25519 public key, the server's ML-KEM ciphertext and X25519
// public key.
inline constexpr size_t kClientKeys = kMlKemEkSize + kX25519Size;  // 1216
inline constexpr size_t kServerKeys = kMlKemCtSize + kX25519Size;  // 1120

// a then b in one secret: the united key is the forward-secret key joined
// with the nfs key.
SecretBytes Join(std::span<const uint8_t> a, std::span<const uint8_t> b);

inline void PutU16(std::span<uint8_t> b, size_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline size_t GetU16(std::span<const uint8_t> b) { return size_t{b[0]} << 8 | b[1]; }

// Seals the number v (2 bytes) into the 18 bytes at out.
Status SealLength(AEAD& a, std::span<uint8_t> out, size_t v);
// Opens 18 bytes in place and reads the number.
Result<size_t> OpenLength(AEAD& a, std::span<uint8_t> in);

// Fills block (pad.total bytes, at least 34) with the padding message:
// its sealed length (18 bytes), then zeros sealed under the same AEAD.
Status SealPadding(AEAD& a, std::span<uint8_t> block);

// Writes msg: the first write carries fixed bytes and the first padding
// piece, every further non-empty piece is one write, and the pauses come
// after the pieces they follow.
boost::asio::awaitable<Status> WritePadded(net::Conn& conn, std::span<const uint8_t> msg,
                                           size_t fixed, const DrawnPadding& pad);

// Masks c's record headers ("random" mode): outgoing under the united key
// and own_iv, incoming under it and peer_iv, each after its skip bytes.
Status WrapXorBoth(CommonConn& c, std::span<const uint8_t> united, std::span<const uint8_t> own_iv,
                   std::span<const uint8_t> peer_iv, size_t out_skip, size_t in_skip);

// The keys an Init is given, each parsed by parse (ClientRelayKey or
// ServerRelayKey); fails with empty_error when there are none, or with
// the first key's error that does not parse.
Result<std::vector<RelayKey>> ParseRelayKeys(const std::vector<std::vector<uint8_t>>& keys,
                                             Result<RelayKey> (*parse)(std::span<const uint8_t>),
                                             std::string_view empty_error);

// The padding text an Init uses: the default when the setting names none.
inline std::string_view PaddingOrDefault(std::string_view p) { return p.empty() ? kDefaultPadding : p; }

}  // namespace tarvok::transport::vless::encryption::detail
