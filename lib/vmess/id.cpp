/*
 * Turns VMess settings given as text into the values the protocol works with: ids, keys and
 * further ids hashed from an id, cipher choices and addresses. UserId tries ParseUuid first and
 * hashes the text only when that fails, so text that is no UUID still yields an id. CmdKey and
 * AlterIds both start from a finished Uuid, and nothing is kept between calls.
 */
#include <cctype>
#include <cstring>
#include <string>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"
#include "lib/vmess/vmess.h"

namespace tarvok::lib::vmess {
namespace {

namespace crypto = lib::crypto;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid> ParseHex32(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Uuid out{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    // Tested before the shift, because HexValue's -1 would otherwise spread into the byte. 'a' and
    // '7' give 10 << 4 | 7 = 0xa7.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

RandomFn SystemRandom() {
  return [](std::span<uint8_t> out) {
    // The system source failing leaves nothing safe to send with.
    if (!crypto::RandomBytes(out)) throw std::runtime_error("vmess: random source failed");
  };
}

std::optional<Uuid> ParseUuid(std::string_view text) {
  // The prefix goes before the braces are looked at, so "urn:uuid:{...}" parses too.
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 32) return ParseHex32(text);
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    hex.push_back(text[i]);
  }
  return ParseHex32(hex);
}

Uuid UserId(std::string_view text) {
  if (auto id = ParseUuid(text)) return *id;
  // The digest covers sixteen zero bytes and then the text; the first 16 of SHA-1's 20 bytes
  // become the id.
  std::vector<uint8_t> data(16, 0);
  data.insert(data.end(), text.begin(), text.end());
  auto digest = crypto::Sha1(data);
  Uuid id{};
  std::memcpy(id.data(), digest.data(), 16);
  // Sets the UUID version to 5 and, on the next line, the variant bits to 10: 0xc3 becomes 0x53,
  // and 0xff becomes 0xbf.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x50);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string FormatUuid(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[id[i] >> 4]);
    s.push_back(kHex[id[i] & 15]);
  }
  return s;
}

Key16 CmdKey(const Uuid& id) {
  static constexpr std::string_view kSalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  std::vector<uint8_t> data(id.begin(), id.end());
  data.insert(data.end(), kSalt.begin(), kSalt.end());
  return crypto::Md5(data);
}

std::vector<Uuid> AlterIds(const Uuid& primary, int count) {
  static constexpr std::string_view kFirst = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
  static constexpr std::string_view kRetry = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
  std::vector<Uuid> out;
  Uuid prev = primary;
  for (int i = 0; i < count; ++i) {
    // A fresh hash for each link: every id is derived from the one before it, so the order and the
    // primary fix the whole list. A count of zero or less gives an empty list.
    crypto::Hash md5(crypto::HashAlgorithm::kMd5);
    md5.Update(prev);
    md5.Update(Label(kFirst));
    Uuid next{};
    for (;;) {
      auto d = md5.Peek();
      std::memcpy(next.data(), d.data(), 16);
      if (next != prev) break;
      // Extends the same running hash, which Peek has left open, until the id differs from its
      // predecessor.
      md5.Update(Label(kRetry));
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

Result<SecurityName> ParseSecurity(std::string_view name) {
  std::string lower(name);
  // std::tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "auto") return SecurityName::kAuto;
  if (lower == "aes-128-gcm") return SecurityName::kAes128Gcm;
  if (lower == "chacha20-poly1305") return SecurityName::kChaCha20Poly1305;
  if (lower == "aes-128-cfb") return SecurityName::kAes128Cfb;
  if (lower == "none") return SecurityName::kNone;
  if (lower == "zero") return SecurityName::kZero;
  return Fail(Errorf("vmess: unsupported security type: {}", lower));
}

Security AutoSecurity() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("aes")) return Security::kAes128Gcm;
  return Security::kChaCha20Poly1305;
#elif defined(__aarch64__)
  return Security::kAes128Gcm;
#else
  return Security::kChaCha20Poly1305;
#endif
}

Address Address::FromHost(std::string_view host, uint16_t port) {
  Address a;
  a.port = port;
  // An address with a zone, such as "fe80::1%eth0", is kept as domain text.
  if (auto ip = netip::ParseAddr(host); ip && ip->Zone().empty()) {
    a.ip = *ip;
  } else {
    a.domain = std::string(host);
  }
  return a;
}

}  // namespace tarvok::lib::vmess
