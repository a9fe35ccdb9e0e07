#include "common/utils/uuid.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "lib/crypto/hash.h"

#include "common/utils/random.h"

namespace tarvok::common::utils {
namespace {

void SetVersion(std::array<uint8_t, 16>& b, int version) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 36 characters with dashes at 8, 13, 18, 23, or 32 hexadecimal digits.
std::optional<UUID> ParsePlain(std::string_view s) {
  std::string hex;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return UUID(b);
}

std::optional<UUID> ParseUUID(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == 38 || s.size() == 34) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    return ParsePlain(s.substr(1, s.size() - 2));
  }
  if (s.size() == 45 || s.size() == 41) {
    // The prefix is compared without regard to case, as URNs are.
    for (size_t i = 0; i < kUrn.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kUrn[i]) return std::nullopt;
    }
    return ParsePlain(s.substr(kUrn.size()));
  }
  return ParsePlain(s);
}

// 100-nanosecond intervals since 1582-10-15, the UUID epoch.
uint64_t UUIDTimestamp() {
  constexpr uint64_t kEpochOffset = 122192928000000000ULL;
  auto since_unix = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
      since_unix);
  return kEpochOffset + static_cast<uint64_t>(ticks.count());
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Written in place: every proxied connection's id is made into text a few
  // times, and appending char by char checks the capacity each time.
  std::string out(36, '-');
  char* p = out.data();
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++p;
    *p++ = kDigits[bytes_[i] >> 4];
    *p++ = kDigits[bytes_[i] & 0xf];
  }
  return out;
}

UUID NewUUIDV4() {
  std::array<uint8_t, 16> b{};
  FastRandomRead(b);
  SetVersion(b, 4);
  return UUID(b);
}

UUID NewUUIDV6() {
  // The last timestamp handed out; a new one is always larger, so ids made in
  // one process sort in the order they were made.
  static std::atomic<uint64_t> last{0};
  uint64_t ts = UUIDTimestamp() & 0x0fffffffffffffffULL;
  uint64_t prev = last.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = ts > prev ? ts : prev + 1;
    if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) {
      ts = next;
      break;
    }
  }
  std::array<uint8_t, 16> b{};
  // time_high (32 bits), time_mid (16), version (4) + time_low (12).
  uint64_t high = ts >> 12;
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(high >> (8 * (5 - i)));
  b[6] = static_cast<uint8_t>((ts >> 8) & 0x0f);
  b[7] = static_cast<uint8_t>(ts);
  FastRandomRead(std::span<uint8_t>(b).subspan(8));
  SetVersion(b, 6);
  return UUID(b);
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  lib::crypto::Hash sha1(lib::crypto::HashAlgorithm::kSha1);
  sha1.Update(ns.Bytes());
  sha1.Update(std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  std::array<uint8_t, 20> digest{};
  sha1.Final(digest);
  std::array<uint8_t, 16> b{};
  std::copy_n(digest.begin(), b.size(), b.begin());
  SetVersion(b, 5);
  return UUID(b);
}

Result<UUID> NewSecureUUIDV4() {
  std::array<uint8_t, 16> b{};
  if (auto st = SecureRandomBytes(b); !st) return Fail(st.error());
  SetVersion(b, 4);
  return UUID(b);
}

Result<UUID> UUIDMap(std::string_view text) {
  if (auto u = ParseUUID(text)) return *u;
  return NewUUIDV5(UUID(), text);
}

}  // namespace tarvok::common::utils
