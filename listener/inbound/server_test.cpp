/*
 * Follows the inbound kinds from a YAML entry to a bound socket. Entries go through ParseListener,
 * and the tests then look at the parse error, at the option record held by the listener's config,
 * at the server record ToServer makes of it, or at the addresses and errors of a listener that is
 * started and closed. The record tests compare against values written by hand and open no socket.
 * The ServerKinds tests bind real loopback ports, so they use port 0 or look for free ports and
 * retry.
 */
#include "listener/inbound/server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/structure/json.h"
#include "common/testutil/peer.h"
#include "component/ca/testing.h"
#include "lib/runtime/test_util.h"
#include "lib/yaml/yaml.h"
#include "listener/inbound/local.h"
#include "listener/inbound/mieru.h"
#include "listener/inbound/option_config.h"
#include "listener/inbound/parser.h"
#include "listener/inbound/tun.h"
#include "listener/listener.h"

namespace tarvok::listener::inbound {
namespace {

namespace json = boost::json;
using common::structure::ToJsonText;

// Gives the entry as a JSON object that a test may still change before parsing, which is how the
// certificates get in. On a parse error the failure is recorded and an empty object returned, so
// the caller carries on.
json::object Entry(std::string_view yaml) {
  auto doc = lib::yaml::Parse(yaml);
  EXPECT_TRUE(doc) << doc.error().Message();
  return doc && doc->is_object() ? doc->as_object() : json::object{};
}

// Returns null after recording the failure instead of ending the test; OptionOf and SameConfig
// check for that before they use the listener.
std::shared_ptr<constant::InboundListener> MustParse(std::string_view yaml) {
  auto l = ParseListener(Entry(yaml));
  EXPECT_TRUE(l) << yaml << ": " << (l ? "" : l.error().Message());
  return l ? *l : nullptr;
}

// The decoded option record of a parsed inbound.
template <typename Option>
Option OptionOf(std::string_view yaml) {
  auto l = MustParse(yaml);
  if (!l) return {};
  // The config is reached through its general interface, so the cast also proves that the entry's
  // type built the expected kind. With the wrong Option it gives null, a failure is recorded and a
  // default record is returned.
  const auto* c = dynamic_cast<const OptionConfig<Option>*>(l->Config().get());
  EXPECT_NE(c, nullptr) << yaml;
  // The record is returned by value because the listener it came from is released when this
  // function ends.
  return c ? c->option() : Option{};
}

TEST(ParseServerKinds, RequiredKeysAndErrors) {
  struct Case {
    const char* yaml;
    std::string error;
  };
  // The texts are compared in full, so they are part of the contract. Three rules are easy to
  // miss: "users: null" counts as missing while "users: []" is accepted, the value of type is
  // matched by exact case ("Trojan" is refused), and listen has to be an IP address, so
  // "localhost" fails while parsing and not at Listen.
  const Case cases[] = {
      {"{type: anytls, private-key: k}", "key 'certificate' missing"},
      {"{type: hysteria2, private-key: k}", "key 'certificate' missing"},
      {"{type: tuic, private-key: k}", "key 'certificate' missing"},
      {"{type: tuic, certificate: c}", "key 'private-key' missing"},
      {"{type: shadowsocks, cipher: aes-128-gcm}", "key 'password' missing"},
      {"{type: shadowsocks, password: p}", "key 'cipher' missing"},
      {"{type: vmess}", "key 'users' missing"},
      {"{type: vless}", "key 'users' missing"},
      {"{type: trojan, users: null}", "key 'users' missing"},
      {"{type: mieru, users: {a: b}, port: 1}", "key 'transport' missing"},
      {"{type: mieru, transport: TCP, port: 1}", "key 'users' missing"},
      {"{type: Trojan, users: []}", "unsupport proxy type: Trojan"},
      {"{type: trojan, users: [], listen: localhost}",
       "ParseAddr(\"localhost\"): unable to parse IP"},
      {"{type: tun, listen: localhost}", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"{type: tun, port: '1-'}", "intRanges error"},
      {"{type: tun, stack: nope}", "cannot parse 'stack' as TUNStack: invalid tun stack"},
  };
  for (const auto& c : cases) {
    auto l = ParseListener(Entry(c.yaml));
    // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
    // parsing failed.
    ASSERT_FALSE(l) << c.yaml;
    EXPECT_EQ(l.error().Message(), c.error) << c.yaml;
  }
  // The minimal entries build.
  for (const char* yaml : {"{type: anytls, certificate: c, private-key: k}",
                           "{type: hysteria2, certificate: c, private-key: k}",
                           "{type: shadowsocks, password: p, cipher: aes-128-gcm}",
                           "{type: vmess, users: []}", "{type: tun}",
                           "{type: mieru, transport: UDP, users: {a: b}, port: 1}"}) {
    // An empty user list is enough for vmess, and the words given as certificate and key are not
    // rejected here: such values are first put to use when the listener starts.
    EXPECT_NE(MustParse(yaml), nullptr) << yaml;
  }
}

TEST(ParseServerKinds, PresetsAndKeySpellings) {
  // The entry writes private_key with an underscore and the value still arrives in PrivateKey. The
  // checks that follow are on keys the entry leaves out, so they pin the presets.
  auto tuic = OptionOf<TuicOption>("{type: tuic, certificate: c, private_key: k}");
  EXPECT_EQ(tuic.PrivateKey, "k");
  EXPECT_EQ(tuic.MaxIdleTime, 15000);
  EXPECT_EQ(tuic.AuthenticationTimeout, 1000);
  EXPECT_EQ(tuic.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(tuic.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(tuic.CongestionController, "bbr");
  // The preset is one element, "h3". A decoder that appended to it would give h3, a, b here.
  auto alpn = OptionOf<TuicOption>("{type: tuic, certificate: c, private-key: k, alpn: [a, b]}");
  EXPECT_EQ(alpn.ALPN, (std::vector<std::string>{"a", "b"})) << "replaces, not extends";

  EXPECT_EQ(OptionOf<TunOption>("{type: tun}").DNSHijack,
            std::vector<std::string>{"0.0.0.0:53"});
  // An empty list that is written out clears the preset, which is different from leaving the key
  // out as in the check above.
  EXPECT_TRUE(OptionOf<TunOption>("{type: tun, dns-hijack: []}").DNSHijack.empty());

  // Keys are matched without regard to case: Cipher and PASSWORD fill the same fields as cipher
  // and password.
  auto ss = OptionOf<ShadowSocksOption>("{type: shadowsocks, Cipher: chacha20-ietf-poly1305,"
                                        " PASSWORD: pw}");
  EXPECT_EQ(ss.Cipher, "chacha20-ietf-poly1305");
  EXPECT_EQ(ss.Password, "pw");
  EXPECT_TRUE(ss.UDP) << "udp is on unless turned off";
  // UDP starts out true, so a false written in the entry must be told apart from an absent key.
  EXPECT_FALSE(
      OptionOf<ShadowSocksOption>("{type: shadowsocks, cipher: c, password: p, udp: false}").UDP);
}

// One full entry per kind against the server record written out by hand.
TEST(ServerRecords, EveryKeyReachesTheServer) {
  const std::string reality_yaml =
      "reality-config: {dest: 'a.test:443', private-key: rk, short-id: [s1], server-names: [a.test],"
      " max-time-difference: 9, proxy: px, limit-fallback-upload: {after-bytes: 1, bytes-per-sec: 2,"
      " burst-bytes-per-sec: 3}},";
  // The expected value uses the types of listener/config, not those of the option records, so the
  // conversion inside ToServer is tested together with the decoding.
  config::RealityConfig reality;
  reality.Dest = "a.test:443";
  reality.PrivateKey = "rk";
  reality.ShortID = std::vector<std::string>{"s1"};
  reality.ServerNames = std::vector<std::string>{"a.test"};
  reality.MaxTimeDifference = 9;
  reality.Proxy = "px";
  // The members are in the order after-bytes, bytes-per-sec, burst-bytes-per-sec. The three values
  // differ, so two swapped fields would show.
  reality.LimitFallbackUpload = {1, 2, 3};
  const std::string tls_yaml =
      "certificate: c, private-key: k, client-auth-type: request, client-auth-cert: cc,"
      " ech-key: e,";
  const std::string mux_yaml = "mux-option: {padding: true, brutal: {enabled: true, up: 10, down: 20}},";
  config::MuxOption mux;
  mux.Padding = true;
  // The entry writes up and down as the bare numbers 10 and 20, while the record holds them as
  // text, so the decoder has to turn a number into a string.
  mux.Brutal = {true, "10", "20"};
  // Takes the base that the trojan, vmess and vless server records share, so one function fills
  // all three. The mux option is not part of it, and each block sets that separately.
  auto set_stream = [&](config::StreamServerTLS& s) {
    s.WsPath = "/ws";
    s.GrpcServiceName = "g";
    s.Certificate = "c";
    s.PrivateKey = "k";
    s.ClientAuthType = "request";
    s.ClientAuthCert = "cc";
    s.EchKey = "e";
    s.RealityConfig = reality;
  };
  const std::string stream_yaml = "ws-path: /ws, grpc-service-name: g," + tls_yaml + reality_yaml;

  {
    auto option = OptionOf<TrojanOption>(
        "{type: trojan, port: 443-444, users: [{username: a, password: '1'}, {username: b,"
        " password: '2'}]," + stream_yaml + mux_yaml +
        " ss-option: {enabled: true, method: aes-128-gcm, password: sp}}");
    config::TrojanServer want;
    want.Enable = true;
    // One address for each port of the range 443-444, joined with a comma. The same text is passed
    // to ToServer below, which has to carry it over unchanged.
    want.Listen = "0.0.0.0:443,0.0.0.0:444";
    want.Users = std::vector<config::TrojanUser>{{"a", "1"}, {"b", "2"}};
    set_stream(want);
    want.MuxOption = mux;
    want.TrojanSSOption = {true, "aes-128-gcm", "sp"};
    auto got = ToServer(option, "0.0.0.0:443,0.0.0.0:444");
    EXPECT_EQ(got, want) << got.String() << "\n" << want.String();
    EXPECT_EQ(MustParse("{type: trojan, port: 443-444, users: []}")->RawAddress(), want.Listen);
  }
  {
    auto option = OptionOf<VmessOption>(
        "{type: vmess, users: [{username: a, uuid: u1, alterId: 2}, {uuid: u2}]," + stream_yaml +
        mux_yaml + "}");
    config::VmessServer want;
    want.Enable = true;
    // Not an address on purpose of the check: ToServer treats the listen text as opaque and must
    // return it in Listen as given.
    want.Listen = "L";
    // The second user gives only a uuid, so its name has to come out empty and its alterId as 0.
    // The order of the list is kept.
    want.Users = std::vector<config::VmessUser>{{"a", "u1", 2}, {"", "u2", 0}};
    set_stream(want);
    want.MuxOption = mux;
    auto got = ToServer(option, "L");
    EXPECT_EQ(got, want) << got.String() << "\n" << want.String();
  }
  {
    auto option = OptionOf<VlessOption>(
        "{type: vless, users: [{username: a, uuid: u1, flow: xtls-rprx-vision}], decryption: d," +
        stream_yaml + mux_yaml + "}");
    config::VlessServer want;
    want.Enable = true;
    want.Listen = "L";
    want.Users = std::vector<config::VlessUser>{{"a", "u1", "xtls-rprx-vision"}};
    want.Decryption = "d";
    set_stream(want);
    want.MuxOption = mux;
    auto got = ToServer(option, "L");
    EXPECT_EQ(got, want) << got.String() << "\n" << want.String();
  }
  {
    auto option = OptionOf<TuicOption>(
        "{type: tuic, token: [t1, t2], users: {u1: p1}," + tls_yaml +
        " congestion-controller: cubic, max-idle-time: 1, authentication-timeout: 2, alpn: [x],"
        " max-udp-relay-packet-size: 3, cwnd: 4," + mux_yaml + "}");
    config::TuicServer want;
    want.Enable = true;
    want.Listen = "L";
    want.Token = {"t1", "t2"};
    want.Users = {{"u1", "p1"}};
    want.Certificate = "c";
    want.PrivateKey = "k";
    want.ClientAuthType = "request";
    want.ClientAuthCert = "cc";
    want.EchKey = "e";
    want.CongestionController = "cubic";
    want.MaxIdleTime = 1;
    want.AuthenticationTimeout = 2;
    want.ALPN = {"x"};
    want.MaxUdpRelayPacketSize = 3;
    // The option record has no key for this field, so ToServer has to leave it at zero.
    want.MaxDatagramFrameSize = 0;
    want.CWND = 4;
    want.MuxOption = mux;
    auto got = ToServer(option, "L");
    EXPECT_EQ(got, want) << got.String() << "\n" << want.String();
  }
  {
    auto option = OptionOf<Hysteria2Option>(
        "{type: hysteria2, users: {a: p}, obfs: salamander, obfs-password: op," + tls_yaml +
        " max-idle-time: 1, alpn: [h3], up: 10 Mbps, down: 20 Mbps, ignore-client-bandwidth: true,"
        " masquerade: 'http://a.test', cwnd: 5, udp-mtu: 1400," + mux_yaml +
        " initial-stream-receive-window: 6, max-stream-receive-window: 7,"
        " initial-connection-receive-window: 8, max-connection-receive-window: 9}");
    config::Hysteria2Server want;
    want.Enable = true;
    want.Listen = "L";
    want.Users = {{"a", "p"}};
    want.Obfs = "salamander";
    want.ObfsPassword = "op";
    want.Certificate = "c";
    want.PrivateKey = "k";
    want.ClientAuthType = "request";
    want.ClientAuthCert = "cc";
    want.EchKey = "e";
    want.MaxIdleTime = 1;
    want.ALPN = {"h3"};
    // The rates stay as written, unit included; no number is worked out at this stage.
    want.Up = "10 Mbps";
    want.Down = "20 Mbps";
    want.IgnoreClientBandwidth = true;
    want.Masquerade = "http://a.test";
    want.CWND = 5;
    want.UdpMTU = 1400;
    want.MuxOption = mux;
    // The four windows get the different values 6 to 9, so a stream window mixed up with a
    // connection window, or an initial one with a maximum, fails the comparison.
    want.InitialStreamReceiveWindow = 6;
    want.MaxStreamReceiveWindow = 7;
    want.InitialConnectionReceiveWindow = 8;
    want.MaxConnectionReceiveWindow = 9;
    auto got = ToServer(option, "L");
    EXPECT_EQ(got, want) << got.String() << "\n" << want.String();
  }
  {
    auto option = OptionOf<AnyTLSOption>("{type: anytls, users: {a: p, b: q}," + tls_yaml +
                                         " padding-scheme: 'stop=1'}");
    config::AnyTLSServer want;
    want.Enable = true;
    want.Listen = "L";
    // The users of this kind are a map from name to password, not a list of records as with
    // trojan.
    want.Users = {{"a", "p"}, {"b", "q"}};
    want.Certificate = "c";
    want.PrivateKey = "k";
    want.ClientAuthType = "request";
    want.ClientAuthCert = "cc";
    want.EchKey = "e";
    want.PaddingScheme = "stop=1";
    auto got = ToServer(option, "L");
    EXPECT_EQ(got, want) << got.String() << "\n" << want.String();
  }
  {
    auto option = OptionOf<ShadowSocksOption>(
        "{type: shadowsocks, password: p, cipher: aes-128-gcm, udp: false," + mux_yaml +
        " shadow-tls: {enable: true, version: 3, password: sp, users: [{name: a, password: '1'},"
        " {name: b, password: '2'}], handshake: {dest: 'h.test:443', proxy: hp},"
        " handshake-for-server-name: {x.test: {dest: 'x.test:443'}, y.test: {proxy: yp}},"
        " strict-mode: true, wildcard-sni: all},"
        " kcp-tun: {enable: true, key: kk, crypt: aes, mode: fast, conn: 1, autoexpire: 2,"
        " scavengettl: 3, mtu: 4, sndwnd: 5, rcvwnd: 6, datashard: 7, parityshard: 8, dscp: 9,"
        " nocomp: true, acknodelay: true, nodelay: 10, interval: 11, resend: 12, nc: 13,"
        " sockbuf: 14, smuxver: 15, smuxbuf: 16, streambuf: 17, keepalive: 18}}");
    config::ShadowsocksServer want;
    want.Enable = true;
    want.Listen = "L";
    want.Password = "p";
    want.Cipher = "aes-128-gcm";
    // The preset is true, so only a false can prove that the key is carried into the server
    // record.
    want.Udp = false;
    want.MuxOption = mux;
    want.ShadowTLS.Enable = true;
    want.ShadowTLS.Version = 3;
    want.ShadowTLS.Password = "sp";
    want.ShadowTLS.Users = std::vector<config::ShadowTLSUser>{{"a", "1"}, {"b", "2"}};
    want.ShadowTLS.Handshake = {"h.test:443", "hp"};
    // Each name may give just part of the handshake settings: x.test has no proxy and y.test no
    // dest, and the part left out has to arrive empty and not be filled from the general handshake
    // above.
    want.ShadowTLS.HandshakeForServerName =
        std::map<std::string, config::ShadowTLSHandshakeOptions>{{"x.test", {"x.test:443", ""}},
                                                                 {"y.test", {"", "yp"}}};
    want.ShadowTLS.StrictMode = true;
    want.ShadowTLS.WildcardSNI = "all";
    // A reference into want, so the lines below fill the expected record itself. The numeric
    // fields get the values 1 to 18 without a repeat, which makes any two crossed fields visible.
    config::KcpTun& k = want.KcpTun;
    k.Enable = true;
    k.Key = "kk";
    k.Crypt = "aes";
    k.Mode = "fast";
    k.Conn = 1;
    k.AutoExpire = 2;
    k.ScavengeTTL = 3;
    k.MTU = 4;
    k.SndWnd = 5;
    k.RcvWnd = 6;
    k.DataShard = 7;
    k.ParityShard = 8;
    k.DSCP = 9;
    k.NoComp = true;
    k.AckNodelay = true;
    k.NoDelay = 10;
    k.Interval = 11;
    k.Resend = 12;
    // The option key for this field is nc, which has little in common with the field's name.
    k.NoCongestion = 13;
    k.SockBuf = 14;
    k.SmuxVer = 15;
    k.SmuxBuf = 16;
    k.StreamBuf = 17;
    k.KeepAlive = 18;
    auto got = ToServer(option, "L");
    EXPECT_EQ(got, want) << got.String() << "\n" << want.String();
    // Without shadow-tls the server still gets an empty per-name map.
    auto bare = ToServer(OptionOf<ShadowSocksOption>("{type: shadowsocks, password: p, cipher: c}"),
                         "L");
    // The optional has to be set even though the map in it is empty. The ASSERT comes first
    // because the next line dereferences it.
    ASSERT_TRUE(bare.ShadowTLS.HandshakeForServerName.has_value());
    EXPECT_TRUE(bare.ShadowTLS.HandshakeForServerName->empty());
  }
}

TEST(ServerRecords, TunCarriesEveryKey) {
  // The entry also gives listen and port, which belong to the base: nothing in the expected record
  // below is set from them, and ToServer takes no listen text for this kind.
  auto option = OptionOf<TunOption>(
      "{type: tun, listen: 127.0.0.1, port: 1, device: utun9, stack: system, dns-hijack: ['any:53'],"
      " auto-route: true, auto-detect-interface: true, mtu: 1500, gso: true, gso-max-size: 65536,"
      " inet4-address: [198.18.0.1/30], inet6-address: ['fdfe::1/126'],"
      " iproute2-table-index: 2022, iproute2-rule-index: 9000, auto-redirect: true,"
      " auto-redirect-input-mark: 1, auto-redirect-output-mark: 2, loopback-address: [10.7.0.1],"
      " strict-route: true, route-address: [0.0.0.0/1], route-address-set: [rs],"
      " route-exclude-address: [192.168.0.0/16], route-exclude-address-set: [rx],"
      " include-interface: [eth0], exclude-interface: [eth1], include-uid: [0],"
      " include-uid-range: ['1:2'], exclude-uid: [3], exclude-uid-range: ['4:5'],"
      " exclude-src-port: [6], exclude-src-port-range: ['7:8'], exclude-dst-port: [9],"
      " exclude-dst-port-range: ['10:11'], include-android-user: [12], include-package: [p1],"
      " exclude-package: [p2], endpoint-independent-nat: true, udp-timeout: 13,"
      " disable-icmp-forwarding: true, file-descriptor: 14, inet4-route-address: [1.0.0.0/8],"
      " inet6-route-address: ['::/1'], inet4-route-exclude-address: [2.0.0.0/8],"
      " inet6-route-exclude-address: ['8000::/1'], recvmsgx: true, sendmsgx: true}");
  namespace netip = lib::netip;
  config::Tun want;
  want.Enable = true;
  want.Device = "utun9";
  // The stack is written as a word and held as an enum value; a word it does not know is already
  // refused while parsing.
  want.Stack = constant::TUNStack::kTunSystem;
  want.DNSHijack = {"any:53"};
  want.AutoRoute = true;
  want.AutoDetectInterface = true;
  want.MTU = 1500;
  want.GSO = true;
  want.GSOMaxSize = 65536;
  // Addresses and prefixes are decoded into netip values, so they are compared as addresses and
  // not as text.
  want.Inet4Address = {netip::MustParsePrefix("198.18.0.1/30")};
  want.Inet6Address = {netip::MustParsePrefix("fdfe::1/126")};
  want.IPRoute2TableIndex = 2022;
  want.IPRoute2RuleIndex = 9000;
  want.AutoRedirect = true;
  want.AutoRedirectInputMark = 1;
  want.AutoRedirectOutputMark = 2;
  want.LoopbackAddress = {netip::MustParseAddr("10.7.0.1")};
  want.StrictRoute = true;
  want.RouteAddress = {netip::MustParsePrefix("0.0.0.0/1")};
  want.RouteAddressSet = {"rs"};
  want.RouteExcludeAddress = {netip::MustParsePrefix("192.168.0.0/16")};
  want.RouteExcludeAddressSet = {"rx"};
  want.IncludeInterface = {"eth0"};
  want.ExcludeInterface = {"eth1"};
  // UID 0 is a real entry of the list and must not be dropped as if it were an unset value.
  want.IncludeUID = {0};
  // Ranges remain text such as "1:2" in the record, while the single ids beside them are numbers.
  want.IncludeUIDRange = {"1:2"};
  want.ExcludeUID = {3};
  want.ExcludeUIDRange = {"4:5"};
  want.ExcludeSrcPort = {6};
  want.ExcludeSrcPortRange = {"7:8"};
  want.ExcludeDstPort = {9};
  want.ExcludeDstPortRange = {"10:11"};
  want.IncludeAndroidUser = {12};
  want.IncludePackage = {"p1"};
  want.ExcludePackage = {"p2"};
  want.EndpointIndependentNat = true;
  want.UDPTimeout = 13;
  want.DisableICMPForwarding = true;
  want.FileDescriptor = 14;
  want.Inet4RouteAddress = {netip::MustParsePrefix("1.0.0.0/8")};
  want.Inet6RouteAddress = {netip::MustParsePrefix("::/1")};
  want.Inet4RouteExcludeAddress = {netip::MustParsePrefix("2.0.0.0/8")};
  want.Inet6RouteExcludeAddress = {netip::MustParsePrefix("8000::/1")};
  want.RecvMsgX = true;
  want.SendMsgX = true;
  auto got = ToServer(option);
  // operator== of the field table covers every field; Tun::Equal leaves the
  // exclude-port lists out.
  EXPECT_EQ(got, want) << ToJsonText(got) << "\n" << ToJsonText(want);
  // Until Listen has succeeded the TUN kind shows no address.
  EXPECT_EQ(MustParse("{type: tun}")->Address(), "");
}

bool SameConfig(std::string_view a, std::string_view b) {
  auto la = MustParse(a);
  auto lb = MustParse(b);
  // Compares through the general config interface, so the two sides may be of different kinds. A
  // failed parse also gives false, but MustParse has then already recorded a failure.
  return la && lb && la->Config()->Equal(*lb->Config());
}

TEST(ServerRecords, EqualSeesEveryNestedChange) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The brace stays open here; each case adds its own nested block and closes the entry.
  const std::string ss = "{type: shadowsocks, name: s, password: p, cipher: c, ";
  // Each unequal pair of the same kind differs in a single value, most of them inside a list, map
  // or nested record, where a shallow comparison would miss it. The equal pair at the top guards
  // against a comparison that answers false to everything.
  const Case cases[] = {
      {"{type: trojan, users: [{username: a, password: '1'}]}",
       "{type: trojan, users: [{username: a, password: '1'}]}", true},
      {"{type: trojan, users: [{username: a, password: '1'}]}",
       "{type: trojan, users: [{username: a, password: '2'}]}", false},
      {ss + "shadow-tls: {users: [{name: a, password: '1'}]}}",
       ss + "shadow-tls: {users: [{name: a, password: '2'}]}}", false},
      {ss + "shadow-tls: {handshake-for-server-name: {x: {dest: 'a:1'}}}}",
       ss + "shadow-tls: {handshake-for-server-name: {x: {dest: 'a:2'}}}}", false},
      {ss + "kcp-tun: {key: a}}", ss + "kcp-tun: {key: b}}", false},
      {"{type: tuic, certificate: c, private-key: k, users: {u: a}}",
       "{type: tuic, certificate: c, private-key: k, users: {u: b}}", false},
      {"{type: mieru, transport: TCP, port: 1, users: {a: x}}",
       "{type: mieru, transport: TCP, port: 1, users: {a: y}}", false},
      {"{type: vmess, users: [], reality-config: {short-id: [a]}}",
       "{type: vmess, users: [], reality-config: {short-id: [b]}}", false},
      {"{type: vmess, users: [], mux-option: {brutal: {up: 1}}}",
       "{type: vmess, users: [], mux-option: {brutal: {up: 2}}}", false},
      {"{type: tun, mtu: 1}", "{type: tun, mtu: 2}", false},
      // Same record, different kind.
      {"{type: anytls, certificate: c, private-key: k}",
       "{type: hysteria2, certificate: c, private-key: k}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameConfig(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(ServerKinds, ShadowSocksListensAndClosesEverything) {
  // Port 0 lets the kernel choose, so the test can check the host part and the number of addresses
  // but no fixed port.
  auto l = MustParse(
      "{name: ss, type: shadowsocks, listen: 127.0.0.1, port: 0, password: p, cipher: aes-128-gcm,"
      " udp: true}");
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->Listen(nullptr));
  // The TCP address first, then the UDP one.
  EXPECT_TRUE(l->Address().starts_with("127.0.0.1:")) << l->Address();
  // The comma shows that two sockets are listed: with udp on, one address of the entry is bound on
  // both networks.
  EXPECT_NE(l->Address().find(","), std::string::npos) << l->Address();
  EXPECT_TRUE(l->Close());
  // The unknown cipher gets through parsing, since the option record holds it as plain text.
  // Listen reports it, and Close has to succeed even though the start failed.
  auto bad = MustParse("{name: ss, type: shadowsocks, listen: 127.0.0.1, port: 0, password: p,"
                       " cipher: no-such-method}");
  auto st = bad->Listen(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(cipher not supported: "no-such-method")");
  EXPECT_TRUE(bad->Close());
}

// A kind whose server is built: Listen hands the record over and Address
// lists what the server bound, every address of the range.
TEST(ServerKinds, TrojanListensOnEveryAddress) {
  // The trojan server needs a certificate to start, so a temporary one is made for the test.
  auto cert = component::ca::testing::MakeCert({.common_name = "t.test", .dns_names = {"t.test"}, .ip_addresses = {}});
  uint16_t port = 0;
  std::shared_ptr<constant::InboundListener> l;
  // Two neighbouring free ports; retried when another test takes one.
  for (int attempt = 0; attempt < 20 && !l; ++attempt) {
    port = common::testutil::FreeTCPPort();
    // The range needs port + 1, and 65536 is not a port number. The skipped turn still counts as
    // one of the 20 attempts.
    if (port == 65535) continue;
    // Doubled braces come out as single ones after formatting. For port 40000 the range reads
    // '40000-40001'.
    auto entry = Entry(fmt::format("{{name: tj, type: trojan, listen: 127.0.0.1, port: '{}-{}',"
                                   " users: [{{username: u, password: p}}]}}",
                                   port, port + 1));
    // The PEM texts are set on the parsed object, which avoids having to quote text of several
    // lines inside the YAML.
    entry["certificate"] = cert.pem;
    entry["private-key"] = cert.key_pem;
    auto parsed = ParseListener(entry);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // Only the first port was found to be free; the second may be in use, and then Listen fails.
    // In that case l stays null and the loop tries another pair, while a parse error above ends
    // the test at once.
    if ((*parsed)->Listen(nullptr)) l = *parsed;
  }
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Address(), fmt::format("127.0.0.1:{},127.0.0.1:{}", port, port + 1));
  // The configured and the bound addresses agree because the range names real ports.
  EXPECT_EQ(l->RawAddress(), l->Address());
  EXPECT_TRUE(l->Close());
  EXPECT_TRUE(l->Close()) << "a second Close finds nothing running";
  EXPECT_EQ(l->Address(), "");
}


// The VLESS kind starts the VLESS server on its address.
TEST(ServerKinds, VlessListensAndCloses) {
  auto cert = component::ca::testing::MakeCert({.common_name = "v.test", .dns_names = {"v.test"}, .ip_addresses = {}});
  // The certificate and key are added to the object below, since without them this kind does not
  // start.
  auto entry = Entry("{name: vl, type: vless, listen: 127.0.0.1, port: 0,"
                     " users: [{username: u, uuid: b831381d-6324-4d53-ad4f-8cda48b30811}]}");
  entry["certificate"] = cert.pem;
  entry["private-key"] = cert.key_pem;
  auto parsed = ParseListener(entry);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_TRUE((*parsed)->Listen(nullptr));
  EXPECT_TRUE((*parsed)->Address().starts_with("127.0.0.1:")) << (*parsed)->Address();
  EXPECT_TRUE((*parsed)->Close());
  // Without a certificate the server refuses to start in the clear.
  auto bare = MustParse("{name: vl2, type: vless, listen: 127.0.0.1, port: 0, users: [{uuid: u}]}");
  // The entry built without trouble because users is the only key of its own that vless requires.
  // The refusal therefore has to come from Listen.
  auto st = bare->Listen(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disallow using Vless without any certificates/reality/decryption config");
  EXPECT_TRUE(bare->Close());
}

// The anytls kind starts the AnyTLS server; a scheme it cannot use and a
// record without a certificate keep it from starting.
TEST(ServerKinds, AnyTLSListensAndReportsItsErrors) {
  auto cert = component::ca::testing::MakeCert({.common_name = "a.test", .dns_names = {"a.test"}, .ip_addresses = {}});
  auto entry = Entry("{name: at, type: anytls, listen: 127.0.0.1, port: 0, users: {u: p}}");
  entry["certificate"] = cert.pem;
  entry["private-key"] = cert.key_pem;
  auto parsed = ParseListener(entry);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_TRUE((*parsed)->Listen(nullptr));
  EXPECT_TRUE((*parsed)->Address().starts_with("127.0.0.1:")) << (*parsed)->Address();
  EXPECT_TRUE((*parsed)->Close());

  // The certificate from above is still in the entry, so the scheme is the only change and has to
  // be the cause of the error. It has no stop= part, unlike the 'stop=1' of the record tests.
  entry["padding-scheme"] = "0=30-30";
  auto bad_scheme = ParseListener(entry);
  // Parsing accepts the scheme because the option record keeps it as text; the server reads its
  // format when it starts.
  ASSERT_TRUE(bad_scheme) << bad_scheme.error().Message();
  auto st = (*bad_scheme)->Listen(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "incorrect padding scheme format");
  EXPECT_TRUE((*bad_scheme)->Close());

  // Both keys are required while parsing, so they have to be present for the entry to build and
  // reach Listen at all.
  auto bare = MustParse("{name: at2, type: anytls, listen: 127.0.0.1, port: 0, certificate: '', private-key: ''}");
  st = bare->Listen(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disallow using AnyTLS without certificates config");
  EXPECT_TRUE(bare->Close());
}

// The vmess kind starts the VMess server: its address is what the server
// bound, and a failed start (a REALITY record with a certificate) leaves
// nothing behind.
TEST(ServerKinds, VmessListensAndReportsItsErrors) {
  // The user's id is not in UUID form, yet the server is expected to start with it. No certificate
  // is given either, which this kind accepts, unlike vless above.
  auto l = MustParse("{name: vm, type: vmess, listen: 127.0.0.1, port: 0,"
                     " users: [{username: a, uuid: not-a-uuid, alterId: 0}]}");
  ASSERT_NE(l, nullptr);
  auto st = l->Listen(nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(l->Address().starts_with("127.0.0.1:")) << l->Address();
  // No comma means a single address: this kind binds TCP only, where Shadowsocks with udp on lists
  // two.
  EXPECT_EQ(l->Address().find(","), std::string::npos) << l->Address();
  EXPECT_TRUE(l->Close());
  EXPECT_EQ(l->Address(), "");

  auto cert = component::ca::testing::MakeCert({.common_name = "v.test", .dns_names = {"v.test"}, .ip_addresses = {}});
  auto entry = Entry("{name: vr, type: vmess, listen: 127.0.0.1, port: 0, users: [],"
                     " reality-config: {dest: 127.0.0.1:1, server-names: [v.test],"
                     " private-key: 'SMKgC2uxvs6bYyTwaAr6rNkvIICnSsZBwR0KicHm2Bl'}}");
  // The entry now holds both a certificate and a REALITY record. Each is valid as a key, so
  // parsing passes, and the conflict is reported only when the server starts.
  entry["certificate"] = cert.pem;
  entry["private-key"] = cert.key_pem;
  auto bad = ParseListener(entry);
  ASSERT_TRUE(bad) << bad.error().Message();
  auto failed = (*bad)->Listen(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "certificate is unavailable in reality");
  EXPECT_TRUE((*bad)->Close());
}

}  // namespace
}  // namespace tarvok::listener::inbound

namespace tarvok::listener::inbound {
namespace {

// A socket of type on 127.0.0.1:port, listening when it is TCP; -1 when
// the port is taken.
int BindLoopback(int type, uint16_t port) {
  // SOCK_CLOEXEC keeps the socket from passing to a program started by exec. The caller owns the
  // descriptor that is returned and has to close it.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // Ports of connections in TIME_WAIT are free to listen on, as the
  // servers do.
  int one = 1;
  // Set for TCP only. On Linux, two UDP sockets that both set this option can share a port, so a
  // UDP probe with it could succeed on a port that is still held.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A TCP port counts as taken if either bind or listen fails; for UDP the bind alone decides.
  // Both failures close the socket and give the same -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The second port of a range is taken: Listen fails part-way, and Close
// after it lets go of the first port on both networks.
TEST(ServerKinds, ListenFailingPartWayIsUndoneByClose) {
  // These are format patterns: the doubled braces become the YAML ones and the two {} take the
  // ends of the port range. Two kinds bind TCP and UDP, and vmess TCP only.
  const char* kinds[] = {
      "{{name: ss, type: shadowsocks, listen: 127.0.0.1, port: '{}-{}', password: p,"
      " cipher: aes-128-gcm, udp: true}}",
      "{{name: vm, type: vmess, listen: 127.0.0.1, port: '{}-{}', users: []}}",
      "{{name: s, type: socks, listen: 127.0.0.1, port: '{}-{}', udp: true}}",
  };
  for (const char* pattern : kinds) {
    uint16_t port = 0;
    int blocker = -1;
    // Below the ephemeral range: there outgoing connections of other
    // programs hold ports, and a busy machine can fill every one near a
    // port the kernel hands out.
    for (int attempt = 0; attempt < 100 && blocker < 0; ++attempt) {
      // Gives 20000 to 31999, so the second port is at most 32000. The default ephemeral range of
      // Linux starts at 32768.
      port = static_cast<uint16_t>(20000 + std::rand() % 12000);
      bool free = true;
      // The first port has to be free on both networks, because the check after Close tries both
      // and would otherwise blame the listener for another program's socket. Each probe is closed
      // at once so that the listener can bind the port.
      for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int probe = BindLoopback(type, port);
        free = free && probe >= 0;
        if (probe >= 0) ::close(probe);
      }
      // The blocker holds the second port on TCP until Listen has returned. If that port is
      // already in use, blocker stays -1 and another pair is tried.
      if (free) blocker = BindLoopback(SOCK_STREAM, static_cast<uint16_t>(port + 1));
    }
    ASSERT_GE(blocker, 0);
    // The pattern is picked at run time, so fmt::runtime is needed to turn off the compile-time
    // check of the format string.
    auto l = MustParse(fmt::format(fmt::runtime(pattern), port, port + 1));
    ASSERT_NE(l, nullptr);
    auto st = l->Listen(nullptr);
    ::close(blocker);
    // EXPECT and not ASSERT, so that Close and the port checks still run if Listen should succeed.
    EXPECT_FALSE(st) << pattern;
    EXPECT_TRUE(l->Close()) << pattern;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      int fd = -1;
      // Up to 100 tries with a pause of 20 ms, about two seconds in all, so a port that is let go
      // shortly after Close returns is not reported as held.
      for (int i = 0; i < 100 && fd < 0; ++i) {
        fd = BindLoopback(type, port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_GE(fd, 0) << pattern << ": port " << port << (type == SOCK_STREAM ? " tcp" : " udp")
                       << " still held";
      // The test's own socket has to go as well, or it would hold the port during the checks that
      // follow.
      if (fd >= 0) ::close(fd);
    }
  }
}

}  // namespace
}  // namespace tarvok::listener::inbound

namespace tarvok::listener::inbound {
namespace {

// Each secret in the entries carries the marker "sek-", so one search finds it wherever it is
// nested. The other values must not contain the marker, or a field that is rightly shown would
// fail the test.
template <typename Option>
void ExpectHidden(const std::string& yaml) {
  auto option = OptionOf<Option>(yaml);
  // Shows that the entry was decoded. Without this, a misspelt key or a failed parse would leave
  // the record without the marker, and the check on the redacted text would pass for nothing. One
  // hit is enough here, while the redacted text must have none.
  EXPECT_NE(ToJsonText(option).find("sek-"), std::string::npos) << "parsed: " << yaml;
  std::string shown = common::structure::ToRedactedJsonText(option);
  EXPECT_EQ(shown.find("sek-"), std::string::npos) << yaml << "\n shown as " << shown;
}

// Passwords, UUIDs, tokens and keys of every kind stay out of the form
// shown to people, nested records included.
TEST(ServerRecords, SecretsAreHiddenWhenShown) {
  // Shared by the three stream kinds. The REALITY short ids carry the marker too, so they have to
  // be hidden along with the private keys.
  const std::string tls =
      "certificate: c, private-key: sek-key, ech-key: sek-ech,"
      " reality-config: {dest: 'a:1', private-key: sek-rk, short-id: [sek-sid]},";
  ExpectHidden<TrojanOption>("{type: trojan, " + tls +
                             " users: [{username: u, password: sek-1}],"
                             " ss-option: {enabled: true, method: m, password: sek-2}}");
  // Four secrets at different depths: the password at the top, the one of shadow-tls, the one of a
  // user in its list, and the kcp-tun key.
  ExpectHidden<ShadowSocksOption>(
      "{type: shadowsocks, cipher: c, password: sek-1, shadow-tls: {enable: true, password: sek-2,"
      " users: [{name: a, password: sek-3}]}, kcp-tun: {enable: true, key: sek-4}}");
  ExpectHidden<VmessOption>("{type: vmess, " + tls +
                            " users: [{username: a, uuid: sek-1, alterId: 0}]}");
  ExpectHidden<VlessOption>("{type: vless, " + tls +
                            " users: [{username: a, uuid: sek-1}], decryption: sek-2}");
  // The users form a map here, and the marker is on the password, which is the value and not the
  // key.
  ExpectHidden<TuicOption>(
      "{type: tuic, certificate: c, private-key: sek-1, token: [sek-2], users: {u: sek-3}}");
  ExpectHidden<Hysteria2Option>(
      "{type: hysteria2, certificate: c, private-key: sek-1,"
      " users: {u: sek-2}, obfs-password: sek-3}");
  ExpectHidden<AnyTLSOption>(
      "{type: anytls, certificate: c, private-key: sek-1, users: {u: sek-2}}");
  ExpectHidden<MieruOption>("{type: mieru, transport: TCP, port: 1, users: {a: sek-1}}");
  // The http kind has no server record in server.h, but its user list has to be redacted in the
  // same way.
  ExpectHidden<HTTPOption>("{type: http, users: [{username: a, password: sek-1}]}");
}

}  // namespace
}  // namespace tarvok::listener::inbound
