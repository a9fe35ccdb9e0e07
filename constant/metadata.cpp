/*
 * Implements a connection's record: how its destination is set from an address or text, how source
 * and destination are shown, and how the record is published as JSON. The setters keep the
 * destination as either a name in Host or an address in DstIP, and String, RemoteAddress and
 * AddrType prefer the name when both are present. JSON is produced in two ways, as a boost object
 * by ToJSON and directly into a string by AppendJSON; both must list the same members in the same
 * order. Text that may hold arbitrary bytes passes through ValidUTF8 first.
 */
#include "constant/metadata.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/net/hostport.h"
#include "common/utils/json_text.h"
#include "constant/version.h"

namespace tarvok::constant {
namespace {

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return common::net::JoinHostPort(host, std::to_string(port));
}

// An unset address is published as an empty string.
std::string AddrText(const lib::netip::Addr& a) { return a.IsValid() ? a.String() : ""; }

Error AddrError(std::string_view addr, std::string_view why) {
  return Error::New(fmt::format("address {}: {}", addr, why));
}

// Texts from the wire (sniffed hosts, process paths) need not be UTF-8; each
// invalid byte becomes U+FFFD so the published JSON stays valid.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 0x6, so two bytes. A
    // stray continuation byte or 0xFF matches no pattern and gives 0, which marks it invalid.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length test comes before the loop so that a sequence cut off at the end of the text is
    // never read past its end.
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    if (ok && n > 1) {
      // The mask keeps the lead byte's payload bits, 0x1f for two bytes. C3 A9 gives 3, then 3 <<
      // 6 | 0x29 = 0xE9. C0 80 gives 0, below the two-byte minimum of 0x80, and is refused.
      uint32_t cp = c & (0x7f >> n);
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[n] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so a valid character right after a broken lead byte is kept. C0
      // 80 becomes two replacement characters.
      ++i;
    }
  }
  return out;
}

boost::json::value Text(std::string_view s) { return boost::json::string(ValidUTF8(s)); }

boost::json::value List(const std::optional<std::vector<std::string>>& list) {
  // An absent list is published as null and an empty one as [], so readers can tell them apart.
  if (!list) return nullptr;
  boost::json::array a;
  a.reserve(list->size());
  for (const auto& s : *list) a.push_back(Text(s));
  return a;
}

}  // namespace

// Shows only the two ends of the chain: names a, b, c in stored order give "c[a]".
std::string Chain::String() const {
  if (names_.empty()) return "";
  if (names_.size() == 1) return names_.front();
  return fmt::format("{}[{}]", names_.back(), names_.front());
}

std::string Chain::Last() const { return names_.empty() ? "" : names_.front(); }

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.String();
  return "<nil>";
}

std::string Metadata::RemoteAddress() const { return JoinHostPort(String(), DstPort); }

std::string Metadata::SourceAddress() const { return JoinHostPort(SrcIP.String(), SrcPort); }

std::string Metadata::SourceDetail() const {
  // The engine's own connections are shown by its name, without an address.
  if (Type == constant::Type::kINNER) return std::string(EngineName);
  if (!Process.empty() && Uid != 0) {
    return fmt::format("{}({}, uid={})", SourceAddress(), Process, Uid);
  }
  if (Uid != 0) return fmt::format("{}(uid={})", SourceAddress(), Uid);
  if (!Process.empty()) return fmt::format("{}({})", SourceAddress(), Process);
  return SourceAddress();
}

lib::netip::AddrPort Metadata::AddrPort() const {
  return lib::netip::AddrPort(DstIP.Unmap(), DstPort);
}

lib::netip::AddrPort Metadata::SourceAddrPort() const {
  return lib::netip::AddrPort(SrcIP.Unmap(), SrcPort);
}

common::net::Address Metadata::UDPAddr() const {
  // Gives an empty Address for other networks and for a destination still known only by name.
  if (NetWork != constant::NetWork::kUDP || !DstIP.IsValid()) return {};
  return common::net::Address::IP("udp", AddrPort());
}

int Metadata::AddrType() const {
  // A name wins over an address, so Host together with a valid DstIP still gives 3; so does a
  // record with neither.
  if (!Host.empty() || !DstIP.IsValid()) return 3;
  return DstIP.Is4() ? 1 : 4;
}

std::shared_ptr<Metadata> Metadata::Pure(const std::shared_ptr<Metadata>& m) {
  // Drops the name only when an address is there to replace it, so String then gives the IP. The
  // change is made on a clone because m is shared; in the other cases the caller gets m itself
  // back.
  if ((m->DNSMode == constant::DNSMode::kDNSRedirHost ||
       m->DNSMode == constant::DNSMode::kDNSHosts) &&
      m->DstIP.IsValid()) {
    auto copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

Status Metadata::SetRemoteAddr(const common::net::Address& addr) {
  if (!addr.Valid()) return {};
  // A wrapped address is tried first, recursively; if that fails, the outer address is used below.
  if (auto raw = addr.RawAddr(); raw.Valid()) {
    if (SetRemoteAddr(raw)) return {};
  }
  // Port 0 skips this block and leaves the decision to the text form. Only the matching field is
  // written here: an IP leaves Host as it was and a name leaves DstIP as it was, whereas
  // SetRemoteAddress resets the other one.
  if ((addr.IsIP() || addr.IsDomain()) && addr.Port() != 0) {
    DstPort = addr.Port();
    const auto& ip = addr.AddrPort().Addr();
    if (ip.IsValid()) {
      DstIP = ip.Unmap();
      return {};
    }
    if (addr.IsDomain()) {
      Host = addr.Host();
      return {};
    }
  }
  return SetRemoteAddress(addr.String());
}

Status Metadata::SetRemoteAddress(std::string_view hostport) {
  auto split = common::net::SplitHostPort(hostport);
  if (!split) return Fail(split.error());
  // A bad port is refused rather than turned into port 0, which would send
  // the connection somewhere the caller never named.
  auto port = common::net::ParsePort(split->port);
  if (!port) return Fail(AddrError(hostport, "invalid port"));
  if (auto ip = lib::netip::ParseAddr(split->host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = std::string(split->host);
    DstIP = lib::netip::Addr();
  }
  DstPort = *port;
  return {};
}

// Address, port, ASN and GeoIP data move together so that they keep describing the same end. Host
// and the inbound fields stay in place.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

boost::json::object Metadata::ToJSON() const {
  boost::json::object o;
  // Matches the 24 members below. Ports are published as strings, uid and dscp as numbers.
  o.reserve(24);
  // Insertion order is the member order of the published form.
  o.emplace("network", constant::String(NetWork));
  o.emplace("type", constant::String(Type));
  o.emplace("sourceIP", AddrText(SrcIP));
  o.emplace("destinationIP", AddrText(DstIP));
  o.emplace("sourceGeoIP", List(SrcGeoIP));
  o.emplace("destinationGeoIP", List(DstGeoIP));
  o.emplace("sourceIPASN", Text(SrcIPASN));
  o.emplace("destinationIPASN", Text(DstIPASN));
  o.emplace("sourcePort", std::to_string(SrcPort));
  o.emplace("destinationPort", std::to_string(DstPort));
  o.emplace("inboundIP", AddrText(InIP));
  o.emplace("inboundPort", std::to_string(InPort));
  o.emplace("inboundName", Text(InName));
  o.emplace("inboundUser", Text(InUser));
  o.emplace("host", Text(Host));
  o.emplace("dnsMode", constant::String(DNSMode));
  o.emplace("uid", Uid);
  o.emplace("process", Text(Process));
  o.emplace("processPath", Text(ProcessPath));
  o.emplace("specialProxy", Text(SpecialProxy));
  o.emplace("specialRules", Text(SpecialRules));
  o.emplace("remoteDestination", Text(RemoteDst));
  o.emplace("dscp", DSCP);
  o.emplace("sniffHost", Text(SniffHost));
  return o;
}

std::string Metadata::MarshalJSON() const { return boost::json::serialize(ToJSON()); }

namespace {

// One member of AppendJSON: the key, then what value writes.
class Members {
 public:
  // The constructor opens the object and the destructor closes it, so the text is complete only
  // once this object is gone.
  explicit Members(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Members() { out_.push_back('}'); }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // Keys are this file's own literals and need no escaping; every proxied
  // connection's event writes two dozen of them.
  std::string& Key(std::string_view key) {
    // The comma goes before every member but the first, so none is left before the closing brace.
    out_.append(first_ ? "\"" : ",\"");
    first_ = false;
    out_.append(key);
    out_.append("\":");
    return out_;
  }
  void Raw(std::string_view key, std::string_view s) { common::utils::AppendJSONString(Key(key), s); }
  // Text() of ToJSON: what is not UTF-8 is replaced first.
  void Checked(std::string_view key, std::string_view s) {
    // Pure ASCII is already valid UTF-8, so the usual case avoids the copy that ValidUTF8 makes.
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      Raw(key, s);
    } else {
      Raw(key, ValidUTF8(s));
    }
  }
  void Number(std::string_view key, uint64_t v) { common::utils::AppendJSONNumber(Key(key), v); }
  void List(std::string_view key, const std::optional<std::vector<std::string>>& list) {
    std::string& out = Key(key);
    if (!list) {
      out.append("null");
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < list->size(); ++i) {
      if (i) out.push_back(',');
      common::utils::AppendJSONString(out, ValidUTF8((*list)[i]));
    }
    out.push_back(']');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void Metadata::AppendJSON(std::string& out) const {
  // Appends to whatever out already holds. A member added, renamed or moved here needs the same
  // change in ToJSON, and a text that can carry outside bytes needs Checked, since Raw does not
  // replace invalid UTF-8.
  Members m(out);
  m.Raw("network", constant::String(NetWork));
  m.Raw("type", constant::String(Type));
  m.Raw("sourceIP", AddrText(SrcIP));
  m.Raw("destinationIP", AddrText(DstIP));
  m.List("sourceGeoIP", SrcGeoIP);
  m.List("destinationGeoIP", DstGeoIP);
  m.Checked("sourceIPASN", SrcIPASN);
  m.Checked("destinationIPASN", DstIPASN);
  m.Raw("sourcePort", std::to_string(SrcPort));
  m.Raw("destinationPort", std::to_string(DstPort));
  m.Raw("inboundIP", AddrText(InIP));
  m.Raw("inboundPort", std::to_string(InPort));
  m.Checked("inboundName", InName);
  m.Checked("inboundUser", InUser);
  m.Checked("host", Host);
  m.Raw("dnsMode", constant::String(DNSMode));
  m.Number("uid", Uid);
  m.Checked("process", Process);
  m.Checked("processPath", ProcessPath);
  m.Checked("specialProxy", SpecialProxy);
  m.Checked("specialRules", SpecialRules);
  m.Checked("remoteDestination", RemoteDst);
  m.Number("dscp", DSCP);
  m.Checked("sniffHost", SniffHost);
}

}  // namespace tarvok::constant
