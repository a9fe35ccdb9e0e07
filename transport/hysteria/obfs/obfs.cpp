#include "transport/hysteria/obfs/obfs.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"

namespace tarvok::transport::hysteria::obfs {

namespace {

// out[i] = in[i] ^ pad[i % 32].
void Xor(std::span<const uint8_t> in, std::span<const uint8_t, 32> pad, uint8_t* out) {
  for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ pad[i % 32];
}

// Key first, then salt: both ends must hash them in this order to get the same pad. A new salt
// gives a new pad, so equal payloads look different on the wire.
std::array<uint8_t, 32> XPlusPad(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  // A fresh buffer per datagram: the key itself is never touched.
  std::vector<uint8_t> seed(key.begin(), key.end());
  seed.insert(seed.end(), salt.begin(), salt.end());
  return lib::crypto::Sha256(seed);
}

}  // namespace

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  // A datagram of salt alone, 16 bytes, is refused, and 17 bytes give a payload of 1. The length
  // is tested first so that the subtraction after it cannot wrap below zero.
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  const auto pad = XPlusPad(key_, in.first(kSaltLen));
  Xor(in.subspan(kSaltLen), pad, out.data());
  return in.size() - kSaltLen;
}

size_t XPlusObfuscator::ObfuscateWithSalt(std::span<const uint8_t, kSaltLen> salt, std::span<const uint8_t> in,
                                          std::span<uint8_t> out) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  std::memcpy(out.data(), salt.data(), kSaltLen);
  const auto pad = XPlusPad(key_, salt);
  Xor(in, pad, out.data() + kSaltLen);
  return in.size() + kSaltLen;
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  std::array<uint8_t, kSaltLen> salt;
  // Without random bytes nothing is produced, rather than a datagram under a salt that was never
  // filled.
  if (!lib::crypto::RandomBytes(salt)) return 0;
  return ObfuscateWithSalt(salt, in, out);
}

std::array<uint8_t, 32> SalamanderObfuscator::KeyStream(std::span<const uint8_t> salt) const {
  std::vector<uint8_t> seed(key_.begin(), key_.end());
  seed.insert(seed.end(), salt.begin(), salt.end());
  std::array<uint8_t, 32> pad;
  lib::crypto::Blake2b(seed, pad);
  return pad;
}

size_t SalamanderObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  const auto pad = KeyStream(in.first(kSaltLen));
  Xor(in.subspan(kSaltLen), pad, out.data());
  return in.size() - kSaltLen;
}

size_t SalamanderObfuscator::ObfuscateWithSalt(std::span<const uint8_t, kSaltLen> salt,
                                               std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  std::memcpy(out.data(), salt.data(), kSaltLen);
  const auto pad = KeyStream(salt);
  Xor(in, pad, out.data() + kSaltLen);
  return in.size() + kSaltLen;
}

size_t SalamanderObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  std::array<uint8_t, kSaltLen> salt;
  if (!lib::crypto::RandomBytes(salt)) return 0;
  return ObfuscateWithSalt(salt, in, out);
}

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() < in.size()) return 0;
  std::copy(in.begin(), in.end(), out.begin());
  return in.size();
}

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  const size_t n = std::min(in.size(), out.size());
  std::copy_n(in.begin(), n, out.begin());
  return n;
}

std::shared_ptr<Obfuscator> NewXPlusObfuscator(std::vector<uint8_t> key) {
  return std::make_shared<XPlusObfuscator>(std::move(key));
}

std::shared_ptr<Obfuscator> NewSalamanderObfuscator(std::vector<uint8_t> key) {
  return std::make_shared<SalamanderObfuscator>(std::move(key));
}

void WriteWeChatHeader(uint32_t sn, std::span<uint8_t, kWeChatHeaderLen> out) {
  out[0] = 0xa1;
  out[1] = 0x08;
  // Big-endian, so 0x0102fffe is written as 01 02 ff fe. Two fixed bytes, these four and the seven
  // of kTail fill the 13 exactly.
  out[2] = static_cast<uint8_t>(sn >> 24);
  out[3] = static_cast<uint8_t>(sn >> 16);
  out[4] = static_cast<uint8_t>(sn >> 8);
  out[5] = static_cast<uint8_t>(sn);
  static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  std::memcpy(out.data() + 6, kTail, sizeof kTail);
}

namespace {

std::optional<uint16_t> PortNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes neither a plus sign nor a space, and a stop before the end means a stray
  // character, as in 12x. v has 32 bits so that 65536 is seen as too large instead of wrapping to
  // 0.
  if (ec != std::errc{} || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> out;
  size_t start = 0;
  // The equal case catches a trailing comma: "1000," leaves start at 5, the text's size, and the
  // empty item there fails. Without one, start ends at size + 1 and the loop stops.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text.substr(start, comma - start);
    if (item.find('-') != std::string_view::npos) {
      const size_t dash = item.find('-');
      const auto lo = PortNumber(item.substr(0, dash));
      const auto hi = PortNumber(item.substr(dash + 1));
      if (!lo || !hi) return lib::runtime::Fail("invalid port range");
      const uint32_t a = std::min(*lo, *hi), b = std::max(*lo, *hi);
      // p is wider than a port: in a range up to 65535 it reaches 65536 and stops, where 16 bits
      // would wrap to 0 and never end.
      for (uint32_t p = a; p <= b; ++p) out.push_back(static_cast<uint16_t>(p));
    } else {
      const auto p = PortNumber(item);
      // An empty text is the only way to an empty list.
      if (!p) return lib::runtime::Fail("invalid port");
      out.push_back(*p);
    }
    start = comma + 1;
  }
  if (out.empty()) return lib::runtime::Fail("invalid port");
  return out;
}

}  // namespace tarvok::transport::hysteria::obfs
