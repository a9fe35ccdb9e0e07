#include "component/loopback/loopback.h"

#include <cstdlib>

#include "common/callback/callback.h"
#include "component/iface/iface.h"

namespace tarvok::component::loopback {

namespace netip = lib::netip;
using lib::runtime::Errorf;
using lib::runtime::Fail;

const Error& ErrReject() {
  static const Error err = Error::Sentinel("reject loopback connection");
  return err;
}

namespace detail {
std::optional<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return std::nullopt;
}
}  // namespace detail

namespace {

bool SwitchedOff() {
  static const bool off = [] {
    const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    return v != nullptr && detail::ParseBool(v).value_or(false);
  }();
  return off;
}

// The local address of a connection as an address and port, IPv4-mapped
// made plain; nullopt when it has no IP.
std::optional<netip::AddrPort> LocalAddrPort(const common::net::Address& local) {
  constant::Metadata m;
  if (!m.SetRemoteAddr(local)) return std::nullopt;
  netip::AddrPort ap = m.AddrPort();
  if (!ap.IsValid()) return std::nullopt;
  return ap;
}

}  // namespace

std::shared_ptr<common::net::Conn> Detector::NewConn(std::shared_ptr<common::net::Conn> conn) {
  if (disabled_) return conn;
  auto ap = LocalAddrPort(conn->LocalAddr());
  if (!ap) return conn;
  conn_map_.Store(*ap, true);
  auto self = shared_from_this();
  return common::callback::NewCloseCallbackConn(std::move(conn),
                                                [self, key = *ap] { self->conn_map_.Delete(key); });
}

std::shared_ptr<common::net::PacketConn> Detector::NewPacketConn(
    std::shared_ptr<common::net::PacketConn> conn) {
  if (disabled_) return conn;
  auto ap = LocalAddrPort(conn->LocalAddr());
  if (!ap) return conn;
  const uint16_t port = ap->Port();
  packet_conn_map_.Store(port, true);
  auto self = shared_from_this();
  return common::callback::NewCloseCallbackPacketConn(
      std::move(conn), [self, port] { self->packet_conn_map_.Delete(port); });
}

Status Detector::CheckConn(const constant::Metadata& m) const {
  if (disabled_) return {};
  const netip::AddrPort src = m.SourceAddrPort();
  if (!src.IsValid()) return {};
  if (conn_map_.Load(src)) return Fail(Errorf("{} to: {}", ErrReject(), m.RemoteAddress()));
  return {};
}

Status Detector::CheckPacketConn(const constant::Metadata& m) const {
  if (disabled_) return {};
  // Mapped sources are compared as the IPv4 addresses the table holds.
  const netip::Addr src = m.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return Fail(local.error());
  if ((*local || src.IsLoopback()) && packet_conn_map_.Load(m.SrcPort)) {
    return Fail(Errorf("{} to: {}", ErrReject(), m.RemoteAddress()));
  }
  return {};
}

std::shared_ptr<Detector> NewDetector() { return std::make_shared<Detector>(SwitchedOff()); }

}  // namespace tarvok::component::loopback
