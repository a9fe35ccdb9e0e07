/*
 * Parses padding schemes and draws record sizes from them. A scheme is text with one key=value
 * pair per line: "stop", and packet numbers whose values list size ranges and "c" check marks.
 * NewPaddingFactory validates the text and UpdatePaddingScheme publishes the result in a slot.
 * Entries stay as text in the factory and are parsed again at each GenerateRecordPayloadSizes
 * call.
 */
#include "transport/anytls/padding/padding.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"

namespace tarvok::transport::anytls::padding {

const std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// A decimal integer with an optional sign, the whole text and nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars accepts a minus sign but no plus sign, so one leading plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// One parsed item: a range to draw from, or a check mark.
struct Item {
  bool check = false;
  int64_t lower = 0;
  int64_t upper = 0;  // equal to lower for a fixed size, else exclusive
};

std::optional<Item> ParseItem(std::string_view item) {
  // A range has exactly one dash, so "5" and "1-2-3" are both refused, and so is a negative bound
  // such as "-5-9".
  size_t dash = item.find('-');
  if (dash == std::string_view::npos || item.find('-', dash + 1) != std::string_view::npos) {
    if (item == "c") return Item{.check = true};
    return std::nullopt;
  }
  auto a = ParseInt(item.substr(0, dash));
  auto b = ParseInt(item.substr(dash + 1));
  if (!a || !b) return std::nullopt;
  // The bounds may come in either order: "400-100" means the same as "100-400".
  int64_t lo = std::min(*a, *b), hi = std::max(*a, *b);
  if (lo <= 0) return std::nullopt;
  if (lo == hi) {
    lo = hi = std::min(lo, kMaxRecordSize);
  } else {
    lo = std::min(lo, kMaxRecordSize);
    // The upper bound is exclusive, so it may be one above the cap; the cap itself can then still
    // be drawn.
    hi = std::min(hi, kMaxRecordSize + 1);
    if (lo == hi) hi = lo;  // both above the cap: a fixed size at the cap
  }
  return Item{.lower = lo, .upper = hi};
}

std::vector<Item> ParseEntry(std::string_view value) {
  std::vector<Item> items;
  while (true) {
    size_t comma = value.find(',');
    // Items that cannot be read are dropped and the rest kept, so "x,9-9" yields the single size
    // 9.
    if (auto it = ParseItem(value.substr(0, comma))) items.push_back(*it);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return items;
}

// Uniform in [0, n) by rejection, so no size is favoured.
uint64_t Uniform(uint64_t n) {
  // The limit is a multiple of n, which gives every remainder the same number of values below it.
  // For n = 300 the top 16 values are drawn again. n must not be zero.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  while (true) {
    uint64_t r = 0;
    auto bytes = std::as_writable_bytes(std::span(&r, 1));
    if (!lib::crypto::RandomBytes({reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()})) {
      // An unusable random source must stop the process rather than send
      // predictable sizes.
      std::abort();
    }
    if (r < limit) return r % n;
  }
}

}  // namespace

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> out;
  auto it = scheme.find(std::to_string(pkt));
  if (it == scheme.end()) return out;
  for (const Item& item : ParseEntry(it->second)) {
    if (item.check) {
      out.push_back(kCheckMark);
    } else if (item.lower == item.upper) {
      out.push_back(item.lower);
    } else {
      // "100-400" becomes 100 plus a draw from [0, 300), so sizes run from 100 to 399.
      out.push_back(item.lower +
                    static_cast<int64_t>(Uniform(static_cast<uint64_t>(item.upper - item.lower))));
    }
  }
  return out;
}

std::shared_ptr<const PaddingFactory> NewPaddingFactory(std::string_view raw) {
  auto f = std::make_shared<PaddingFactory>();
  auto digest = lib::crypto::Md5({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
  f->Md5 = fmt::format("{:02x}", fmt::join(digest, ""));
  f->RawScheme = std::string(raw);
  f->scheme = util::StringMapFromBytes(raw);
  auto stop = f->scheme.find("stop");
  if (stop == f->scheme.end()) return nullptr;
  auto v = ParseInt(stop->second);
  if (!v) return nullptr;
  f->Stop = static_cast<uint32_t>(*v);
  if (auto p0 = f->scheme.find("0"); p0 != f->scheme.end()) {
    auto items = ParseEntry(p0->second);
    if (!items.empty()) {
      const Item& first = items.front();
      // The largest size that can be drawn is one below an exclusive bound: "1-100" gives 99. Only
      // the first item of entry 0 is checked, and a check mark there is refused.
      int64_t largest = first.lower == first.upper ? first.lower : first.upper - 1;
      if (first.check || largest > kMaxPreamblePadding) return nullptr;
    }
  }
  return f;
}

bool UpdatePaddingScheme(std::string_view raw, Slot& slot) {
  auto f = NewPaddingFactory(raw);
  // A scheme that fails validation leaves the slot's current one in place.
  if (!f) return false;
  slot.Store(std::move(f));
  return true;
}

}  // namespace tarvok::transport::anytls::padding
