#include "listener/inbound/records.h"

#include "common/utils/slice.h"

namespace tarvok::listener::inbound {
namespace {

config::RealityLimitFallback ToServer(const RealityLimitFallback& l) {
  return {l.AfterBytes, l.BytesPerSec, l.BurstBytesPerSec};
}

config::ShadowTLSHandshakeOptions ToServer(const ShadowTLSHandshakeOptions& h) {
  return {h.Dest, h.Proxy};
}

config::ShadowTLSUser BuildUser(const ShadowTLSUser& u) { return {u.Name, u.Password}; }

}  // namespace

config::RealityConfig ToServer(const std::optional<RealityConfig>& r) {
  config::RealityConfig out;
  if (!r) return out;
  out.Dest = r->Dest;
  out.PrivateKey = r->PrivateKey;
  out.ShortID = r->ShortID;
  out.ServerNames = r->ServerNames;
  out.MaxTimeDifference = r->MaxTimeDifference;
  out.Proxy = r->Proxy;
  out.LimitFallbackUpload = ToServer(r->LimitFallbackUpload);
  out.LimitFallbackDownload = ToServer(r->LimitFallbackDownload);
  return out;
}

config::MuxOption ToServer(const MuxOption& m) {
  config::MuxOption out;
  out.Padding = m.Padding;
  out.Brutal.Enabled = m.Brutal.Enabled;
  out.Brutal.Up = m.Brutal.Up;
  out.Brutal.Down = m.Brutal.Down;
  return out;
}

config::KcpTun ToServer(const KcpTun& k) {
  config::KcpTun out;
  out.Enable = k.Enable;
  static_cast<config::KcpTunConfig&>(out) = k.Settings;
  return out;
}

config::TrojanSSOption ToServer(const TrojanSSOption& s) { return {s.Enabled, s.Method, s.Password}; }

std::vector<config::VmessUser> ToServer(const std::vector<VmessUser>& users) {
  return common::utils::Map(users, [](const VmessUser& u) {
    return config::VmessUser{u.Username, u.UUID, u.AlterID};
  });
}

std::vector<config::VlessUser> ToServer(const std::vector<VlessUser>& users) {
  return common::utils::Map(
      users, [](const VlessUser& u) { return config::VlessUser{u.Username, u.UUID, u.Flow}; });
}

std::vector<config::TrojanUser> ToServer(const std::vector<TrojanUser>& users) {
  return common::utils::Map(
      users, [](const TrojanUser& u) { return config::TrojanUser{u.Username, u.Password}; });
}

config::ShadowTLS ShadowTLS::Build() const {
  config::ShadowTLS out;
  out.Enable = Enable;
  out.Version = Version;
  out.Password = Password;
  out.Users = common::utils::Map(Users, BuildUser);
  out.Handshake = ToServer(Handshake);
  out.HandshakeForServerName.emplace();
  for (const auto& [name, handshake] : HandshakeForServerName) {
    out.HandshakeForServerName->emplace(name, ToServer(handshake));
  }
  out.StrictMode = StrictMode;
  out.WildcardSNI = WildcardSNI;
  return out;
}

}  // namespace tarvok::listener::inbound
