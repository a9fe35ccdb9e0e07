// The setting texts of the VLESS encryption ("encryption" of a client,
// "decryption" of a server) and the handshake padding they describe.
//
//   mlkem768x25519plus.<native|xorpub|random>.<0rtt|1rtt | seconds>.<key or padding>...
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::transport::vless::encryption {

using lib::runtime::Result;
using lib::runtime::Status;

// p-from-to: the chance in percent and the range of one padding length (or
// pause in milliseconds).
using PaddingItem = std::array<int64_t, 3>;

struct ClientSetting {
  std::vector<std::vector<uint8_t>> keys;  // 32-byte X25519 or 1184-byte ML-KEM-768 public keys
  int xor_mode = 0;                        // 0 native, 1 xorpub, 2 random
  int seconds = 0;                         // 1 for "0rtt", 0 for "1rtt"
  std::string padding;                     // the padding items joined with "."
};

struct ServerSetting {
  std::vector<std::vector<uint8_t>> keys;  // 32-byte X25519 private keys or 64-byte ML-KEM seeds
  int xor_mode = 0;
  int64_t seconds_from = 0;
  int64_t seconds_to = 0;
  std::string padding;
};

// Splits and decodes a setting; nullopt for "" and "none". Fails with
// "invaild vless encryption value: %s" / "invaild vless decryption value: %s"
// naming the whole text.
Result<std::optional<ClientSetting>> ParseClientSetting(std::string_view text);
Result<std::optional<ServerSetting>> ParseServerSetting(std::string_view text);

// Fills lens (1st, 3rd, ... items) and gaps (2nd, 4th, ...); an empty text
// leaves both empty.
Status ParsePadding(std::string_view text, std::vector<PaddingItem>& lens,
                    std::vector<PaddingItem>& gaps);

// One handshake message's padding, drawn from the items.
struct DrawnPadding {
  size_t total = 0;
  std::vector<size_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
DrawnPadding CreatPadding(const std::vector<PaddingItem>& lens, const std::vector<PaddingItem>& gaps);

namespace detail {
// a when a == b, else uniform in [min, max) of the two (fast source).
int64_t randBetween(int64_t from, int64_t to);
}  // namespace detail

// The padding that applies when a setting names none.
inline constexpr std::string_view kDefaultPadding = "100-111-1111.75-0-111.50-0-3333";

}  // namespace tarvok::transport::vless::encryption
