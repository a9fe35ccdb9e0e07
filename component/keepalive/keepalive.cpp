/*
 * Holds the process-wide keep-alive settings and applies them to connections. Setters store into
 * atomics that the getters read back, and NetKeepAlivePeriod folds the switch and the interval
 * into one value. TCPKeepAlive uses the settings as they are at the call, so a later change does
 * not reach connections already handled.
 */
#include "component/keepalive/keepalive.h"

#include "common/atomic/value.h"
#include "common/net/rawconn.h"

namespace tarvok::component::keepalive {

namespace {

common::atomic::Int64& Idle() {
  static common::atomic::Int64 v;
  return v;
}
common::atomic::Int64& Interval() {
  static common::atomic::Int64 v;
  return v;
}
common::atomic::Bool& Disabled() {
  static common::atomic::Bool v;
  return v;
}

}  // namespace

void SetKeepAliveIdle(Nanos d) { Idle().Store(d.count()); }
Nanos KeepAliveIdle() { return Nanos(Idle().Load()); }
void SetKeepAliveInterval(Nanos d) { Interval().Store(d.count()); }
Nanos KeepAliveInterval() { return Nanos(Interval().Load()); }

// Never deleted, so it remains usable while static objects are destroyed at exit.
common::utils::Callback<bool>& DisableKeepAliveCallback() {
  static auto* cb = new common::utils::Callback<bool>();
  return *cb;
}

void SetDisableKeepAlive(bool disable) {
  Disabled().Store(disable);
  DisableKeepAliveCallback().Emit(disable);
}
bool DisableKeepAlive() { return Disabled().Load(); }

Nanos NetKeepAlivePeriod() { return DisableKeepAlive() ? Nanos(-1) : KeepAliveInterval(); }

void TCPKeepAlive(common::net::Conn& conn) {
  // Tried before the descriptor, so a connection offering both is switched through its own
  // operations.
  if (auto* tcp = dynamic_cast<TCPConn*>(&conn)) {
    if (DisableKeepAlive()) {
      (void)tcp->SetKeepAlive(false);
    } else {
      (void)tcp->SetKeepAlive(true);
      (void)tcp->SetKeepAlivePeriod(KeepAliveInterval());
    }
    return;
  }
  if (auto* accessor = dynamic_cast<common::net::RawConnAccessor*>(&conn)) {
    auto raw = accessor->SyscallConn();
    if (!raw) return;
    const Nanos period = NetKeepAlivePeriod();
    (void)(*raw)->Control([period](int fd) { (void)ApplyKeepAlive(fd, period); });
  }
}

}  // namespace tarvok::component::keepalive
