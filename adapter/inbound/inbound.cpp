/*
 * Turns an accepted connection, packet or CONNECT request into a Metadata record. A builder first
 * decodes the destination, then sets network and type, then the peer addresses, and runs the
 * listener's additions last so that they can override what came before. Address reading goes
 * through a scratch Metadata, so sources are parsed by the same rules as destinations. Separately,
 * three process-wide prefix lists answer whether an address may connect or may skip
 * authentication.
 */
#include "adapter/inbound/inbound.h"

#include <atomic>

#include "common/net/hostport.h"
#include "transport/socks5/addr.h"

namespace tarvok::adapter::inbound {

namespace {

using common::net::Address;
using constant::Metadata;
using lib::netip::Addr;
using lib::netip::Prefix;

using PrefixList = std::vector<Prefix>;

// Immutable lists behind atomic pointers. A reader loads a pointer and holds that list alive while
// it searches, and a setter swaps in a new one without waiting for it. The pointers start at empty
// lists, so a load can be dereferenced before a setter has run.
struct Lists {
  std::atomic<std::shared_ptr<const PrefixList>> skip_auth{std::make_shared<const PrefixList>()};
  std::atomic<std::shared_ptr<const PrefixList>> allowed{std::make_shared<const PrefixList>()};
  std::atomic<std::shared_ptr<const PrefixList>> disallowed{std::make_shared<const PrefixList>()};
};

// Built on first use, so it is ready even for a caller that runs during static initialization.
Lists& Global() {
  static Lists lists;
  return lists;
}

// An empty list matches nothing, and neither does an invalid IP.
bool prefixesContains(const PrefixList& list, Addr ip) {
  if (list.empty() || !ip.IsValid()) return false;
  ip = ip.Unmap().WithZone("");
  for (const auto& p : list) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

// The IP and port of addr read the way a destination is read; false when
// the address cannot be read at all.
bool ReadAddr(const Address& addr, Addr* ip, uint16_t* port) {
  Metadata scratch;
  // An absent address counts as read: the caller then overwrites its fields with no IP and port 0
  // instead of keeping old values.
  if (!addr.Valid()) {
    *ip = Addr();
    *port = 0;
    return true;
  }
  if (!scratch.SetRemoteAddr(addr)) return false;
  *ip = scratch.DstIP;
  *port = scratch.DstPort;
  return true;
}

// Decodes type byte, address and big endian port. A target that is empty, too short or of an
// unknown type is not an error: the record comes back without a destination.
std::shared_ptr<Metadata> parseSocksAddr(std::span<const uint8_t> target) {
  auto m = std::make_shared<Metadata>();
  if (target.empty()) return m;
  switch (target[0]) {
    case transport::socks5::kAtypIPv4:
      // One type byte, four address bytes and two port bytes.
      if (target.size() >= 7) {
        m->DstIP = Addr::From4({target[1], target[2], target[3], target[4]});
        // High byte first: 0x01 and 0xBB give 1 * 256 + 187 = 443.
        m->DstPort = static_cast<uint16_t>(target[5] << 8 | target[6]);
      }
      break;
    case transport::socks5::kAtypDomainName: {
      if (target.size() < 2) break;
      size_t len = target[1];
      // The length byte comes from the peer, so the whole size is checked before the name is read:
      // type, length, len bytes, port. A 12-byte name needs 16 bytes.
      if (target.size() < 2 + len + 2) break;
      std::string host(reinterpret_cast<const char*>(target.data() + 2), len);
      while (!host.empty() && host.back() == '.') host.pop_back();
      m->Host = std::move(host);
      m->DstPort = static_cast<uint16_t>(target[2 + len] << 8 | target[3 + len]);
      break;
    }
    case transport::socks5::kAtypIPv6:
      if (target.size() >= 19) {
        std::array<uint8_t, 16> b{};
        std::copy(target.begin() + 1, target.begin() + 17, b.begin());
        // A mapped IPv6 target becomes plain IPv4, so the record looks the same whichever form the
        // client sent.
        m->DstIP = Addr::From16(b).Unmap();
        m->DstPort = static_cast<uint16_t>(target[17] << 8 | target[18]);
      }
      break;
    default:
      break;
  }
  return m;
}

// A null in leaves the inbound IP and port as they were.
void ApplyPeerAddrs(Metadata& m, const Address& src, const Address* in) {
  WithSrcAddr(src)(m);
  if (in != nullptr) WithInAddr(*in)(m);
}

}  // namespace

bool SplitHostPort(std::string_view text, std::string* host, std::string* port) {
  auto hp = common::net::SplitHostPort(text);
  if (!hp) return false;
  *host = std::move(hp->host);
  *port = std::move(hp->port);
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  return common::net::JoinHostPort(host, port);
}

void ApplyAdditions(Metadata& m, const Additions& additions) {
  for (const auto& a : additions) {
    // Calling an empty std::function would throw, so an empty slot is passed over.
    if (a) a(m);
  }
}

Addition WithInName(std::string name) {
  // The text is copied on each run, not moved out, because one addition can serve many records.
  return [name = std::move(name)](Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string rules) {
  return [rules = std::move(rules)](Metadata& m) { m.SpecialRules = rules; };
}
Addition WithSpecialProxy(std::string proxy) {
  return [proxy = std::move(proxy)](Metadata& m) { m.SpecialProxy = proxy; };
}
Addition WithDstAddr(Address addr) {
  return [addr = std::move(addr)](Metadata& m) { (void)m.SetRemoteAddr(addr); };
}
Addition WithSrcAddr(Address addr) {
  return [addr = std::move(addr)](Metadata& m) {
    Addr ip;
    uint16_t port = 0;
    // Reading into locals first means an unreadable address changes neither field.
    if (!ReadAddr(addr, &ip, &port)) return;
    m.SrcIP = ip;
    m.SrcPort = port;
  };
}
Addition WithInAddr(Address addr) {
  return [addr = std::move(addr)](Metadata& m) {
    Addr ip;
    uint16_t port = 0;
    if (!ReadAddr(addr, &ip, &port)) return;
    m.InIP = ip;
    m.InPort = port;
  };
}
Addition Placeholder() {
  return [](Metadata&) {};
}

std::pair<std::shared_ptr<common::net::Conn>, std::shared_ptr<Metadata>> NewSocket(
    std::span<const uint8_t> target, std::shared_ptr<common::net::Conn> conn, constant::Type type,
    const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = constant::NetWork::kTCP;
  m->Type = type;
  // The addresses are taken before conn is moved into the result.
  auto local = conn->LocalAddr();
  ApplyPeerAddrs(*m, conn->RemoteAddr(), &local);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<std::shared_ptr<constant::UDPPacket>, std::shared_ptr<Metadata>> NewPacket(
    std::span<const uint8_t> target, std::shared_ptr<constant::UDPPacket> packet,
    constant::Type type, const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = constant::NetWork::kUDP;
  m->Type = type;
  m->RawSrcAddr = packet->LocalAddr();
  // Taken from the record itself, so the target has to be decoded first.
  m->RawDstAddr = m->UDPAddr();
  // The inbound address is an optional ability of a packet; without it the In fields keep their
  // defaults.
  if (auto* in = dynamic_cast<constant::UDPPacketInAddr*>(packet.get())) {
    auto in_addr = in->InAddr();
    ApplyPeerAddrs(*m, packet->LocalAddr(), &in_addr);
  } else {
    ApplyPeerAddrs(*m, packet->LocalAddr(), nullptr);
  }
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

std::pair<std::shared_ptr<common::net::Conn>, std::shared_ptr<Metadata>> NewHTTP(
    std::span<const uint8_t> target, const common::net::Conn& source,
    std::shared_ptr<common::net::Conn> conn, const Additions& additions) {
  auto m = parseSocksAddr(target);
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kHTTP;
  // The source fields describe the client on source, while the inbound IP and port below come from
  // conn, the upstream connection.
  m->RawSrcAddr = source.RemoteAddr();
  m->RawDstAddr = source.LocalAddr();
  auto local = conn->LocalAddr();
  ApplyPeerAddrs(*m, source.RemoteAddr(), &local);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<std::shared_ptr<common::net::Conn>, std::shared_ptr<Metadata>> NewHTTPS(
    std::string_view authority, std::shared_ptr<common::net::Conn> conn,
    const Additions& additions) {
  auto m = std::make_shared<Metadata>();
  std::string host, port;
  // Without a port part the whole text is the host and the port is 80. The brackets of "[::1]"
  // come off here because JoinHostPort puts them back.
  if (!SplitHostPort(authority, &host, &port)) {
    host = std::string(authority);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    port = "80";
  }
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (!m->SetRemoteAddress(JoinHostPort(host, port))) {
    // An unparsable port leaves the destination without a port.
    (void)m->SetRemoteAddress(JoinHostPort(host, "0"));
  }
  m->NetWork = constant::NetWork::kTCP;
  m->Type = constant::Type::kHTTPS;
  m->RawSrcAddr = conn->RemoteAddr();
  m->RawDstAddr = conn->LocalAddr();
  auto local = conn->LocalAddr();
  ApplyPeerAddrs(*m, conn->RemoteAddr(), &local);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

bool IsRemoteAddrDisAllowed(const Address& addr) {
  Metadata scratch;
  if (!addr.Valid() || !scratch.SetRemoteAddr(addr)) return false;
  if (!scratch.DstIP.IsValid()) return false;
  auto ip = scratch.DstIP.Unmap();
  auto& g = Global();
  if (!prefixesContains(*g.allowed.load(), ip)) return false;
  return !prefixesContains(*g.disallowed.load(), ip);
}

bool SkipAuthRemoteAddr(const Address& addr) {
  Metadata scratch;
  if (!addr.Valid() || !scratch.SetRemoteAddr(addr)) return false;
  // A host name leaves DstIP invalid, which matches no prefix, so authentication stays required.
  return prefixesContains(*Global().skip_auth.load(), scratch.DstIP);
}

void SetSkipAuthPrefixes(std::vector<Prefix> prefixes) {
  Global().skip_auth.store(std::make_shared<const PrefixList>(std::move(prefixes)));
}
void SetAllowedIPs(std::vector<Prefix> prefixes) {
  Global().allowed.store(std::make_shared<const PrefixList>(std::move(prefixes)));
}
void SetDisAllowedIPs(std::vector<Prefix> prefixes) {
  Global().disallowed.store(std::make_shared<const PrefixList>(std::move(prefixes)));
}
// The getters return copies, which later setters do not change.
std::vector<Prefix> SkipAuthPrefixes() { return *Global().skip_auth.load(); }
std::vector<Prefix> AllowedIPs() { return *Global().allowed.load(); }
std::vector<Prefix> DisAllowedIPs() { return *Global().disallowed.load(); }

}  // namespace tarvok::adapter::inbound
