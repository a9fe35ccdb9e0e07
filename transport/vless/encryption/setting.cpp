/*
 * Turns a client or server setting text into its mode, timing, decoded keys and padding text, and
 * draws padding sizes and pauses from parsed padding items. Both setting parsers cut the text at
 * the dots, check the first three parts themselves and leave the rest to SplitKeys. The padding
 * text they return has not been checked at that point: it has to pass through ParsePadding, which
 * fills the two item lists that CreatPadding draws from.
 */
#include "transport/vless/encryption/setting.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/convert/base64.h"
#include "common/utils/random.h"

namespace tarvok::transport::vless::encryption {
namespace {

using lib::runtime::Error;

// Gives one part more than there are separators, so empty text yields one empty part. The parts
// are views into the text behind s and are valid only as long as it is.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// The whole text must be one decimal number that fits int64_t. from_chars stops at the first
// foreign character, so the end pointer is compared to reject input such as 12x.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> ParseMode(std::string_view s) {
  if (s == "native") return 0;
  if (s == "xorpub") return 1;
  if (s == "random") return 2;
  return std::nullopt;
}

// Keys (long items) in order and padding items (short ones) joined with ".".
bool SplitKeys(const std::vector<std::string_view>& items, std::initializer_list<size_t> key_sizes,
               std::vector<std::vector<uint8_t>>& keys, std::string& padding) {
  std::vector<std::string_view> pads;
  for (size_t i = 3; i < items.size(); ++i) {
    // Length alone tells the two kinds apart: a 32-byte key takes 43 base64 characters, while
    // 100-111-1111 has 12. A padding item of 20 or more characters is treated as a key.
    if (items[i].size() < 20) {
      pads.push_back(items[i]);
      continue;
    }
    auto raw = common::convert::DecodeBase64As(items[i], {common::convert::Base64Alphabet::kURL, false});
    if (!raw) return false;
    // On failure keys may already hold earlier entries; both callers then drop the whole setting.
    if (std::find(key_sizes.begin(), key_sizes.end(), raw->size()) == key_sizes.end()) return false;
    keys.emplace_back(raw->begin(), raw->end());
  }
  padding = fmt::format("{}", fmt::join(pads, "."));
  return true;
}

}  // namespace

Result<std::optional<ClientSetting>> ParseClientSetting(std::string_view text) {
  if (text.empty() || text == "none") return std::optional<ClientSetting>();
  auto invalid = [&] { return Fail(fmt::format("invaild vless encryption value: {}", text)); };
  auto items = Split(text, '.');
  if (items.size() < 4 || items[0] != "mlkem768x25519plus") return invalid();
  ClientSetting s;
  auto mode = ParseMode(items[1]);
  if (!mode) return invalid();
  s.xor_mode = *mode;
  if (items[2] == "0rtt") {
    s.seconds = 1;
  } else if (items[2] != "1rtt") {
    return invalid();
  }
  if (!SplitKeys(items, {32, 1184}, s.keys, s.padding)) return invalid();
  return std::optional<ClientSetting>(std::move(s));
}

Result<std::optional<ServerSetting>> ParseServerSetting(std::string_view text) {
  if (text.empty() || text == "none") return std::optional<ServerSetting>();
  auto invalid = [&] { return Fail(fmt::format("invaild vless decryption value: {}", text)); };
  auto items = Split(text, '.');
  if (items.size() < 4 || items[0] != "mlkem768x25519plus") return invalid();
  ServerSetting s;
  auto mode = ParseMode(items[1]);
  if (!mode) return invalid();
  s.xor_mode = *mode;
  std::string_view secs = items[2];
  // One s at the very end is dropped, so 300-600s gives 300 and 600, while 600s gives 600 and
  // leaves seconds_to at 0.
  if (!secs.empty() && secs.back() == 's') secs.remove_suffix(1);
  size_t dash = secs.find('-');
  auto from = ParseInt(secs.substr(0, dash));
  if (!from) return invalid();
  s.seconds_from = *from;
  if (dash != std::string_view::npos) {
    auto to = ParseInt(secs.substr(dash + 1));
    if (!to) return invalid();
    s.seconds_to = *to;
  }
  if (!SplitKeys(items, {32, 64}, s.keys, s.padding)) return invalid();
  return std::optional<ServerSetting>(std::move(s));
}

Status ParsePadding(std::string_view text, std::vector<PaddingItem>& lens,
                    std::vector<PaddingItem>& gaps) {
  lens.clear();
  gaps.clear();
  if (text.empty()) return {};
  int64_t max_total = 0;
  size_t index = 0;
  for (std::string_view item : Split(text, '.')) {
    auto parts = Split(item, '-');
    // Refusing empty parts also shuts out negative numbers, because a minus sign is itself a
    // separator here.
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Fail(fmt::format("invalid padding lenth/gap parameter: {}", item));
    }
    PaddingItem v;
    for (size_t i = 0; i < 3; ++i) {
      auto n = ParseInt(parts[i]);
      if (!n) return Fail(fmt::format("invalid number: {}", parts[i]));
      v[i] = *n;
    }
    if (index == 0 && (v[0] < 100 || v[1] < 35 || v[2] < 35)) {
      return Fail("first padding length must not be smaller than 35");
    }
    if (index % 2 == 0) {
      lens.push_back(v);
      // The larger end counts because a range may be written in either order. For
      // 100-111-1111.75-0-111.50-0-3333 the sum is 1111 + 3333 = 4444; the middle item is a pause
      // and adds nothing.
      max_total += std::max(v[1], v[2]);
    } else {
      gaps.push_back(v);
    }
    ++index;
  }
  if (max_total > 65553) return Fail("total padding length must not be larger than 65553");
  return {};
}

namespace detail {
int64_t randBetween(int64_t from, int64_t to) {
  // Without this return span would be 0 and the modulo undefined. For 111 and 1111 span is 1000,
  // so results run from 111 to 1110.
  if (from == to) return from;
  if (from > to) std::swap(from, to);
  uint64_t span = static_cast<uint64_t>(to - from);
  return from + static_cast<int64_t>(common::utils::FastRandomUint64() % span);
}
}  // namespace detail

// Items are rolled independently, and one that misses its chance still adds a zero, so positions
// in the result match those in lens and gaps.
DrawnPadding CreatPadding(const std::vector<PaddingItem>& lens, const std::vector<PaddingItem>& gaps) {
  DrawnPadding d;
  for (const auto& l : lens) {
    int64_t r = static_cast<int64_t>(common::utils::FastRandomUint64() % 100);
    // r lies in 0 to 99, so the 100 that ParsePadding demands of the first length makes that item
    // come up on every draw.
    size_t n = r <= l[0] ? static_cast<size_t>(std::max<int64_t>(0, detail::randBetween(l[1], l[2]))) : 0;
    d.lens.push_back(n);
    d.total += n;
  }
  for (const auto& g : gaps) {
    int64_t r = static_cast<int64_t>(common::utils::FastRandomUint64() % 100);
    int64_t ms = r <= g[0] ? std::max<int64_t>(0, detail::randBetween(g[1], g[2])) : 0;
    d.gaps.push_back(std::chrono::milliseconds(ms));
  }
  return d;
}

}  // namespace tarvok::transport::vless::encryption
