// Traffic and expiry figures that subscription servers report in the
// "subscription-userinfo" response header, e.g.
//   upload=1024; download=2048; total=10737418240; expire=1767225600
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "lib/runtime/error.h"

namespace tarvok::adapter::provider {

struct SubscriptionInfo {
  int64_t Upload = 0;    // bytes uploaded, as reported
  int64_t Download = 0;  // bytes downloaded, as reported
  int64_t Total = 0;     // bytes allowed in total
  int64_t Expire = 0;    // as the server gives it (not interpreted); 0 = not given

  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// {"Upload":..,"Download":..,"Total":..,"Expire":..}
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const SubscriptionInfo& info);

// Reads "key=value" entries separated by ";", in any letter case and with
// every space removed first. Never fails: an entry whose value does not read
// as a number is skipped with a warning, unknown keys are ignored, a key
// given twice keeps its last value, and fields never given stay 0.
SubscriptionInfo NewSubscriptionInfo(std::string_view header);

namespace detail {
// A decimal 64-bit integer, else a floating-point number truncated toward
// zero (clamped to the 64-bit range; NaN gives 0). Fails with "failed to
// parse value '<text>'".
Result<int64_t> ParseValue(std::string_view text);
}  // namespace detail

}  // namespace tarvok::adapter::provider
