/*
 * Turns a keep-alive period into Linux socket options, one setsockopt call each, and reports the
 * first failure.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "component/keepalive/keepalive.h"

namespace tarvok::component::keepalive {

namespace {

Status Set(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) {
    return lib::runtime::Fail(lib::runtime::Error::FromErrno(errno));
  }
  return {};
}

}  // namespace

Status ApplyKeepAlive(int fd, Nanos period) {
  if (period < Nanos(0)) return Set(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
  if (period == Nanos(0)) period = kDefaultPeriod;
  // Rounds up, so 1500 ms becomes 2 s and a period under a second becomes 1 s, not 0.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(period).count();
  // The kernel takes at most 32767 seconds for either value.
  const int s = static_cast<int>(std::clamp<int64_t>(secs, 1, 32767));
  // Each step returns on failure without undoing earlier ones, so an error can leave keep-alive on
  // with only some values set.
  if (auto st = Set(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !st) return st;
  if (auto st = Set(fd, IPPROTO_TCP, TCP_KEEPIDLE, s); !st) return st;
  if (auto st = Set(fd, IPPROTO_TCP, TCP_KEEPINTVL, s); !st) return st;
  return Set(fd, IPPROTO_TCP, TCP_KEEPCNT, kProbeCount);
}

}  // namespace tarvok::component::keepalive
