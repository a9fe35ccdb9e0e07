/*
 * Pins the observable behaviour of Metadata and Chain: the exact JSON bytes, the parsing of
 * destinations, the text forms, the address helpers and the copies handed to outbounds. Inputs are
 * mostly tables or a single record that grows step by step, so within such a test later
 * expectations depend on the fields set earlier. The JSON tests check MarshalJSON against a
 * literal first and then hold AppendJSON to the same bytes, which keeps the two writers from
 * drifting apart.
 */
#include "constant/metadata.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

namespace tarvok::constant {
namespace {

using lib::netip::MustParseAddr;
using net = common::net::Address;

// Fixes the member order and the form of each unset field. Ports are quoted ("0") while uid and
// dscp are bare numbers, and unfilled geo-IP lists are null rather than [].
TEST(Metadata, JSONOfZeroRecord) {
  Metadata m;
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"",)"
            R"("sourceGeoIP":null,"destinationGeoIP":null,"sourceIPASN":"",)"
            R"("destinationIPASN":"","sourcePort":"0","destinationPort":"0",)"
            R"("inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"",)"
            R"("specialProxy":"","specialRules":"","remoteDestination":"","dscp":0,)"
            R"("sniffHost":""})");
  std::string direct;
  m.AppendJSON(direct);
  EXPECT_EQ(direct, m.MarshalJSON());
}

TEST(Metadata, JSONOfFilledRecord) {
  Metadata m;
  m.NetWork = NetWork::kUDP;
  m.Type = Type::kTUN;
  m.SrcIP = MustParseAddr("fe80::1%eth0");
  m.DstIP = MustParseAddr("::ffff:1.2.3.4");  // kept in its mapped form
  // An engaged but empty list must come out as [], distinct from the null of a list nobody filled.
  m.SrcGeoIP = std::vector<std::string>{};
  m.DstGeoIP = std::vector<std::string>{"us", "lan"};
  m.SrcIPASN = "AS1 \"x\"";
  m.DstIPASN = "AS13335";
  m.SrcPort = 51000;
  m.DstPort = 443;
  m.InIP = MustParseAddr("127.0.0.1");
  m.InPort = 7890;
  m.InName = "tun-in";
  m.InUser = "u\n1";
  m.Host = "example.com";
  m.DNSMode = DNSMode::kDNSFakeIP;
  m.Uid = 501;
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/A & B\xff";  // an invalid byte becomes U+FFFD
  m.SpecialProxy = "p";
  m.SpecialRules = "r";
  m.RemoteDst = "1.2.3.4:443";
  m.DSCP = 46;
  m.RawSrcAddr = net::IP("udp", "1.1.1.1", 1);  // never written
  m.SniffHost = "sni.example";
  // The literal is cut in two around the replacement character because raw strings process no
  // escapes: \" and \n inside them are the two-character JSON escapes, while \xef\xbf\xbd has to
  // be real bytes.
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"udp","type":"Tun","sourceIP":"fe80::1%eth0",)"
            R"("destinationIP":"::ffff:1.2.3.4","sourceGeoIP":[],"destinationGeoIP":["us","lan"],)"
            R"("sourceIPASN":"AS1 \"x\"","destinationIPASN":"AS13335","sourcePort":"51000",)"
            R"("destinationPort":"443","inboundIP":"127.0.0.1","inboundPort":"7890",)"
            R"("inboundName":"tun-in","inboundUser":"u\n1","host":"example.com",)"
            R"("dnsMode":"fake-ip","uid":501,"process":"curl","processPath":"/usr/bin/A & B)"
            "\xef\xbf\xbd"
            R"(","specialProxy":"p","specialRules":"r","remoteDestination":"1.2.3.4:443",)"
            R"("dscp":46,"sniffHost":"sni.example"})");
  // Guards the member count on its own: RawSrcAddr was set above and must not add a member.
  EXPECT_EQ(m.ToJSON().size(), 24u);
  // The object-free writer gives the same bytes, invalid UTF-8 in a list too.
  std::string direct;
  m.AppendJSON(direct);
  EXPECT_EQ(direct, m.MarshalJSON());
  // \xc3 opens a two-byte UTF-8 sequence that never continues, and \x01 is a control character
  // that JSON requires to be escaped; both writers must treat them alike.
  m.DstGeoIP = std::vector<std::string>{"\xc3", "ok\x01"};
  // AppendJSON adds to what the string holds, so without the clear the result would be two objects
  // in a row.
  direct.clear();
  m.AppendJSON(direct);
  EXPECT_EQ(direct, m.MarshalJSON());
  // Numbers outside the enums must give a fallback text instead of failing. The words differ:
  // "invalid" for the network, "Unknown" for the type, "unknown" for the DNS mode.
  m.NetWork = static_cast<NetWork>(9);
  m.Type = static_cast<Type>(99);
  m.DNSMode = static_cast<DNSMode>(9);
  auto o = m.ToJSON();
  EXPECT_EQ(o.at("network"), "invalid");
  EXPECT_EQ(o.at("type"), "Unknown");
  EXPECT_EQ(o.at("dnsMode"), "unknown");
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    std::string text;
    std::string host, ip;  // expected Host and DstIP text ("" for none)
    uint16_t port;
  };
  // Brackets are stripped whether they hold an address or a name, a zone survives, and a mapped
  // address is stored as plain IPv4. An empty host before a valid port is accepted and leaves
  // neither Host nor DstIP.
  const std::vector<Case> good = {
      {"example.com:443", "example.com", "", 443},
      {"[::ffff:1.2.3.4]:53", "", "1.2.3.4", 53},
      {"1.2.3.4:0", "", "1.2.3.4", 0},
      {"[fe80::1%eth0]:8080", "", "fe80::1%eth0", 8080},
      {"[2001:db8::1]:65535", "", "2001:db8::1", 65535},
      {":80", "", "", 80},
      {"[example.com]:80", "example.com", "", 80},
  };
  for (const auto& c : good) {
    Metadata m;
    m.Host = "old";
    m.DstIP = MustParseAddr("9.9.9.9");
    ASSERT_TRUE(m.SetRemoteAddress(c.text)) << c.text;
    EXPECT_EQ(m.Host, c.host) << c.text;
    // A missing address is mapped to the table's "" here, so the check doesn't depend on the text
    // an invalid Addr prints.
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip) << c.text;
    EXPECT_EQ(m.DstPort, c.port) << c.text;
  }

  // Each message quotes the whole input, which is why "host:" yields a double colon. An IPv6
  // address without brackets, as in "::1:53", is refused because the port can't be told from the
  // last group.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1:53", "address [::1:53: missing ']' in address"},
      {"[::1]x:53", "address [::1]x:53: missing port in address"},
      {"a[b:53", "address a[b:53: unexpected '[' in address"},
      {"a]b:53", "address a]b:53: unexpected ']' in address"},
      // Ports that are not 0-65535 are refused, never taken as port 0.
      {"1.2.3.4:99999", "address 1.2.3.4:99999: invalid port"},
      {"host:", "address host:: invalid port"},
      {"host:-1", "address host:-1: invalid port"},
      {"host:http", "address host:http: invalid port"},
      {"host:+80", "address host:+80: invalid port"},
  };
  for (const auto& [text, message] : bad) {
    Metadata m;
    m.Host = "keep.example";
    m.DstPort = 7;
    auto st = m.SetRemoteAddress(text);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Message(), message);
    EXPECT_EQ(m.Host, "keep.example") << "unchanged on error: " << text;
    EXPECT_EQ(m.DstPort, 7) << text;
    EXPECT_FALSE(m.DstIP.IsValid()) << text;
  }
}

// Unlike SetRemoteAddress, an address object with a usable IP or domain sets just its own field
// and keeps the other, so a host name learnt earlier survives a later IP. When the text form is
// used instead, the rules of SetRemoteAddress apply.
TEST(Metadata, SetRemoteAddr) {
  {
    Metadata m;
    m.Host = "keep";
    ASSERT_TRUE(m.SetRemoteAddr(net()));
    EXPECT_EQ(m.Host, "keep") << "no address changes nothing";
  }
  {
    // An IP address sets DstIP and port and leaves Host alone.
    Metadata m;
    m.Host = "sniffed.example";
    ASSERT_TRUE(m.SetRemoteAddr(net::IP("tcp", "::ffff:10.0.0.1", 80)));
    EXPECT_EQ(m.DstIP, MustParseAddr("10.0.0.1"));
    EXPECT_EQ(m.DstPort, 80);
    EXPECT_EQ(m.Host, "sniffed.example");
  }
  {
    // A domain sets Host and port and leaves DstIP alone.
    Metadata m;
    m.DstIP = MustParseAddr("10.0.0.2");
    ASSERT_TRUE(m.SetRemoteAddr(net::Domain("tcp", "example.org", 443)));
    EXPECT_EQ(m.Host, "example.org");
    EXPECT_EQ(m.DstPort, 443);
    EXPECT_EQ(m.DstIP, MustParseAddr("10.0.0.2"));
  }
  {
    // The raw address wins over the wrapper's own text.
    Metadata m;
    // The wrapper's text has no port and would fail to split, so success here can come only from
    // the inner address.
    ASSERT_TRUE(m.SetRemoteAddr(
        net::Custom("pipe", "not-an-address", net::IP("udp", "192.0.2.1", 53))));
    EXPECT_EQ(m.DstIP, MustParseAddr("192.0.2.1"));
    EXPECT_EQ(m.DstPort, 53);
  }
  {
    // Port 0 falls back to the text form, which splits.
    Metadata m;
    ASSERT_TRUE(m.SetRemoteAddr(net::Domain("tcp", "zero.example", 0)));
    EXPECT_EQ(m.Host, "zero.example");
    EXPECT_EQ(m.DstPort, 0);
  }
  {
    // A text form that is no host:port is an error and changes nothing.
    Metadata m;
    auto st = m.SetRemoteAddr(net::Custom("pipe", "pipe"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "address pipe: missing port in address");
    EXPECT_FALSE(m.Valid());
    // "host" splits off fine but 70000 exceeds 65535, so neither part may be stored.
    auto bad_port = m.SetRemoteAddr(net::Custom("x", "host:70000"));
    ASSERT_FALSE(bad_port);
    EXPECT_EQ(m.DstPort, 0);
    EXPECT_EQ(m.Host, "");
  }
}

// The steps build on one record, and DstIP is tested before Host is set because a host name hides
// the address in these forms.
TEST(Metadata, TextForms) {
  Metadata m;
  EXPECT_EQ(m.String(), "<nil>");
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  m.DstIP = MustParseAddr("::1");
  m.DstPort = 53;
  EXPECT_EQ(m.RemoteAddress(), "[::1]:53");
  m.DstIP = MustParseAddr("fe80::1%eth0");
  EXPECT_EQ(m.RemoteAddress(), "[fe80::1%eth0]:53");
  // DstIP still holds the fe80 address, so the next checks show that Host takes precedence.
  m.Host = "example.com";
  m.DstPort = 80;
  EXPECT_EQ(m.String(), "example.com");
  EXPECT_EQ(m.RemoteAddress(), "example.com:80");
  m.SrcIP = MustParseAddr("2001:db8::2");
  m.SrcPort = 5000;
  EXPECT_EQ(m.SourceAddress(), "[2001:db8::2]:5000");
}

TEST(Metadata, SourceDetail) {
  struct Case {
    Type type;
    std::string process;
    uint32_t uid;
    std::string want;
  };
  // An inner connection shows the engine name whatever else is known. Otherwise process and uid
  // appear independently, and uid 0 counts as unknown, so the parentheses vanish when both are
  // missing.
  const std::vector<Case> cases = {
      {Type::kINNER, "curl", 501, "tarvok"},
      {Type::kHTTP, "curl", 501, "10.0.0.1:3000(curl, uid=501)"},
      {Type::kHTTP, "", 501, "10.0.0.1:3000(uid=501)"},
      {Type::kSOCKS5, "curl", 0, "10.0.0.1:3000(curl)"},
      {Type::kTUN, "", 0, "10.0.0.1:3000"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Type = c.type;
    m.SrcIP = MustParseAddr("10.0.0.1");
    m.SrcPort = 3000;
    m.Process = c.process;
    m.Uid = c.uid;
    EXPECT_EQ(m.SourceDetail(), c.want);
  }
}

TEST(Metadata, AddressesAndFlags) {
  Metadata m;
  EXPECT_FALSE(m.Valid());
  EXPECT_FALSE(m.Resolved());
  EXPECT_EQ(m.AddrType(), 3);
  EXPECT_FALSE(m.AddrPort().IsValid()) << "a missing IP stays missing";
  m.DstIP = MustParseAddr("::ffff:1.2.3.4");
  m.DstPort = 53;
  EXPECT_EQ(m.AddrType(), 4) << "a stored mapped address counts as 16 bytes";
  // AddrPort converts the mapped address on the way out; the stored DstIP keeps its 16-byte form,
  // which is why AddrType above still says 4.
  EXPECT_EQ(m.AddrPort(), lib::netip::MustParseAddrPort("1.2.3.4:53"));
  // The record still has the default network, TCP.
  EXPECT_FALSE(m.UDPAddr().Valid()) << "only for UDP records";
  m.NetWork = NetWork::kUDP;
  EXPECT_EQ(m.UDPAddr(), net::IP("udp", "1.2.3.4", 53));
  m.DstIP = MustParseAddr("1.2.3.4");
  EXPECT_EQ(m.AddrType(), 1);
  m.Host = "example.com";
  EXPECT_EQ(m.AddrType(), 3) << "a host name wins over a known address";
  EXPECT_TRUE(m.Valid());
  EXPECT_TRUE(m.Resolved());

  EXPECT_FALSE(m.SourceValid());
  // Stored in mapped form so that SourceAddrPort below has something to convert to plain IPv4.
  m.SrcIP = MustParseAddr("::ffff:10.1.1.1");
  EXPECT_FALSE(m.SourceValid()) << "port 0";
  m.SrcPort = 1;
  EXPECT_TRUE(m.SourceValid());
  EXPECT_EQ(m.SourceAddrPort(), lib::netip::MustParseAddrPort("10.1.1.1:1"));

  EXPECT_EQ(m.RuleHost(), "example.com");
  m.SniffHost = "sniffed.example";
  EXPECT_EQ(m.RuleHost(), "sniffed.example");
}

TEST(Metadata, PureCloneAndSwap) {
  auto fake = std::make_shared<Metadata>();
  fake->DNSMode = DNSMode::kDNSFakeIP;
  fake->Host = "a.example";
  fake->DstIP = MustParseAddr("198.18.0.1");
  // Comparing shared_ptrs compares identity: Pure must return the same record, not an equal copy.
  EXPECT_EQ(Metadata::Pure(fake), fake) << "fake-ip records are dialled as they are";

  for (auto mode : {DNSMode::kDNSRedirHost, DNSMode::kDNSHosts}) {
    // Each mode works on its own copy, since the loop later clears DstIP and the next round needs
    // it again.
    auto m = std::make_shared<Metadata>(*fake);
    m->DNSMode = mode;
    auto pure = Metadata::Pure(m);
    ASSERT_NE(pure, m);
    EXPECT_EQ(pure->Host, "");
    EXPECT_EQ(pure->DstIP, m->DstIP);
    EXPECT_EQ(m->Host, "a.example") << "the original keeps its host";
    // Clearing Host as well would leave a record with no destination, so Pure must hand back m
    // itself.
    m->DstIP = lib::netip::Addr();
    EXPECT_EQ(Metadata::Pure(m), m) << "nothing to dial without the address";
  }

  Metadata m;
  m.SrcIP = MustParseAddr("10.0.0.1");
  m.DstIP = MustParseAddr("10.0.0.2");
  m.SrcPort = 1;
  m.DstPort = 2;
  m.SrcIPASN = "AS1";
  m.DstIPASN = "AS2";
  // Only the destination list is filled, so the swap must also carry the unfilled state across:
  // the source gets {"cn"} and the destination becomes nullopt.
  m.DstGeoIP = std::vector<std::string>{"cn"};
  m.Host = "h";
  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP, MustParseAddr("10.0.0.2"));
  EXPECT_EQ(m.DstIP, MustParseAddr("10.0.0.1"));
  EXPECT_EQ(m.SrcPort, 2);
  EXPECT_EQ(m.DstPort, 1);
  EXPECT_EQ(m.SrcIPASN, "AS2");
  EXPECT_EQ(m.DstIPASN, "AS1");
  EXPECT_EQ(m.SrcGeoIP, std::vector<std::string>{"cn"});
  EXPECT_FALSE(m.DstGeoIP.has_value());
  // Host belongs to the destination but takes no part in the exchange.
  EXPECT_EQ(m.Host, "h");

  auto clone = m.Clone();
  EXPECT_EQ(clone->MarshalJSON(), m.MarshalJSON());
}

TEST(Chain, TextForms) {
  EXPECT_EQ(Chain().String(), "");
  EXPECT_EQ(Chain().Last(), "");
  EXPECT_EQ(Chain({"a"}).String(), "a");
  // Names run from the final hop outwards, so "a" goes in the brackets, "c" in front, and the
  // middle group is left out.
  EXPECT_EQ(Chain({"a", "b", "c"}).String(), "c[a]");
  Chain c{"node-a"};
  // Groups append themselves from the innermost outwards, so the last one added leads the text
  // while Last stays at the first name.
  c.Append("auto");
  c.Append("Proxy");
  EXPECT_EQ(c.String(), "Proxy[node-a]");
  EXPECT_EQ(c.Last(), "node-a");
}

}  // namespace
}  // namespace tarvok::constant
