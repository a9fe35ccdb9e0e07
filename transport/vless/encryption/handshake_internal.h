// What the client and server handshakes share: sealing of small numbers,
// the padding writes, and the key material of the full handshake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "transport/vless/encryption/record.h"
#include "transport/vless/encryption/setting.h"

namespace tarvok::transport::vless::encryption::detail {

inline void PutU16(std::span<uint8_t> b, size_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline size_t GetU16(std::span<const uint8_t> b) { return size_t{b[0]} << 8 | b[1]; }

// Seals the number v (2 bytes) into the 18 bytes at out.
Status SealLength(AEAD& a, std::span<uint8_t> out, size_t v);
// Opens 18 bytes in place and reads the number.
Result<size_t> OpenLength(AEAD& a, std::span<uint8_t> in);

// Writes msg: the first write carries fixed bytes and the first padding
// piece, every further non-empty piece is one write, and the pauses come
// after the pieces they follow.
boost::asio::awaitable<Status> WritePadded(net::Conn& conn, std::span<const uint8_t> msg,
                                           size_t fixed, const DrawnPadding& pad);

// The padding text an Init uses: the default when the setting names none.
inline std::string_view PaddingOrDefault(std::string_view p) { return p.empty() ? kDefaultPadding : p; }

}  // namespace tarvok::transport::vless::encryption::detail
