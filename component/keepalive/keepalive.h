// The engine's TCP keep-alive settings: the idle period (stored and reported
// only), the probe interval that sockets get as their keep-alive period, and
// a switch that turns keep-alive off. The dialer applies them to every
// socket it opens; the inbound side to its listen configuration (through the
// change callback) and to accepted connections.
//
// The values are atomic; the off-switch is stored before its change is
// announced, so a callback that reads it sees the new value.
#pragma once

#include <chrono>

#include "common/net/conn.h"
#include "common/utils/callback.h"
#include "lib/runtime/error.h"

namespace tarvok::component::keepalive {

using lib::runtime::Status;
using Nanos = std::chrono::nanoseconds;

void SetKeepAliveIdle(Nanos d);
Nanos KeepAliveIdle();
void SetKeepAliveInterval(Nanos d);
Nanos KeepAliveInterval();
// Stores the switch, then announces it on DisableKeepAliveCallback (each
// registered callback runs in a task of its own).
void SetDisableKeepAlive(bool disable);
bool DisableKeepAlive();
// The inbound side registers here to update its shared listen configuration.
common::utils::Callback<bool>& DisableKeepAliveCallback();

// The keep-alive period the socket layer is given: negative (off) while
// keep-alive is switched off, else the probe interval (0: the socket
// layer's default, kDefaultPeriod).
Nanos NetKeepAlivePeriod();

// For the socket layer's dialer and listen configurations, which carry a
// keep_alive period with the meaning of NetKeepAlivePeriod.
template <typename Dialer>
void SetNetDialer(Dialer& d) {
  d.keep_alive = NetKeepAlivePeriod();
}
template <typename ListenConfig>
void SetNetListenConfig(ListenConfig& lc) {
  lc.keep_alive = NetKeepAlivePeriod();
}

// A stream connection that can switch its own keep-alive.
class TCPConn {
 public:
  virtual ~TCPConn() = default;
  virtual Status SetKeepAlive(bool on) = 0;
  virtual Status SetKeepAlivePeriod(Nanos period) = 0;
};

// Applies the settings to an accepted connection: a TCPConn through its own
// operations, a socket connection through its descriptor; anything else is
// left alone. Failures are ignored.
void TCPKeepAlive(common::net::Conn& conn);

// The socket layer's keep-alive period when none is given.
inline constexpr Nanos kDefaultPeriod = std::chrono::seconds(15);
// Probes sent before the peer counts as gone.
inline constexpr int kProbeCount = 9;

// Sets keep-alive on a TCP socket: period < 0 switches it off; otherwise on,
// with the idle time and the probe interval both period (0: kDefaultPeriod)
// rounded up to whole seconds, and kProbeCount probes.
Status ApplyKeepAlive(int fd, Nanos period);

}  // namespace tarvok::component::keepalive
