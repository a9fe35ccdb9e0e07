// The key exchange of the WebSocket upgrade (RFC 6455 section 4): the
// client's key and the answer that proves the server read it. The HTTP
// messages around them are Beast's; randomness is the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvok::common::websocket {

// The Sec-WebSocket-Key of 16 random bytes: their standard base64 form.
std::string SecKey(const std::array<uint8_t, 16>& random);

// The Sec-WebSocket-Accept answer to key: the standard base64 form of the
// SHA-1 of the key followed by the protocol's fixed GUID.
std::string SecAccept(std::string_view key);

}  // namespace tarvok::common::websocket
