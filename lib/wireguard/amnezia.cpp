/*
 * Turns textual AmneziaWG settings into a checked structure and applies that structure to traffic.
 * Keys are parsed one at a time, and CheckAmnezia then tests the rules that span several keys,
 * which the later functions rely on. For sending, Prelude builds the packets that precede an
 * initiation, while OutgoingHeader and Padded shape a message itself. For receiving, Classify
 * undoes the padding and recognises the message kind from the same settings.
 */
#include "lib/wireguard/amnezia.h"

#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "lib/wireguard/noise.h"

namespace tarvok::lib::wireguard {
namespace {

// A datagram carries at most this much over IPv4.
constexpr size_t kMaxDatagram = 65507;
constexpr int kMaxJunkCount = 1024;
// Indexed by message type minus one, like the padding and header arrays. The first three are exact
// sizes; the last is a minimum, a transport message with no payload.
constexpr std::array<size_t, 4> kMessageSize{kInitiationSize, kResponseSize, kCookieReplySize,
                                             kTransportHeaderSize + kTagSize};

// from_chars stops at the first character it cannot use, so comparing p with the end is what
// rejects "12x". Values too large for T come back through ec.
template <typename T>
Result<T> Number(std::string_view v) {
  T n{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return Fail("not a number in range");
  return n;
}

// A single number becomes a range of one value: "5" gives 5 to 5, "100-200" gives 100 to 200.
// Without a dash, substr(0, npos) takes the whole text.
Result<HeaderRange> ParseHeader(std::string_view v) {
  size_t dash = v.find('-');
  auto low = Number<uint32_t>(v.substr(0, dash));
  if (!low) return Fail(low.error());
  HeaderRange r{*low, *low};
  if (dash != std::string_view::npos) {
    auto high = Number<uint32_t>(v.substr(dash + 1));
    if (!high) return Fail(high.error());
    if (*high < *low) return Fail("range ends below its start");
    r.high = *high;
  }
  return r;
}

// Consumes one tag per round, so pieces keep their order in the text. "<b 0xc0ffee><r 4>" gives a
// piece with three fixed bytes, then one asking for four random bytes. An empty value gives no
// pieces, and Prelude skips such a signature.
Result<std::vector<SignaturePiece>> ParseSignature(std::string_view v) {
  std::vector<SignaturePiece> out;
  size_t total = 0;
  while (!v.empty()) {
    if (v.front() != '<') return Fail("text outside a tag");
    size_t end = v.find('>');
    if (end == std::string_view::npos) return Fail("tag not closed");
    std::string_view tag = v.substr(1, end - 1);
    v.remove_prefix(end + 1);
    size_t sp = tag.find(' ');
    std::string_view name = tag.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? std::string_view() : tag.substr(sp + 1);
    SignaturePiece piece;
    if (name == "b") {
      if (arg.size() < 2 || arg[0] != '0' || (arg[1] != 'x' && arg[1] != 'X')) return Fail("<b> wants 0x and hex digits");
      arg.remove_prefix(2);
      if (arg.empty() || arg.size() % 2 != 0) return Fail("<b> wants an even count of hex digits");
      for (size_t i = 0; i < arg.size(); i += 2) {
        uint8_t b = 0;
        auto [p, ec] = std::from_chars(arg.data() + i, arg.data() + i + 2, b, 16);
        // "1z" parses as 1 with p one character short, so both digits must have been consumed.
        if (ec != std::errc() || p != arg.data() + i + 2) return Fail("<b> wants hex digits");
        piece.bytes.push_back(b);
      }
      piece.kind = SignaturePiece::kBytes;
      total += piece.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd") {
      auto n = Number<size_t>(arg);
      if (!n) return Fail(fmt::format("<{}> wants a byte count", name));
      piece.kind = name == "r" ? SignaturePiece::kRandom : name == "rc" ? SignaturePiece::kLetters : SignaturePiece::kDigits;
      piece.count = *n;
      total += *n;
    } else {
      // Counters, timestamps and anything newer: their byte layout is not
      // ours to guess.
      return Fail(fmt::format("tag <{}> is not supported", name));
    }
    // The sum runs across tags: "<r 40000><r 40000>" passes the first tag and is refused at the
    // second, with 80000.
    if (total > kMaxDatagram) return Fail("packet longer than a datagram");
    out.push_back(std::move(piece));
  }
  return out;
}

// Draws random bytes first, then maps each onto the alphabet by remainder: with the ten digits,
// byte 37 becomes '7'.
void FillFrom(std::span<uint8_t> out, std::string_view alphabet, const RandomFn& random) {
  random(out);
  for (auto& b : out) b = static_cast<uint8_t>(alphabet[b % alphabet.size()]);
}

}  // namespace

bool IsAmneziaKey(std::string_view key) {
  for (std::string_view k : {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4", "i1", "i2", "i3",
                             "i4", "i5", "j1", "j2", "j3", "itime"}) {
    if (key == k) return true;
  }
  return false;
}

// A setting is stored only after its value has parsed, so a failed key leaves the earlier value in
// place, and a repeated key replaces it. Relations between keys are left to CheckAmnezia, since
// jmax may arrive before jmin.
Status ParseAmneziaKey(std::string_view key, std::string_view value, Amnezia& s) {
  if (key == "jc" || key == "jmin" || key == "jmax") {
    auto n = Number<int>(value);
    if (!n) return Fail(n.error());
    if (*n < 0) return Fail("negative");
    (key == "jc" ? s.junk_count : key == "jmin" ? s.junk_min : s.junk_max) = *n;
    return {};
  }
  if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
    auto n = Number<size_t>(value);
    if (!n) return Fail(n.error());
    size_t i = key[1] - '1';
    if (*n + kMessageSize[i] > kMaxDatagram) return Fail("padding longer than a datagram carries");
    s.padding[i] = *n;
    return {};
  }
  if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
    auto r = ParseHeader(value);
    if (!r) return Fail(r.error());
    s.headers[key[1] - '1'] = *r;
    return {};
  }
  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    auto pieces = ParseSignature(value);
    if (!pieces) return Fail(pieces.error());
    s.signatures[key[1] - '1'] = std::move(*pieces);
    return {};
  }
  // "j1" ... "j3" and "itime": packets and timing whose layout this device
  // cannot build as the peer expects them.
  return Fail("not supported by this device");
}

Status CheckAmnezia(const Amnezia& s) {
  if (s.junk_count > kMaxJunkCount) return Fail(fmt::format("jc: more than {} junk packets", kMaxJunkCount));
  // With no junk packets the sizes are never used, so their order does not matter.
  if (s.junk_count > 0) {
    if (s.junk_min > s.junk_max) return Fail("jmin: above jmax");
    if (static_cast<size_t>(s.junk_max) > kMaxDatagram) return Fail("jmax: longer than a datagram");
  }
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) {
      const auto &a = s.headers[i], &b = s.headers[j];
      // Both ends are inclusive, so ranges that touch also clash: for 10-20 and 20-20, 10 <= 20
      // and 20 <= 20 both hold. Default headers take part too.
      if (a.low <= b.high && b.low <= a.high) return Fail(fmt::format("h{} and h{}: header values overlap", i + 1, j + 1));
    }
  }
  return {};
}

// The type must be 1 to 4, because it indexes the array directly. A single-value range returns
// without drawing any random bytes.
uint32_t OutgoingHeader(const Amnezia& s, uint8_t type, const RandomFn& random) {
  const HeaderRange& r = s.headers[type - 1];
  if (r.low == r.high) return r.low;
  uint8_t b[4];
  random(b);
  // The count needs 64 bits: the range 0 to 4294967295 holds 4294967296 values, which would wrap
  // to zero in 32 bits and make the remainder below a division by zero.
  uint64_t span = uint64_t{r.high} - r.low + 1;
  return static_cast<uint32_t>(r.low + LoadLe32(b) % span);
}

// The order of the result is the sending order: signatures by index, then junk. Expects settings
// that passed CheckAmnezia, since the junk sizes are used here without another check.
std::vector<std::vector<uint8_t>> Prelude(const Amnezia& s, const RandomFn& random) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& sig : s.signatures) {
    if (sig.empty()) continue;
    std::vector<uint8_t> p;
    for (const auto& piece : sig) {
      if (piece.kind == SignaturePiece::kBytes) {
        p.insert(p.end(), piece.bytes.begin(), piece.bytes.end());
        continue;
      }
      size_t at = p.size();
      p.resize(at + piece.count);
      // Taken after the resize, which may move the buffer and leave an earlier span dangling.
      auto part = std::span(p).subspan(at);
      if (piece.kind == SignaturePiece::kRandom) random(part);
      else if (piece.kind == SignaturePiece::kLetters) FillFrom(part, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", random);
      else FillFrom(part, "0123456789", random);
    }
    out.push_back(std::move(p));
  }
  for (int i = 0; i < s.junk_count; ++i) {
    size_t n = static_cast<size_t>(s.junk_min);
    if (s.junk_max > s.junk_min) {
      uint8_t b[4];
      random(b);
      // The + 1 makes jmax reachable: 40 to 70 gives 31 sizes, so the remainder is 0 to 30.
      n += LoadLe32(b) % static_cast<uint32_t>(s.junk_max - s.junk_min + 1);
    }
    std::vector<uint8_t> junk(n);
    random(junk);
    out.push_back(std::move(junk));
  }
  return out;
}

std::vector<uint8_t> Padded(const Amnezia& s, uint8_t type, std::span<const uint8_t> message, const RandomFn& random) {
  size_t pad = s.padding[type - 1];
  std::vector<uint8_t> out(pad + message.size());
  if (pad) random(std::span(out).first(pad));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!message.empty()) std::memcpy(out.data() + pad, message.data(), message.size());
  return out;
}

// Tries the kinds in order, first by size and then by header. The size test comes first because it
// ensures the four header bytes are there to load. Transport payloads vary in length, so that kind
// needs only a minimum size and may also fit a handshake-sized datagram; the disjoint headers then
// decide. The result is a view into d, valid only as long as d's bytes are.
std::optional<Classified> Classify(const Amnezia& s, std::span<const uint8_t> d) {
  for (uint8_t t = 1; t <= 4; ++t) {
    size_t pad = s.padding[t - 1], size = kMessageSize[t - 1];
    bool fits = t == kTransport ? d.size() >= pad + size : d.size() == pad + size;
    if (!fits) continue;
    auto m = d.subspan(pad);
    if (s.headers[t - 1].Contains(LoadLe32(m.data()))) return Classified{t, m};
  }
  return std::nullopt;
}

}  // namespace tarvok::lib::wireguard
