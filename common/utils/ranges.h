// Sets of unsigned integers (ports, DSCP values, HTTP status codes) as lists of
// inclusive ranges, parsed from texts such as "80/443/8000-9000" or
// "200-299,301". The empty list stands for every value.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/runtime/error.h"

namespace tarvok::common::utils {

// The one error every range parse failure is or wraps: "intRanges error".
const Error& ErrIntRanges();

template <std::unsigned_integral T>
class Range {
 public:
  Range() = default;
  T Start() const { return start_; }
  T End() const { return end_; }
  bool Contains(T v) const { return start_ <= v && v <= end_; }
  friend bool operator==(const Range&, const Range&) = default;

 private:
  template <std::unsigned_integral U>
  friend Range<U> NewRange(U a, U b);
  template <std::unsigned_integral U>
  friend class IntRanges;
  Range(T start, T end) : start_(start), end_(end) {}

  T start_ = 0;
  T end_ = 0;
};

// The range between a and b, whichever order they come in.
template <std::unsigned_integral T>
Range<T> NewRange(T a, T b) {
  return a <= b ? Range<T>(a, b) : Range<T>(b, a);
}

template <std::unsigned_integral T>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<utils::Range<T>> ranges) : ranges_(std::move(ranges)) {}

  const std::vector<utils::Range<T>>& Ranges() const { return ranges_; }
  bool Empty() const { return ranges_.empty(); }

  // True for every value when the list is empty.
  bool Check(T v) const {
    if (ranges_.empty()) return true;
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [v](const utils::Range<T>& r) { return r.Contains(v); });
  }

  // Calls fn with every value of every range, in list order and increasing
  // within a range, until fn returns false.
  template <typename Fn>
  void Range(Fn&& fn) const {
    for (const auto& r : ranges_) {
      if (r.start_ > r.end_) continue;
      for (T v = r.start_;; ++v) {
        if (!fn(v)) return;
        // Stops before the increment so that the width's largest value is
        // visited once without wrapping around.
        if (v == r.end_) break;
      }
    }
  }

  // "*" for the empty list, else "80/443-8443".
  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (i) out += '/';
      out += std::to_string(ranges_[i].start_);
      if (ranges_[i].start_ != ranges_[i].end_) {
        out += '-';
        out += std::to_string(ranges_[i].end_);
      }
    }
    return out;
  }

  // Sorts this list and joins overlapping and adjacent ranges in place; the
  // merged list is also returned.
  IntRanges Merge() {
    if (ranges_.empty()) return {};
    std::sort(ranges_.begin(), ranges_.end(),
              [](const utils::Range<T>& a, const utils::Range<T>& b) {
                return a.start_ < b.start_;
              });
    size_t out = 0;
    for (size_t i = 1; i < ranges_.size(); ++i) {
      auto& cur = ranges_[out];
      if (cur.end_ == std::numeric_limits<T>::max()) break;  // absorbs the rest
      const auto& next = ranges_[i];
      if (next.start_ <= cur.end_ + 1) {
        cur.end_ = std::max(cur.end_, next.end_);
      } else {
        ranges_[++out] = next;
      }
    }
    ranges_.resize(out + 1);
    return IntRanges(ranges_);
  }

  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

namespace detail {
// Trims "[", " " and "]" from both ends and reads a decimal number of at most
// max; anything else fails with the range error.
Result<uint64_t> ParseRangeNumber(std::string_view text, uint64_t max);
// Trims, handles "" and "*" (nullopt: every value), splits at "," and "/" and
// applies the 28-part limit.
Result<std::optional<std::vector<std::string_view>>> SplitRanges(std::string_view text);
// Splits one part at "-" into one or two pieces; more fails.
Result<std::pair<std::string_view, std::optional<std::string_view>>> SplitRange(
    std::string_view part);
}  // namespace detail

// Each element is one value or one "low-high" range; "" is skipped. No limit
// on the count, no "*" and no splitting at "," or "/". A number that does not
// fit T is refused like any other bad number.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string_view>& parts) {
  std::vector<Range<T>> ranges;
  for (auto part : parts) {
    if (part.empty()) continue;
    auto pieces = detail::SplitRange(part);
    if (!pieces) return Fail(pieces.error());
    auto lo = detail::ParseRangeNumber(pieces->first, std::numeric_limits<T>::max());
    if (!lo) return Fail(lo.error());
    if (!pieces->second) {
      ranges.push_back(NewRange<T>(static_cast<T>(*lo), static_cast<T>(*lo)));
      continue;
    }
    auto hi = detail::ParseRangeNumber(*pieces->second, std::numeric_limits<T>::max());
    if (!hi) return Fail(hi.error());
    ranges.push_back(NewRange<T>(static_cast<T>(*lo), static_cast<T>(*hi)));
  }
  return IntRanges<T>(std::move(ranges));
}

template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& parts) {
  return NewUnsignedRangesFromList<T>(std::vector<std::string_view>(parts.begin(), parts.end()));
}

// "", blanks and "*" give the empty list (every value); otherwise at most 28
// parts separated by "/" or ",", each as for NewUnsignedRangesFromList.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto parts = detail::SplitRanges(text);
  if (!parts) return Fail(parts.error());
  if (!*parts) return IntRanges<T>();
  return NewUnsignedRangesFromList<T>(**parts);
}

}  // namespace tarvok::common::utils
