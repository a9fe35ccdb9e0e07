/*
 * Turns raw bytes into the two handshake strings through one shared base64 helper, keeping no
 * state between calls.
 */
#include "common/websocket/handshake.h"

#include "common/convert/base64.h"
#include "lib/crypto/hash.h"

namespace tarvok::common::websocket {

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Swaps the URL-safe alphabet for the standard one, then pads to a multiple of four: 16 bytes give
// 22 characters plus "==", a 20-byte digest 27 plus "=".
std::string Base64Std(std::string_view bytes) {
  std::string out = convert::EncodeBase64URLRaw(bytes);
  for (char& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

}  // namespace

std::string SecKey(const std::array<uint8_t, 16>& random) {
  return Base64Std(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

std::string SecAccept(std::string_view key) {
  // The key is hashed as its base64 text, never decoded or checked for length.
  std::string block(key);
  block += kGUID;
  auto digest =
      lib::crypto::Sha1(std::span(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
  return Base64Std(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace tarvok::common::websocket
