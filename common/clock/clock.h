// The engine clock: the system time plus the offset learnt from an NTP
// server, so that protocols carrying time stamps and certificate checks work
// on a computer whose clock is wrong. It sits below every layer that reads
// the time; the NTP service above sets the offset.
#pragma once

#include <chrono>

namespace tarvok::common::clock {

// The system time plus the current offset.
std::chrono::system_clock::time_point Now();

// NTP time minus system time; 0 when no service has measured one. Atomic.
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds Offset();

}  // namespace tarvok::common::clock
