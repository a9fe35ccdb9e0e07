/*
 * Holds address sets as inclusive integer ranges, uint32_t for IPv4 and U128 for IPv6, so that
 * sorting, joining and searching are plain integer work. Added prefixes go unsorted into one
 * vector per family; Merge then sorts and joins them, which the bisection in IsContain depends on.
 * ReadIpCidrSet fills the same vectors from packed bytes but checks the order as it goes, so it
 * needs no Merge. ToIPSet turns the ranges back into addresses, and IPSet::Prefixes cuts each
 * range into aligned blocks.
 */
#include "component/cidr/ipcidr_set.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarvok::component::cidr {

namespace netip = lib::netip;
using U128 = IpCidrSet::U128;

namespace {

U128 FromBytes(const std::array<uint8_t, 16>& b) {
  U128 v;
  for (int i = 0; i < 8; ++i) v.hi = (v.hi << 8) | b[i];
  for (int i = 8; i < 16; ++i) v.lo = (v.lo << 8) | b[i];
  return v;
}

std::array<uint8_t, 16> ToBytes(U128 v) {
  std::array<uint8_t, 16> b{};
  for (int i = 7; i >= 0; --i, v.hi >>= 8) b[i] = static_cast<uint8_t>(v.hi);
  for (int i = 15; i >= 8; --i, v.lo >>= 8) b[i] = static_cast<uint8_t>(v.lo);
  return b;
}

uint32_t V4Of(const netip::Addr& a) {
  auto b = a.As4();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

netip::Addr AddrOf4(uint32_t v) {
  return netip::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

// Ones in the low n bits (0 <= n <= 128).
U128 LowMask(int n) {
  if (n <= 0) return {};
  if (n >= 128) return {~uint64_t{0}, ~uint64_t{0}};
  // For n = 72 the high half is ~0 >> 56 = 0xff and the low half is all ones. n = 64 is split off
  // because shifting a 64-bit value by 64 is undefined.
  if (n >= 64) return {n == 64 ? 0 : (~uint64_t{0} >> (128 - n)), ~uint64_t{0}};
  return {0, (uint64_t{1} << n) - 1};
}

U128 Or(U128 a, U128 b) { return {a.hi | b.hi, a.lo | b.lo}; }
bool IsZero(U128 a) { return a.hi == 0 && a.lo == 0; }
// a + 1; sets *overflow when a was all ones.
U128 Inc(U128 a, bool* overflow) {
  U128 r{a.hi, a.lo + 1};
  // The low half wrapped to zero, so the carry goes into the high half.
  if (r.lo == 0) ++r.hi;
  *overflow = IsZero(r);
  return r;
}
int TrailingZeros(U128 a) {
  // __builtin_ctzll is undefined for zero, hence the test of each half; an all-zero address counts
  // as 128.
  if (a.lo != 0) return __builtin_ctzll(a.lo);
  if (a.hi != 0) return 64 + __builtin_ctzll(a.hi);
  return 128;
}

// Appends the prefixes covering first..last of an address space of bits bits.
void CoverRange(U128 first, U128 last, int bits, bool v4, std::vector<netip::Prefix>& out) {
  for (;;) {
    int k = std::min(TrailingZeros(first), bits);
    // Shrink the block until it ends inside the range.
    while (k > 0 && Or(first, LowMask(k)) > last) --k;
    const U128 end = Or(first, LowMask(k));
    netip::Addr a = v4 ? AddrOf4(static_cast<uint32_t>(first.lo)) : netip::Addr::From16(ToBytes(first));
    out.emplace_back(a, bits - k);
    if (end >= last) return;
    bool overflow = false;
    first = Inc(end, &overflow);
    if (overflow) return;
  }
}

template <typename R>
void MergeSorted(std::vector<R>& v, auto next_of) {
  // Ordering by first address lets one pass suffice: a range can then only touch or overlap the
  // last one written to out.
  std::sort(v.begin(), v.end(), [](const R& a, const R& b) {
    return a.first < b.first || (a.first == b.first && a.last < b.last);
  });
  std::vector<R> out;
  out.reserve(v.size());
  for (const R& r : v) {
    if (!out.empty()) {
      R& back = out.back();
      bool at_end = false;
      // after wraps to zero when back ends at the highest address. at_end covers that case: with
      // the input sorted, whatever follows already lies inside back.
      auto after = next_of(back.last, &at_end);
      // Overlapping or adjacent: r starts no later than one past back.
      if (at_end || r.first <= after) {
        // r may lie wholly inside back, so the end is only ever moved up.
        if (r.last > back.last) back.last = r.last;
        continue;
      }
    }
    out.push_back(r);
  }
  v = std::move(out);
}

}  // namespace

Status IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto prefix = netip::ParsePrefix(text);
  if (!prefix) return Fail(prefix.error());
  return AddIpCidr(*prefix);
}

Status IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
  if (!prefix.IsValid() || !prefix.Addr().IsValid()) {
    return Fail(fmt::format("not valid ipcidr range: {}", prefix.String()));
  }
  // With the host bits cleared, the first address is the masked one and OR-ing in the host mask
  // gives the last.
  const netip::Prefix p = prefix.Masked();
  if (p.Addr().Is4()) {
    const uint32_t first = V4Of(p.Addr());
    const int host = 32 - p.Bits();
    // A /8 leaves 24 host bits and the mask 0x00ffffff; a /0 leaves 32, a shift that would be
    // undefined for uint32_t.
    const uint32_t mask = host >= 32 ? ~uint32_t{0} : ((uint32_t{1} << host) - 1);
    v4_.push_back({first, first | mask});
  } else {
    const U128 first = FromBytes(p.Addr().As16());
    v6_.push_back({first, Or(first, LowMask(128 - p.Bits()))});
  }
  return {};
}

Status IpCidrSet::Merge() {
  MergeSorted(v4_, [](uint32_t last, bool* at_end) {
    *at_end = last == ~uint32_t{0};
    return last + 1;
  });
  MergeSorted(v6_, [](U128 last, bool* at_end) { return Inc(last, at_end); });
  return {};
}

bool IpCidrSet::IsContain(const netip::Addr& addr) const {
  if (!addr.IsValid()) return false;
  if (addr.Is4()) {
    const uint32_t v = V4Of(addr);
    // The first range starting above v; the one before it is the candidate.
    auto it = std::upper_bound(v4_.begin(), v4_.end(), v,
                               [](uint32_t x, const V4& r) { return x < r.first; });
    // If the search stops at begin, v lies below every range. Otherwise the previous range starts
    // at or below v, and only its end remains to be compared.
    return it != v4_.begin() && v <= std::prev(it)->last;
  }
  const U128 v = FromBytes(addr.As16());  // As16 carries no zone
  auto it = std::upper_bound(v6_.begin(), v6_.end(), v,
                             [](const U128& x, const V6& r) { return x < r.first; });
  return it != v6_.begin() && v <= std::prev(it)->last;
}

bool IpCidrSet::MatchIp(const netip::Addr& addr) const { return !IsEmpty() && IsContain(addr); }

IPSet IpCidrSet::ToIPSet() const {
  std::vector<IPRange> out;
  out.reserve(RangeCount());
  for (const V4& r : v4_) out.push_back({AddrOf4(r.first), AddrOf4(r.last)});
  for (const V6& r : v6_) {
    out.push_back({netip::Addr::From16(ToBytes(r.first)), netip::Addr::From16(ToBytes(r.last))});
  }
  return IPSet(std::move(out));
}

std::vector<netip::Prefix> IPSet::Prefixes() const {
  std::vector<netip::Prefix> out;
  for (const IPRange& r : ranges_) {
    if (r.From.Is4()) {
      CoverRange({0, V4Of(r.From)}, {0, V4Of(r.To)}, 32, true, out);
    } else {
      CoverRange(FromBytes(r.From.As16()), FromBytes(r.To.As16()), 128, false, out);
    }
  }
  return out;
}

Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(common::utils::BytesReader& reader) {
  auto version = reader.U8();
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail("version is invalid");
  auto count = reader.I64BE();
  if (!count) return Fail(count.error());
  if (*count <= 0) return Fail("length is invalid");
  // Each range is 32 bytes: a count the data cannot hold is a cut-off file,
  // and is refused before it sizes anything.
  if (!reader.Fits(static_cast<uint64_t>(*count), 32)) {
    // Nothing left after the count reports a plain end of data; a partial body reports an
    // unexpected one.
    return Fail(reader.Remaining() == 0 ? lib::runtime::ErrEOF() : lib::runtime::ErrUnexpectedEOF());
  }

  auto set = std::make_shared<IpCidrSet>();
  bool have_prev = false;
  netip::Addr prev_last;
  for (int64_t i = 0; i < *count; ++i) {
    auto raw = reader.Bytes(32);
    if (!raw) return Fail(raw.error());
    std::array<uint8_t, 16> a{}, b{};
    std::copy_n(raw->begin(), 16, a.begin());
    std::copy_n(raw->begin() + 16, 16, b.begin());
    const netip::Addr first = netip::Addr::From16(a).Unmap();
    const netip::Addr last = netip::Addr::From16(b).Unmap();
    if (first.Is4() != last.Is4()) {
      return Fail(fmt::format("ipcidr range mixes address families: {}-{}", first.String(), last.String()));
    }
    if (last < first) return Fail(fmt::format("ipcidr range is reversed: {}-{}", first.String(), last.String()));
    // Ascending and apart: IPv4 before IPv6 (Addr orders the families so),
    // each range starting after the previous one ended.
    if (have_prev && first <= prev_last) {
      return Fail(fmt::format("ipcidr ranges are not ascending: {} after {}", first.String(),
                              prev_last.String()));
    }
    have_prev = true;
    prev_last = last;
    if (first.Is4()) {
      set->v4_.push_back({V4Of(first), V4Of(last)});
    } else {
      set->v6_.push_back({FromBytes(first.As16()), FromBytes(last.As16())});
    }
  }
  return set;
}

}  // namespace tarvok::component::cidr
