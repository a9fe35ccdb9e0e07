// 64-bit arithmetic for congestion controllers: products and conversions
// that leave the range saturate instead of wrapping (which C++ leaves
// undefined for signed values), and explicit wrapping forms for the one
// sender whose published figures depend on two's-complement wrap-around.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tarvok::lib::quic::sat {

__extension__ using Int128 = __int128;
__extension__ using Uint128 = unsigned __int128;

inline constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();
inline constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

constexpr int64_t ToI64(Int128 v) {
  if (v > kMaxI64) return kMaxI64;
  if (v < kMinI64) return kMinI64;
  return static_cast<int64_t>(v);
}
constexpr uint64_t ToU64(Uint128 v) { return v > kMaxU64 ? kMaxU64 : static_cast<uint64_t>(v); }

constexpr int64_t Mul(int64_t a, int64_t b) { return ToI64(static_cast<Int128>(a) * b); }
constexpr uint64_t Mul(uint64_t a, uint64_t b) { return ToU64(static_cast<Uint128>(a) * b); }
constexpr int64_t Add(int64_t a, int64_t b) { return ToI64(static_cast<Int128>(a) + b); }
constexpr int64_t Sub(int64_t a, int64_t b) { return ToI64(static_cast<Int128>(a) - b); }
constexpr uint64_t Add(uint64_t a, uint64_t b) { return ToU64(static_cast<Uint128>(a) + b); }

// Truncation toward zero; NaN gives 0, out-of-range values the nearest end.
inline int64_t I64FromDouble(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return kMaxI64;
  if (d <= -9223372036854775808.0) return kMinI64;
  return static_cast<int64_t>(d);
}
inline uint64_t U64FromDouble(double d) {
  if (std::isnan(d) || d <= 0) return 0;
  if (d >= 18446744073709551615.0) return kMaxU64;
  return static_cast<uint64_t>(d);
}

// Two's-complement forms.
constexpr int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
constexpr int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// A float conversion whose result leaves the signed range gives the
// smallest signed value, as the early sender's figures assume.
inline int64_t WrapI64FromDouble(double d) {
  if (std::isnan(d) || d >= 9223372036854775807.0 || d < -9223372036854775808.0) return kMinI64;
  return static_cast<int64_t>(d);
}

}  // namespace tarvok::lib::quic::sat
