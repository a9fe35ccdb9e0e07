// The record of one connection or UDP flow, from the listener that accepted it
// to its close: who sent it, where it goes, through which inbound, which local
// process owns it, and what the dispatcher learnt on the way. Listeners build
// it, the dispatcher and the rules complete it, outbounds take their
// destination from it, and the control surfaces publish it as JSON.
//
// The record has no lock: the task handling the connection fills it, other
// tasks only read it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/net/address.h"
#include "constant/dns.h"
#include "constant/inbound.h"
#include "constant/network.h"
#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

namespace tarvok::constant {

// The adapters a connection passed, final hop first: the adapter that really
// dialled, then each group that handed the connection on, the outermost last.
class Chain {
 public:
  Chain() = default;
  Chain(std::initializer_list<std::string> names) : names_(names) {}
  explicit Chain(std::vector<std::string> names) : names_(std::move(names)) {}

  void Append(std::string name) { names_.push_back(std::move(name)); }
  const std::vector<std::string>& Names() const { return names_; }
  bool Empty() const { return names_.empty(); }

  // "" when empty, the one name, else "outermost[final]": "Proxy[node-a]".
  std::string String() const;
  // The final hop, "" when empty.
  std::string Last() const;

  friend bool operator==(const Chain&, const Chain&) = default;

 private:
  std::vector<std::string> names_;
};

struct Metadata {
  // Declared in the order of the JSON members.
  constant::NetWork NetWork = constant::NetWork::kTCP;
  constant::Type Type = constant::Type::kHTTP;
  lib::netip::Addr SrcIP;
  lib::netip::Addr DstIP;
  // Geo-IP codes stored by the geo-IP rules for reuse; nullopt until filled
  // (written as null).
  std::optional<std::vector<std::string>> SrcGeoIP;
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  // The listener that accepted the connection.
  lib::netip::Addr InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  // Destination host name; "" when the destination is an address only.
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::kDNSNormal;
  // The local process that owns the connection; 0 and "" when unknown.
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  // The proxy and the sub-rule set the inbound fixes; "" when none.
  std::string SpecialProxy;
  std::string SpecialRules;
  // What the established outbound connection reports as its destination.
  std::string RemoteDst;
  uint8_t DSCP = 0;
  // The addresses exactly as the inbound received them; never written as
  // JSON.
  common::net::Address RawSrcAddr;
  common::net::Address RawDstAddr;
  // The host a sniffer found in the first bytes; "" when none.
  std::string SniffHost;

  // Host when set, else DstIP's text, else "<nil>".
  std::string String() const;
  // String and DstPort joined as "host:port" ("[v6]:port").
  std::string RemoteAddress() const;
  // SrcIP and SrcPort joined the same way; a missing SrcIP is "invalid IP".
  std::string SourceAddress() const;
  // The source as log lines show it: the engine name for its own
  // connections, else the source address with the process and uid when
  // known, "1.2.3.4:5(curl, uid=501)".
  std::string SourceDetail() const;

  // DstIP (IPv4-mapped made plain IPv4) with DstPort.
  lib::netip::AddrPort AddrPort() const;
  lib::netip::AddrPort SourceAddrPort() const;
  // The UDP address of AddrPort for a UDP record with a known DstIP; the
  // empty address otherwise.
  common::net::Address UDPAddr() const;

  // Host set or DstIP known.
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool Resolved() const { return DstIP.IsValid(); }
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  // The SOCKS address type of the destination: 3 (domain) when Host is set or
  // DstIP unknown, 1 for IPv4, 4 for any 16-byte address (mapped included).
  int AddrType() const;
  // The host domain rules match: SniffHost when set, else Host.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }

  // A copy of every field.
  std::shared_ptr<Metadata> Clone() const { return std::make_shared<Metadata>(*this); }
  // The record outbounds should dial: when the address came from redir-host
  // or the hosts table and DstIP is known, a copy with Host cleared (so the
  // outbound dials the address, not the name again); otherwise m itself.
  static std::shared_ptr<Metadata> Pure(const std::shared_ptr<Metadata>& m);

  // Sets the destination from an address object: its raw address when it has
  // one that works, else its IP or domain and port, else its text through
  // SetRemoteAddress. An empty address changes nothing.
  Status SetRemoteAddr(const common::net::Address& addr);
  // Sets the destination from "host:port" ("[v6%zone]:port"): an IP host
  // goes to DstIP (IPv4-mapped made plain) and clears Host, a name goes to
  // Host and clears DstIP. Fails, changing nothing, when host and port cannot
  // be split or the port is not a decimal number of at most 65535 (an empty
  // port included).
  Status SetRemoteAddress(std::string_view hostport);

  // Exchanges source and destination IPs, ports, ASN texts and geo-IP codes
  // (so destination matchers can run against the source).
  void SwapSrcDst();

  // The JSON object: 24 members in declaration order (not the raw
  // addresses), ports as quoted decimals, unfilled lists as null, missing
  // addresses as "".
  boost::json::object ToJSON() const;
  std::string MarshalJSON() const;
  // The bytes MarshalJSON returns, appended to out without building the
  // object (the per-connection event is written this way).
  void AppendJSON(std::string& out) const;
};

}  // namespace tarvok::constant
