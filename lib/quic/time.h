// The stack's clock: monotonic time points given by the caller with every
// input. The stack never reads a clock itself.
#pragma once

#include <chrono>

namespace tarvok::lib::quic {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

}  // namespace tarvok::lib::quic
