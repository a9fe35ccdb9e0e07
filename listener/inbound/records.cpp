/*
 * Copies the nested option records into the server's form, field by field where the two types
 * differ, so a field added to such a record must be added here too.
 */
#include "listener/inbound/records.h"

namespace tarvok::listener::inbound {

config::RealityConfig ToServer(const std::optional<RealityConfig>& r) {
  config::RealityConfig out;
  // An absent reality-config gives a default record, not an error.
  if (!r) return out;
  out.Dest = r->Dest;
  out.PrivateKey = r->PrivateKey;
  out.ShortID = r->ShortID;
  out.ServerNames = r->ServerNames;
  out.MaxTimeDifference = r->MaxTimeDifference;
  out.Proxy = r->Proxy;
  out.LimitFallbackUpload = r->LimitFallbackUpload;
  out.LimitFallbackDownload = r->LimitFallbackDownload;
  return out;
}

config::KcpTun ToServer(const KcpTun& k) {
  config::KcpTun out;
  out.Enable = k.Enable;
  // Assigns through the base reference, so all settings are copied at once and Enable, set above,
  // is left alone.
  static_cast<config::KcpTunConfig&>(out) = k.Settings;
  return out;
}

config::ShadowTLS ShadowTLS::Build() const {
  config::ShadowTLS out;
  out.Enable = Enable;
  out.Version = Version;
  out.Password = Password;
  out.Users = Users;
  out.Handshake = Handshake;
  out.HandshakeForServerName = HandshakeForServerName;
  out.StrictMode = StrictMode;
  out.WildcardSNI = WildcardSNI;
  return out;
}

}  // namespace tarvok::listener::inbound
