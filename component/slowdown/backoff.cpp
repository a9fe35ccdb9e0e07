/*
 * Computes growing delays and sleeps them out: SlowDown::Wait takes its delay from Backoff, whose
 * atomic counter numbers the attempts.
 */
#include "component/slowdown/backoff.h"

#include <algorithm>
#include <cmath>

#include "common/utils/random.h"

namespace tarvok::component::slowdown {

using std::chrono::milliseconds;
using std::chrono::seconds;

Nanos Backoff::ForAttempt(double attempt) const {
  const Nanos min = Min.count() > 0 ? Min : milliseconds(100);
  const Nanos max = Max.count() > 0 ? Max : seconds(10);
  if (min >= max) return max;
  const double factor = Factor > 0 ? Factor : 2;
  const double lo = static_cast<double>(min.count());
  // With Min 1 s and factor 2, attempt 3 gives 8 s.
  double d = lo * std::pow(factor, attempt);
  if (Jitter) {
    // 53 random bits: uniform in [0, 1).
    const double r = static_cast<double>(common::utils::FastRandomUint64() >> 11) * 0x1.0p-53;
    // Drawn before the clamp: from 10 ms to a computed 80 ms, r = 0.5 gives 45 ms.
    d = r * (d - lo) + lo;
  }
  // Also catches infinity and NaN.
  if (!(d < 9.223372036854775808e18)) return max;
  // The check above matters because converting a double of 2^63 or more to int64_t is undefined.
  const Nanos out{static_cast<int64_t>(d)};
  return std::clamp(out, min, max);
}

Nanos Backoff::Duration() { return ForAttempt(static_cast<double>(attempt_.fetch_add(1))); }

boost::asio::awaitable<Status> SlowDown::Wait(Context ctx) {
  const auto delay = backoff_.Duration();
  auto sleeping = lib::runtime::Sleep(std::move(ctx), delay);
  co_return co_await std::move(sleeping);
}

std::shared_ptr<SlowDown> New() { return std::make_shared<SlowDown>(); }

}  // namespace tarvok::component::slowdown
