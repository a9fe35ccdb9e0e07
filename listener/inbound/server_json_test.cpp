// The JSON texts of every server kind, plain and redacted, of its option
// record and of the server record it builds, against texts kept in
// testdata/server_json.txt: the listener manager compares the plain texts
// and people see the redacted ones, so a reshaped record must write them
// byte for byte as before.
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "common/structure/json.h"
#include "lib/yaml/yaml.h"
#include "listener/inbound/option_config.h"
#include "listener/inbound/parser.h"
#include "listener/inbound/server.h"

namespace tarvok::listener::inbound {
namespace {

using common::structure::ToJsonText;
using common::structure::ToRedactedJsonText;

// Blocks of "== name" followed by one line of JSON.
std::map<std::string, std::string> ReadFixture() {
  // The path is built from the source directory, so the test finds its texts from any working
  // directory. A missing file is recorded as a failure but does not stop the run: the map comes
  // back empty and each later lookup then fails as a mismatch.
  std::ifstream in(std::string(TARVOK_SOURCE_DIR) + "/listener/inbound/testdata/server_json.txt");
  EXPECT_TRUE(in.good()) << "fixture missing";
  std::map<std::string, std::string> out;
  std::string line, name;
  // A header sets name, the next line is stored under it, and name is cleared, so further lines
  // are skipped until another header. "== trojan full option" followed by its JSON gives the key
  // "trojan full option". If a header occurs twice, the later text wins.
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      name = line.substr(3);
    } else if (!name.empty()) {
      out[name] = line;
      name.clear();
    }
  }
  return out;
}

// Parses the entry, takes the option record back out of the listener's config and compares four
// texts with the fixture. Option has to match the entry's type key, or the cast gives null. A
// failed ASSERT leaves only this function, so the kinds after it are still checked.
template <typename Option>
void Check(const std::map<std::string, std::string>& fixture, const std::string& name, const std::string& yaml) {
  auto doc = lib::yaml::Parse(yaml);
  ASSERT_TRUE(doc && doc->is_object()) << yaml;
  auto l = ParseListener(doc->as_object());
  ASSERT_TRUE(l) << yaml << ": " << l.error().Message();
  const auto* c = dynamic_cast<const OptionConfig<Option>*>((*l)->Config().get());
  ASSERT_NE(c, nullptr) << yaml;
  // The listen text is fixed here, so the server forms do not depend on how the base joins its own
  // addresses.
  const auto server = ToServer(c->option(), "0.0.0.0:443");
  const std::pair<std::string, std::string> forms[] = {
      {"option", ToJsonText(c->option())},
      {"option-redacted", ToRedactedJsonText(c->option())},
      {"server", server.String()},
      {"server-redacted", server.Redacted()},
  };
  for (const auto& [form, text] : forms) {
    const std::string key = name + " " + form;
    // An absent key fails just like a changed text. The message has the layout of the fixture,
    // header line and then JSON, so the new text can be compared or copied as it stands.
    auto it = fixture.find(key);
    EXPECT_TRUE(it != fixture.end() && it->second == text) << "== " << key << "\n" << text;
  }
}

// Each fragment ends with a comma so that it can be set between other keys. Where one comes last,
// the comma stands before the closing brace, which YAML allows in a flow mapping.
constexpr std::string_view kTLS =
    "certificate: c, private-key: k, client-auth-type: request, client-auth-cert: cc, ech-key: e,";
constexpr std::string_view kStream =
    "ws-path: /ws, grpc-service-name: g, reality-config: {dest: 'a.test:443', private-key: rk,"
    " short-id: [s1], server-names: [a.test], max-time-difference: 9, proxy: px,"
    " limit-fallback-upload: {after-bytes: 1, bytes-per-sec: 2, burst-bytes-per-sec: 3}},";
constexpr std::string_view kMux = "mux-option: {padding: true, brutal: {enabled: true, up: 10, down: 20}},";

TEST(ServerJson, EveryKindWritesItsTextsAsBefore) {
  const auto fixture = ReadFixture();
  // Copied into strings because the entries below are joined with +, which std::string_view does
  // not offer together with literals.
  const std::string tls(kTLS), stream(kStream), mux(kMux);
  Check<TrojanOption>(fixture, "trojan full",
                      "{type: trojan, port: 443, users: [{username: a, password: '1'}]," + tls + stream + mux +
                          " ss-option: {enabled: true, method: aes-128-gcm, password: sp}}");
  // The bare entries give little beyond the required keys, so they pin how presets and omitted
  // fields are written.
  Check<TrojanOption>(fixture, "trojan bare", "{type: trojan, port: 443, users: []}");
  Check<VmessOption>(fixture, "vmess full",
                     "{type: vmess, port: 443, users: [{username: a, uuid: u1, alterId: 2}]," + tls + stream +
                         mux + "}");
  Check<VmessOption>(fixture, "vmess bare", "{type: vmess, port: 443, users: []}");
  Check<VlessOption>(fixture, "vless full",
                     "{type: vless, port: 443, users: [{username: a, uuid: u1, flow: xtls-rprx-vision}],"
                     " decryption: d," + tls + stream + mux + "}");
  Check<VlessOption>(fixture, "vless bare", "{type: vless, port: 443, users: []}");
  Check<TuicOption>(fixture, "tuic full",
                    "{type: tuic, port: 443, token: [t1], users: {u1: p1}," + tls +
                        " congestion-controller: cubic, max-idle-time: 1, authentication-timeout: 2,"
                        " alpn: [x], max-udp-relay-packet-size: 3, cwnd: 4," + mux + "}");
  Check<TuicOption>(fixture, "tuic bare", "{type: tuic, port: 443, certificate: c, private-key: k}");
  Check<Hysteria2Option>(fixture, "hysteria2 full",
                         "{type: hysteria2, port: 443, users: {a: p}, obfs: salamander, obfs-password: op," +
                             tls +
                             " max-idle-time: 1, alpn: [h3], up: 10 Mbps, down: 20 Mbps,"
                             " ignore-client-bandwidth: true, masquerade: 'http://a.test', cwnd: 5,"
                             " udp-mtu: 1400," + mux +
                             " initial-stream-receive-window: 6, max-stream-receive-window: 7,"
                             " initial-connection-receive-window: 8, max-connection-receive-window: 9}");
  Check<Hysteria2Option>(fixture, "hysteria2 bare", "{type: hysteria2, port: 443, certificate: c, private-key: k}");
  Check<AnyTLSOption>(fixture, "anytls full",
                      "{type: anytls, port: 443, users: {a: p}," + tls + " padding-scheme: 'stop=1'}");
  Check<AnyTLSOption>(fixture, "anytls bare", "{type: anytls, port: 443, certificate: c, private-key: k}");
  Check<ShadowSocksOption>(fixture, "shadowsocks full",
                           "{type: shadowsocks, port: 443, password: p, cipher: aes-128-gcm, udp: false," + mux +
                               " shadow-tls: {enable: true, version: 3, password: sp, users: [{name: a,"
                               " password: '1'}], handshake: {dest: 'h.test:443', proxy: hp},"
                               " strict-mode: true, wildcard-sni: all},"
                               " kcp-tun: {enable: true, key: kk, crypt: aes, mode: fast, conn: 1}}");
  // The cipher is only a placeholder word: parsing and ToServer take it as text, and an unknown
  // method is refused at Listen.
  Check<ShadowSocksOption>(fixture, "shadowsocks bare", "{type: shadowsocks, port: 443, password: p, cipher: c}");
}

}  // namespace
}  // namespace tarvok::listener::inbound
