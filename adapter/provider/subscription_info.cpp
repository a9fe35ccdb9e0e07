#include "adapter/provider/subscription_info.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "log/log.h"

namespace tarvok::adapter::provider {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const SubscriptionInfo& info) {
  jv = boost::json::object{{"Upload", info.Upload},
                           {"Download", info.Download},
                           {"Total", info.Total},
                           {"Expire", info.Expire}};
}

namespace detail {

Result<int64_t> ParseValue(std::string_view text) {
  auto fail = [&] { return Fail(Errorf("failed to parse value '{}'", text)); };
  std::string_view body = text;
  bool plus = !body.empty() && body[0] == '+';
  if (plus) body.remove_prefix(1);
  // from_chars takes no "+": it is skipped here, and a sign after it fails.
  if (plus && !body.empty() && (body[0] == '-' || body[0] == '+')) return fail();
  const char* end = body.data() + body.size();
  int64_t n = 0;
  if (auto [p, ec] = std::from_chars(body.data(), end, n, 10); ec == std::errc() && p == end) {
    return n;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), end, d);
  if (p != end || body.empty()) return fail();
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves d unset here; strtod gives the infinity or the zero
    // the text stands for, which the clamping below handles.
    d = std::strtod(std::string(body).c_str(), nullptr);
    ec = std::errc();
  }
  if (ec != std::errc()) return fail();
  if (std::isnan(d)) return int64_t{0};
  // 2^63 is exactly representable; anything at or beyond it is clamped.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace detail

SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string text;
  text.reserve(header.size());
  for (char c : header) {
    if (c != ' ') text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  SubscriptionInfo info;
  std::string_view rest = text;
  while (true) {
    size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      auto value = detail::ParseValue(piece.substr(eq + 1));
      if (!value) {
        log::Warnln("[Provider] get subscription-userinfo: {}", value.error());
      } else if (key == "upload") {
        info.Upload = *value;
      } else if (key == "download") {
        info.Download = *value;
      } else if (key == "total") {
        info.Total = *value;
      } else if (key == "expire") {
        info.Expire = *value;
      }
    }
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return info;
}

}  // namespace tarvok::adapter::provider
