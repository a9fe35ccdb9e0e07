/*
 * Cuts range texts into pieces and numbers for the templates in the header. SplitRanges cuts a
 * whole text into parts, SplitRange cuts one part at its dash, and ParseRangeNumber reads a piece
 * against the caller's maximum. The parts are views, so the text must outlive them.
 */
#include "common/utils/ranges.h"

namespace tarvok::common::utils {
namespace {

constexpr size_t kMaxRanges = 28;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Tabs are trimmed only at the ends of the whole text, not here, so "80,\t443" fails.
bool IsBracketOrBlank(char c) { return c == '[' || c == ' ' || c == ']'; }

}  // namespace

const Error& ErrIntRanges() {
  static const Error& kErr = *new Error(Error::Sentinel("intRanges error"));
  return kErr;
}

namespace detail {

Result<uint64_t> ParseRangeNumber(std::string_view text, uint64_t max) {
  while (!text.empty() && IsBracketOrBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBracketOrBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return Fail(ErrIntRanges());
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(ErrIntRanges());
    // v * 10 + d stays within max exactly when v <= (max - d) / 10. For max 65535 and v 6553, d =
    // 5 passes and d = 6 is refused, before anything can wrap.
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Refuses rather than cuts: a port of 70000 must not quietly become 4464.
    if (v > (max - d) / 10) return Fail(ErrIntRanges());
    v = v * 10 + d;
  }
  return v;
}

Result<std::optional<std::vector<std::string_view>>> SplitRanges(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text == "*") return std::optional<std::vector<std::string_view>>();
  std::vector<std::string_view> parts;
  size_t begin = 0;
  // The extra step at i == text.size() closes the last part, so "80/" gives "80" and "".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == ',') {
      parts.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  if (parts.size() > kMaxRanges) {
    return Fail(Errorf("{}, too many ranges to use, maximum support 28 ranges", ErrIntRanges()));
  }
  return std::optional<std::vector<std::string_view>>(std::move(parts));
}

Result<std::pair<std::string_view, std::optional<std::string_view>>> SplitRange(
    std::string_view part) {
  auto dash = part.find('-');
  if (dash == std::string_view::npos) {
    return std::pair<std::string_view, std::optional<std::string_view>>(part, std::nullopt);
  }
  auto rest = part.substr(dash + 1);
  // A dash at either end passes here, as "-5" gives "" and "5"; ParseRangeNumber then refuses the
  // empty piece.
  if (rest.find('-') != std::string_view::npos) return Fail(ErrIntRanges());
  return std::pair<std::string_view, std::optional<std::string_view>>(part.substr(0, dash), rest);
}

}  // namespace detail
}  // namespace tarvok::common::utils
