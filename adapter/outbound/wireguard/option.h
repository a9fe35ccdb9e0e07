// The option records of "wireguard" proxies and the local prefixes they
// give the tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/option.h"
#include "common/structure/record.h"
#include "lib/netip/netip.h"

namespace tarvok::adapter::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;  // 3 bytes when given; a list or base64 text
  std::vector<std::string> AllowedIPs;
};
TARVOK_RECORD(WireGuardPeerOption,
              (Server, "server"),
              (Port, "port"),
              (PublicKey, "public-key,omitempty"),
              (PreSharedKey, "pre-shared-key,omitempty"),
              (Reserved, "reserved,omitempty"),
              (AllowedIPs, "allowed-ips,omitempty"))

struct AmneziaWGOption {
  int JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1{}, H2{}, H3{}, H4{}, I1{}, I2{}, I3{}, I4{}, I5{}, J1{}, J2{}, J3{};
  int64_t Itime = 0;
};
TARVOK_RECORD(AmneziaWGOption,
              (JC, "jc,omitempty"), (JMin, "jmin,omitempty"), (JMax, "jmax,omitempty"),
              (S1, "s1,omitempty"), (S2, "s2,omitempty"), (S3, "s3,omitempty"), (S4, "s4,omitempty"),
              (H1, "h1,omitempty"), (H2, "h2,omitempty"), (H3, "h3,omitempty"), (H4, "h4,omitempty"),
              (I1, "i1,omitempty"), (I2, "i2,omitempty"), (I3, "i3,omitempty"), (I4, "i4,omitempty"),
              (I5, "i5,omitempty"), (J1, "j1,omitempty"), (J2, "j2,omitempty"), (J3, "j3,omitempty"),
              (Itime, "itime,omitempty"))

struct WireGuardOption : BasicOption, WireGuardPeerOption {
  std::string Name;
  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int Workers = 0;
  int MTU = 0;
  bool UDP = false;
  int PersistentKeepalive = 0;
  std::optional<AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int RefreshServerIPInterval = 0;
};
TARVOK_RECORD(WireGuardOption,
              (embed, BasicOption),
              (embed, WireGuardPeerOption),
              (Name, "name"),
              (Ip, "ip,omitempty"),
              (Ipv6, "ipv6,omitempty"),
              (PrivateKey, "private-key"),
              (Workers, "workers,omitempty"),
              (MTU, "mtu,omitempty"),
              (UDP, "udp,omitempty"),
              (PersistentKeepalive, "persistent-keepalive,omitempty"),
              (AmneziaWG, "amnezia-wg-option,omitempty"),
              (Peers, "peers,omitempty"),
              (RemoteDnsResolve, "remote-dns-resolve,omitempty"),
              (Dns, "dns,omitempty"),
              (RefreshServerIPInterval, "refresh-server-ip-interval,omitempty"))

// The tunnel's local prefixes, "ip" then "ipv6"; an address without "/bits"
// is its host prefix. warning (when given) is set when an IPv6 address
// stands under "ip".
Result<std::vector<lib::netip::Prefix>> Prefixes(const WireGuardOption& option, std::string* warning = nullptr);

// The first control character in any text that goes into the device's
// configuration, as an error naming the key; none when all are clean.
Status CheckConfigTexts(const WireGuardOption& option);

}  // namespace tarvok::adapter::outbound
