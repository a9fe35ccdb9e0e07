/*
 * Sets the real-time clock from seconds plus microseconds (0 to 999999, else the call fails),
 * returning errno as an error.
 */
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ntp/ntp/service.h"

namespace tarvok::ntp::ntp {

Status SetSystemTime(int64_t sec, int64_t usec) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(usec * 1000);
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

}  // namespace tarvok::ntp::ntp
