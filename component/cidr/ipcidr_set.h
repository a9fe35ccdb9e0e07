// IpCidrSet: a set of IP addresses kept as sorted, non-overlapping,
// non-adjacent address ranges, answered by bisection.
//
//   IpCidrSet set;
//   set.AddIpCidrForString("10.0.0.0/8");   // any number of prefixes
//   set.Merge();                            // once, after filling
//   set.IsContain(addr);                    // then from any task
//
// IPv4 and IPv6 ranges are kept apart: an IPv4 address is never inside an
// IPv6 range, nor an IPv4-mapped IPv6 address inside an IPv4 range. Look-ups
// are right only after Merge (a set read by ReadIpCidrSet is merged
// already); filling while others read is not allowed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/utils/bytes_reader.h"
#include "constant/matcher.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::component::cidr {

// First and last address of a range, both inclusive, of one family.
struct IPRange {
  lib::netip::Addr From;
  lib::netip::Addr To;
  friend bool operator==(const IPRange&, const IPRange&) = default;
};

// The ranges of a merged set, for consumers that want whole prefixes (route
// tables).
class IPSet {
 public:
  IPSet() = default;
  explicit IPSet(std::vector<IPRange> ranges) : ranges_(std::move(ranges)) {}
  const std::vector<IPRange>& Ranges() const { return ranges_; }
  // The fewest prefixes that cover exactly the ranges, in ascending order.
  std::vector<lib::netip::Prefix> Prefixes() const;

 private:
  std::vector<IPRange> ranges_;
};

class IpCidrSet final : public constant::IpMatcher {
 public:
  IpCidrSet() = default;

  // The prefix parser's error for text that is not "address/length".
  Status AddIpCidrForString(std::string_view text);
  // Host bits are ignored: 10.1.2.3/8 adds 10.0.0.0-10.255.255.255. Fails
  // with "not valid ipcidr range: %s" for an invalid prefix.
  Status AddIpCidr(const lib::netip::Prefix& prefix);
  // Sorts and joins overlapping or adjacent ranges. Never fails; the status
  // is kept for callers written against a range library that can.
  Status Merge();

  bool IsContain(const lib::netip::Addr& addr) const;
  bool MatchIp(const lib::netip::Addr& addr) const override;
  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
  size_t RangeCount() const { return v4_.size() + v6_.size(); }
  IPSet ToIPSet() const;

  // A 128-bit address as two halves, compared numerically.
  struct U128 {
    uint64_t hi = 0;
    uint64_t lo = 0;
    friend auto operator<=>(const U128&, const U128&) = default;
  };

 private:
  friend Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(common::utils::BytesReader& reader);

  struct V4 {
    uint32_t first, last;
  };
  struct V6 {
    U128 first, last;
  };
  std::vector<V4> v4_;
  std::vector<V6> v6_;
};

inline bool IsEmpty(const std::shared_ptr<const IpCidrSet>& set) { return !set || set->IsEmpty(); }

// Reads the IP-range body of a packed rule-set file (big-endian): version 1
// (else "version is invalid"), a signed 64-bit range count above 0 (else
// "length is invalid"), then per range a 16-byte first and a 16-byte last
// address, IPv4 as IPv4-mapped IPv6. The ranges must be ascending and apart,
// each first not after its last and of one family; otherwise the file is
// refused ("ipcidr ranges are not ascending: %s after %s", "ipcidr range is
// reversed: %s-%s", "ipcidr range mixes address families: %s-%s"), since a
// look-up by bisection would give wrong answers on it. A count larger than
// the remaining bytes can hold fails with the end-of-data error before
// anything is allocated.
Result<std::shared_ptr<IpCidrSet>> ReadIpCidrSet(common::utils::BytesReader& reader);

}  // namespace tarvok::component::cidr
