// The AmneziaWG settings of a device: junk datagrams and signature packets
// before each handshake initiation, random padding in front of each message
// kind, and the message header values that stand in the first four bytes
// instead of the plain message types.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::lib::wireguard {

using runtime::Result;
using runtime::Status;

struct HeaderRange {
  uint32_t low = 0, high = 0;  // inclusive
  bool Contains(uint32_t v) const { return v >= low && v <= high; }
};

// One piece of a signature packet ("i1" ... "i5"): fixed bytes ("<b 0x..>")
// or n random bytes ("<r n>"), random letters ("<rc n>") or random digits
// ("<rd n>").
struct SignaturePiece {
  enum Kind { kBytes, kRandom, kLetters, kDigits } kind = kBytes;
  std::vector<uint8_t> bytes;
  size_t count = 0;
};

struct Amnezia {
  int junk_count = 0;  // "jc"
  int junk_min = 0;    // "jmin"
  int junk_max = 0;    // "jmax"
  // Padding in front of the initiation, response, cookie reply and
  // transport messages ("s1" ... "s4").
  std::array<size_t, 4> padding{};
  // Header values of the four message kinds ("h1" ... "h4"); unset: the
  // plain types 1 to 4.
  std::array<HeaderRange, 4> headers{HeaderRange{1, 1}, HeaderRange{2, 2}, HeaderRange{3, 3}, HeaderRange{4, 4}};
  std::array<std::vector<SignaturePiece>, 5> signatures;  // "i1" ... "i5"
};

// True for the keys an AmneziaWG device takes before its peers.
bool IsAmneziaKey(std::string_view key);
// Reads one key's value into settings; the error says what is wrong with
// it, never guessing at a format it cannot build.
Status ParseAmneziaKey(std::string_view key, std::string_view value, Amnezia& settings);
// Checks the settings as a whole (junk sizes in order, headers apart).
Status CheckAmnezia(const Amnezia& settings);

using RandomFn = std::function<void(std::span<uint8_t>)>;

// The header a message of type t (1 to 4) goes out with.
uint32_t OutgoingHeader(const Amnezia& s, uint8_t type, const RandomFn& random);
// The signature packets, then the junk datagrams, sent before an initiation.
std::vector<std::vector<uint8_t>> Prelude(const Amnezia& s, const RandomFn& random);
// Random padding of a message of type t in front of its bytes.
std::vector<uint8_t> Padded(const Amnezia& s, uint8_t type, std::span<const uint8_t> message, const RandomFn& random);

struct Classified {
  uint8_t type = 0;
  std::span<const uint8_t> message;  // padding removed, header as received
};
// Which message a datagram holds, by its size and header; none for junk and
// anything else.
std::optional<Classified> Classify(const Amnezia& s, std::span<const uint8_t> datagram);

}  // namespace tarvok::lib::wireguard
