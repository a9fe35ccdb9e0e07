#include "common/convert/converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/convert/base64.h"
#include "common/convert/url.h"
#include "common/convert/useragent.h"

namespace tarvok::common::convert {
namespace {

namespace json = boost::json;

// The conversion where its warnings do not matter.
Result<std::vector<json::object>> Convert(std::string_view payload) {
  std::vector<std::string> warnings;
  return ConvertsV2Ray(payload, warnings);
}

// Replaces every browser user agent (random) by "UA" after checking that it
// is one of the list.
void NormaliseAgents(json::value& v) {
  if (v.is_object()) {
    for (auto& [k, e] : v.get_object()) {
      if (k == "User-Agent" && e.is_string()) {
        auto list = UserAgentList();
        EXPECT_NE(std::find(list.begin(), list.end(), std::string(e.get_string())), list.end());
        e = "UA";
      } else {
        NormaliseAgents(e);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) NormaliseAgents(e);
  }
}

json::value One(std::string_view link) {
  auto r = Convert(link);
  if (!r) return json::value(r.error().Message());
  EXPECT_EQ(r->size(), 1u) << link;
  json::value v = r->front();
  NormaliseAgents(v);
  return v;
}

struct Case {
  std::string link;
  std::string want;  // the whole map as JSON
};

TEST(ConvertsV2Ray, SchemeTable) {
  const std::vector<Case> cases = {
      // ss: user part in unpadded URL-safe base64.
      {"ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#HK",
       R"({"name":"HK","type":"ss","server":"1.2.3.4","port":"8388","cipher":"aes-128-gcm",
           "password":"pass","udp":true})"},
      // ss: padded standard base64, obfs plug-in, UDP over TCP.
      {"ss://YWVzLTEyOC1nY206cGFzcw==@[2001:db8::1]:8388/"
       "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com&uot=1#obfs%20node",
       R"({"name":"obfs node","type":"ss","server":"2001:db8::1","port":"8388",
           "cipher":"aes-128-gcm","password":"pass","udp":true,"udp-over-tcp":true,
           "plugin":"obfs","plugin-opts":{"mode":"http","host":"example.com"}})"},
      // ss: plain method and password, v2ray plug-in with TLS.
      {"ss://chacha20-ietf-poly1305:pw@h.com:443/"
       "?plugin=v2ray-plugin%3Btls%3Bhost%3Da.com%3Bpath%3D%2Fws%3Bmode%3Dwebsocket#V",
       R"({"name":"V","type":"ss","server":"h.com","port":"443","cipher":"chacha20-ietf-poly1305",
           "password":"pw","udp":true,"plugin":"v2ray-plugin",
           "plugin-opts":{"mode":"websocket","host":"a.com","path":"/ws","tls":true}})"},
      // ss: the whole authority as unpadded standard base64.
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0QGV4YW1wbGUuY29tOjQ0Mw#whole",
       R"({"name":"whole","type":"ss","server":"example.com","port":"443","cipher":"aes-256-gcm",
           "password":"secret","udp":true})"},
      // ss: a 2022 method whose key is not a key: the second decoding is used as it is.
      {"ss://MjAyMi1ibGFrZTMtYWVzLTEyOC1nY206c2hvcnQ@h.com:1#k",
       R"({"name":"k","type":"ss","server":"h.com","port":"1","cipher":"2022-blake3-aes-128-gcm",
           "password":"short","udp":true})"},
      // ssr.
      {"ssr://MS4yLjMuNDo0NDM6YXV0aF9hZXMxMjhfbWQ1OmFlcy0yNTYtY2ZiOnRsczEuMl90aWNrZXRfYXV0aDpjR0"
       "Z6Y3cvP3JlbWFya3M9VTFOU0lHNXZaR1Umb2Jmc3BhcmFtPWJ5NWpiMjAmcHJvdG9wYXJhbT0=",
       R"({"name":"SSR node","type":"ssr","server":"1.2.3.4","port":"443","cipher":"aes-256-cfb",
           "password":"pass","obfs":"tls1.2_ticket_auth","protocol":"auth_aes128_md5","udp":true,
           "obfs-param":"o.com"})"},
      // vmess JSON form: numbers pass as floating point, "ed" leaves the path.
      {"vmess://eyJ2IjogIjIiLCAicHMiOiAiVk0iLCAiYWRkIjogInYuY29tIiwgInBvcnQiOiA0NDMsICJpZCI6ICIx"
       "MTExMTExMS0yMjIyLTMzMzMtNDQ0NC01NTU1NTU1NTU1NTUiLCAiYWlkIjogIjAiLCAibmV0IjogIndzIiwgInR5c"
       "GUiOiAibm9uZSIsICJob3N0IjogImguY29tIiwgInBhdGgiOiAiL3dzP2VkPTIwNDgmYT1iIGMiLCAidGxzIjogIn"
       "RscyIsICJzbmkiOiAicy5jb20iLCAiYWxwbiI6ICJoMixodHRwLzEuMSJ9",
       R"({"name":"VM","type":"vmess","server":"v.com","port":443.0,
           "uuid":"11111111-2222-3333-4444-555555555555","alterId":"0","udp":true,"xudp":true,
           "tls":true,"skip-cert-verify":false,"cipher":"auto","servername":"s.com",
           "network":"ws","alpn":["h2","http/1.1"],
           "ws-opts":{"max-early-data":2048,"early-data-header-name":"Sec-WebSocket-Protocol",
                      "path":"/ws?a=b+c","headers":{"Host":"h.com"}}})"},
      // vmess JSON form: "http" without type http is HTTP/2.
      {"vmess://eyJwcyI6ICJWSCIsICJhZGQiOiAidi5jb20iLCAicG9ydCI6ICI4MCIsICJpZCI6ICJpZCIsICJuZXQi"
       "OiAiaHR0cCIsICJ0eXBlIjogIm5vbmUiLCAicGF0aCI6ICIvcCIsICJob3N0IjogImguY29tIn0=",
       R"({"name":"VH","type":"vmess","server":"v.com","port":"80","uuid":"id","alterId":0,
           "udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto",
           "network":"h2","h2-opts":{"path":"/p","host":["h.com"]}})"},
      // vmess JSON form: type http makes plain HTTP.
      {"vmess://eyJwcyI6ICJWVCIsICJhZGQiOiAidi5jb20iLCAicG9ydCI6ICI4MCIsICJpZCI6ICJpZCIsICJuZXQi"
       "OiAidGNwIiwgInR5cGUiOiAiaHR0cCIsICJwYXRoIjogIiIsICJob3N0IjogImguY29tIn0=",
       R"({"name":"VT","type":"vmess","server":"v.com","port":"80","uuid":"id","alterId":0,
           "udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto",
           "network":"http","http-opts":{"path":["/"],"headers":{"Host":["h.com"]}}})"},
      // vmess URL form.
      {"vmess://uid@v.com:443?type=grpc&serviceName=svc&security=tls&encryption=aes-128-gcm#VU",
       R"({"name":"VU","type":"vmess","server":"v.com","port":"443","uuid":"uid","udp":true,
           "tls":true,"client-fingerprint":"chrome","xudp":true,"network":"grpc",
           "grpc-opts":{"grpc-service-name":"svc"},"alterId":0,"cipher":"aes-128-gcm"})"},
      // vless: tcp with an HTTP header is plain HTTP.
      {"vless://uid@l.com:443?type=tcp&headerType=http&path=%2Fp&host=h.com&method=GET#V1",
       R"({"name":"V1","type":"vless","server":"l.com","port":"443","uuid":"uid","udp":true,
           "xudp":true,"network":"http",
           "http-opts":{"path":["/p"],"method":"GET","headers":{"Host":["h.com"]}}})"},
      // vless: type http is HTTP/2.
      {"vless://uid@l.com:443?type=http&path=/x#V2",
       R"({"name":"V2","type":"vless","server":"l.com","port":"443","uuid":"uid","udp":true,
           "xudp":true,"network":"h2","h2-opts":{"path":"/x"}})"},
      // vless: REALITY.
      {"vless://uid@l.com:443?security=reality&pbk=PK&sid=ab&sni=s.com&flow=XTLS-RPRX-VISION"
       "&packetEncoding=packet&encryption=none#V3",
       R"({"name":"V3","type":"vless","server":"l.com","port":"443","uuid":"uid","udp":true,
           "tls":true,"client-fingerprint":"chrome","servername":"s.com",
           "reality-opts":{"public-key":"PK","short-id":"ab"},"packet-addr":true,
           "network":"tcp","flow":"xtls-rprx-vision","encryption":"none"})"},
      // vless: WebSocket with early data; the host part in base64.
      {"vless://uid@ZXhhbXBsZS5jb206NDQz?type=ws&path=/w&host=h.com&ed=2048&security=tls"
       "&fp=firefox&alpn=h2&packetEncoding=none#V4",
       R"({"name":"V4","type":"vless","server":"example.com","port":"443","uuid":"uid",
           "udp":true,"tls":true,"client-fingerprint":"firefox","alpn":["h2"],"network":"ws",
           "ws-opts":{"headers":{"User-Agent":"UA","Host":"h.com"},"path":"/w",
                      "max-early-data":2048,"early-data-header-name":"Sec-WebSocket-Protocol"}})"},
      // trojan.
      {"trojan://pw@t.com:443?allowInsecure=1&sni=s.com&type=WS&path=/ws&alpn=h2,http/1.1#TJ",
       R"({"name":"TJ","type":"trojan","server":"t.com","port":"443","password":"pw","udp":true,
           "skip-cert-verify":true,"sni":"s.com","alpn":["h2","http/1.1"],"network":"ws",
           "ws-opts":{"path":"/ws","headers":{"User-Agent":"UA"}},
           "client-fingerprint":"chrome"})"},
      // tuic with a password, and with a token.
      {"tuic://uid:pw@u.com:443?congestion_control=bbr&alpn=h3&udp_relay_mode=native"
       "&disable_sni=1&sni=s.com#TU",
       R"({"name":"TU","type":"tuic","server":"u.com","port":"443","udp":true,"uuid":"uid",
           "password":"pw","congestion-controller":"bbr","alpn":["h3"],"sni":"s.com",
           "udp-relay-mode":"native","disable-sni":true})"},
      {"tuic://tok@u.com:443#TT",
       R"({"name":"TT","type":"tuic","server":"u.com","port":"443","udp":true,"token":"tok"})"},
      // hysteria.
      {"hysteria://h.com:443?peer=s.com&obfs=xplus&auth=secret&protocol=udp&upmbps=10"
       "&downmbps=50&insecure=1&alpn=h3#HY",
       R"({"name":"HY","type":"hysteria","server":"h.com","port":"443","sni":"s.com",
           "obfs":"xplus","alpn":["h3"],"auth_str":"secret","protocol":"udp","up":"10",
           "down":"50","skip-cert-verify":true})"},
      // hysteria2 without a port; the password stays percent-encoded.
      {"hy2://pa%20ss@h.com?sni=s.com&obfs=salamander&obfs-password=op&insecure=0#H2",
       R"({"name":"H2","type":"hysteria2","server":"h.com","port":"443","obfs":"salamander",
           "obfs-password":"op","sni":"s.com","skip-cert-verify":false,"password":"pa%20ss",
           "fingerprint":"","down":"","up":""})"},
      {"hysteria2://user:pw@h.com:8443?pinSHA256=ab&up=10&down=20#H3",
       R"({"name":"H3","type":"hysteria2","server":"h.com","port":"8443","obfs":"",
           "obfs-password":"","sni":"","skip-cert-verify":false,"password":"user:pw",
           "fingerprint":"ab","down":"20","up":"10"})"},
      // anytls without a name.
      {"anytls://pw@a.com:443?sni=s.com&insecure=1&hpkp=fp",
       R"({"name":"a.com:443","type":"anytls","server":"a.com","port":"443","password":"pw",
           "sni":"s.com","fingerprint":"fp","skip-cert-verify":true,"udp":true})"},
      // socks with base64 credentials, http plain, https.
      {"socks://dXNlcjpwYXNz@s.com:1080#S",
       R"({"name":"S","type":"socks5","server":"s.com","port":"1080","username":"user",
           "password":"pass","skip-cert-verify":true})"},
      {"http://u:p@h.com:8080",
       R"({"name":"h.com:8080","type":"http","server":"h.com","port":"8080","username":"u",
           "password":"p","skip-cert-verify":true})"},
      {"HTTPS://h.com:443#T",
       R"({"name":"T","type":"http","server":"h.com","port":"443","username":"","password":"",
           "skip-cert-verify":true,"tls":true})"},
      // The credentials are split in their percent-encoded form, where a ":" in
      // the password is escaped.
      {"socks5h://a:b:c@s.com:1080#three",
       R"({"name":"three","type":"socks5","server":"s.com","port":"1080","username":"a",
           "password":"b%3Ac","skip-cert-verify":true})"},
      {"socks5://YTpiOmM=@s.com:1080#b64three",
       R"({"name":"b64three","type":"socks5","server":"s.com","port":"1080","username":"a",
           "password":"","skip-cert-verify":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::serialize(One(c.link)), json::serialize(json::parse(c.want)))
        << c.link;
    // Key order does not matter; compare as values too, for a readable diff.
    EXPECT_EQ(One(c.link), json::parse(c.want)) << c.link;
  }
}

TEST(ConvertsV2Ray, SkipsUnusableLines) {
  const std::vector<std::string> skipped = {
      "ss://YWVzLTI1Ni1nY206c2VjcmV0MUBleGFtcGxlLmNvbTo0NDM=#padded-whole",  // padded authority
      "ss://YWVzLTEyOC1nY20@h.com:1#no-colon",          // decoded user part without ":"
      "ss://a:b@h.com:x#bad-port",                      // port not numeric
      "vmess://eyJhZGQiOiAieC5jb20iLCAicG9ydCI6ICIxIn0=",  // JSON without "ps"
      "vmess://e30=x",                                  // neither base64 nor a URL with a port
      "vless://uid@l.com?type=tcp#noport",              // no port
      "vless://uid@l.com:443?type=ws&ed=abc#bad-ed",    // early data not a number
      "ssr://bm90LXNzcg",                               // no "/?"
      "socks5://s.com#noport",
      "anytls://pw@:443",
      " trojan://pw@t.com:443#leading-blank",
      "ftp://x.com:21",
      "no scheme here",
  };
  for (const auto& line : skipped) {
    auto r = Convert(line);
    EXPECT_FALSE(r) << line;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "convert v2ray subscribe error: format invalid");
    }
  }
  EXPECT_FALSE(Convert(""));
}

TEST(ConvertsV2Ray, PayloadFormsAndLines) {
  std::string plain =
      "trojan://pw@a.com:443#A\r\n"
      "\n"
      "ftp://ignored\n"
      "trojan://pw@b.com:443#B \t\r\n";
  auto r = Convert(plain);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].at("name"), "A");
  EXPECT_EQ((*r)[1].at("name"), "B");

  // The same text in base64, wrapped at 76 columns, padded and unpadded.
  std::string encoded = "dHJvamFuOi8vcHdAYS5jb206NDQzI0ENCgpmdHA6Ly9pZ25vcmVkCnRyb2phbjovL3B3QGIu"
                        "Y29tOjQ0MyNCIAkNCg==";
  std::string wrapped;
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  for (const std::string& payload : {wrapped, encoded.substr(0, encoded.size() - 2)}) {
    auto b = Convert(payload);
    ASSERT_TRUE(b) << payload;
    ASSERT_EQ(b->size(), 2u);
    EXPECT_EQ((*b)[1].at("server"), "b.com");
  }
}

TEST(ConvertsV2Ray, UniqueNames) {
  auto names = [](const std::string& payload) {
    std::vector<std::string> out;
    auto r = Convert(payload);
    if (r) {
      for (const auto& m : *r) out.emplace_back(m.at("name").as_string());
    }
    return out;
  };
  EXPECT_THAT(names("trojan://p@a:1#HK\ntrojan://p@b:1#HK\ntrojan://p@c:1#HK\n"),
              testing::ElementsAre("HK", "HK-01", "HK-02"));
  EXPECT_THAT(names("trojan://p@a:1#HK\ntrojan://p@b:1#HK\ntrojan://p@c:1#HK-01\n"),
              testing::ElementsAre("HK", "HK-01", "HK-01"));
  // A VLESS link refused after taking its name has used it up.
  EXPECT_THAT(names("vless://u@a#N\nvless://u@a:1#N\n"), testing::ElementsAre("N-01"));
  // The empty name is a name like any other.
  EXPECT_THAT(names("trojan://p@a:1\ntrojan://p@b:1\n"), testing::ElementsAre("", "-01"));

  detail::NameRegistry reg;
  for (int i = 0; i < 100; ++i) detail::UniqueName(reg, "X");
  EXPECT_EQ(detail::UniqueName(reg, "X"), "X-100");
}

TEST(ConvertsV2Ray, RejectedLinksAreReportedWithoutCredentials) {
  std::vector<std::string> lines;
  ASSERT_FALSE(ConvertsV2Ray(
      "vless://0d5c7e2a-secret-uuid@l.com?type=tcp#n\n"
      "vmess://user:hunter2@v.com:443?type=ws&ed=x#n\n"
      "vless://MGQ1YzdlMmEtc2VjcmV0QGwuY29t?type=tcp#b64\n",
      lines));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "error:url.Port() is empty line:vless://******@l.com?type=tcp#n");
  EXPECT_THAT(lines[1], testing::StartsWith("error:bad WebSocket max early data size: "));
  EXPECT_THAT(lines[1], testing::EndsWith("line:vmess://******@v.com:443?type=ws&ed=x#n"));
  // The authority itself was base64 (user id included): it is hidden whole.
  EXPECT_EQ(lines[2], "error:url.Port() is empty line:vless://******?type=tcp#b64");
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  }
}

TEST(Base64, Variants) {
  EXPECT_EQ(*TryDecodeBase64("YWI="), "ab");       // padded standard
  EXPECT_EQ(*TryDecodeBase64("YWI"), "ab");        // unpadded standard
  EXPECT_EQ(*TryDecodeBase64("-_8"), "\xfb\xff");  // unpadded URL-safe
  EXPECT_EQ(*TryDecodeBase64("-_-_"), "\xfb\xff\xbf");
  auto bad = TryDecodeBase64("a$c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid base64-encoded string");

  EXPECT_EQ(*detail::TryDecodeStdBase64("YW\r\nI="), "ab");
  EXPECT_FALSE(detail::TryDecodeStdBase64("YW=I"));
  EXPECT_FALSE(detail::TryDecodeStdBase64("Y"));
  EXPECT_EQ(DecodeBase64("a:b"), "a:b");
  EXPECT_EQ(detail::DecodeUrlSafe(detail::UrlSafe("+/8")), "\xfb\xff");
  EXPECT_EQ(detail::DecodeUrlSafe("YWI="), "");
  EXPECT_EQ(DecodeBase64Prefix("YWJjZA$$", {Base64Alphabet::kStd, false}), "abc");
  EXPECT_EQ(EncodeBase64URLRaw("\xfb\xff\xbf" "a"), "-_-_YQ");
}

TEST(URL, Parts) {
  auto u = ParseURL("vless://us%40er:p%3Ass@[::1]:443/p?a=1&a=2&b=x+y&c=%zz&d;e=1#na%20me");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->username, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->UserString(), "us%40er:p%3Ass");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "443");
  EXPECT_EQ(u->fragment, "na me");
  auto q = u->Query();
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Get("b"), "x y");
  EXPECT_FALSE(q.Has("c"));
  EXPECT_FALSE(q.Has("e"));
  EXPECT_FALSE(ParseQuery("a=1&d;e=1", true));

  auto raw = ParseURL("trojan://pw@h.com#\xe9\xa6\x99\xe6\xb8\xaf");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->fragment, "\xe9\xa6\x99\xe6\xb8\xaf");
  EXPECT_EQ(raw->Port(), "");

  for (const char* bad : {"trojan://pw@h.com:44a", "trojan://p w@h.com:1", "trojan://h .com:1",
                          "trojan://pw@h.com:1#%zz", "trojan://pw@h.com\x01:1", "trojan:/x"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(UserAgents, ListAndHosts) {
  auto list = UserAgentList();
  ASSERT_EQ(list.size(), 250u);
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), 250u);
  auto count = [&](std::string_view platform) {
    return std::count_if(list.begin(), list.end(),
                         [&](const std::string& s) { return s.find(platform) != s.npos; });
  };
  EXPECT_EQ(count("(Windows"), 191);
  EXPECT_EQ(count("(X11; Linux"), 54);
  EXPECT_EQ(count("(Macintosh"), 5);
  EXPECT_NE(std::find(list.begin(), list.end(),
                      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                      "Gecko) Chrome/65.0.3325.162 Safari/537.36"),
            list.end());

  ASSERT_EQ(HostSuffixList().size(), 20u);
  for (int i = 0; i < 50; ++i) {
    std::string h = RandHost();
    // abc---de-fghijklm<suffix>
    ASSERT_GT(h.size(), 17u) << h;
    EXPECT_EQ(h.substr(3, 3), "---") << h;
    EXPECT_EQ(h[8], '-') << h;
    std::string head = h.substr(0, 3) + h.substr(6, 2) + h.substr(9, 8);
    EXPECT_TRUE(std::all_of(head.begin(), head.end(),
                            [](char c) { return std::islower(c) || std::isdigit(c); }))
        << h;
    std::string suffix = h.substr(17);
    auto s = HostSuffixList();
    EXPECT_NE(std::find(s.begin(), s.end(), suffix), s.end()) << h;
  }

  HeaderMap set = {{"user-agent", {"mine"}}};
  SetUserAgent(set);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set["user-agent"].front(), "mine");
  HeaderMap empty = {{"User-Agent", {""}}};
  SetUserAgent(empty);
  EXPECT_FALSE(empty["User-Agent"].front().empty());
}

TEST(Shadowsocks, CipherAcceptance) {
  EXPECT_TRUE(detail::ShadowsocksCipherAccepts("aes-128-gcm", "anything"));
  EXPECT_TRUE(detail::ShadowsocksCipherAccepts("2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAA=="));
  EXPECT_TRUE(detail::ShadowsocksCipherAccepts(
      "2022-blake3-aes-128-gcm", "AAAAAAAAAAAAAAAAAAAAAA==:AAAAAAAAAAAAAAAAAAAAAA=="));
  EXPECT_FALSE(detail::ShadowsocksCipherAccepts("2022-blake3-aes-256-gcm", "AAAAAAAAAAAAAAAAAAAAAA=="));
  EXPECT_FALSE(detail::ShadowsocksCipherAccepts("rot13", "x"));
}

}  // namespace
}  // namespace tarvok::common::convert

namespace tarvok::common::convert {
namespace {

// Subscription text comes from servers we do not control: damaged links of
// every scheme must be skipped or converted, never crash (run under ASan).
TEST(ConvertsV2Ray, SurvivesDamagedLinks) {
  const std::vector<std::string> seeds = {
      "ss://YWVzLTEyOC1nY206cGFzcw==@[2001:db8::1]:8388/?plugin=obfs-local%3Bobfs%3Dhttp#n",
      "ss://YWVzLTI1Ni1nY206c2VjcmV0QGV4YW1wbGUuY29tOjQ0Mw#whole",
      "ssr://MS4yLjMuNDo0NDM6YXV0aF9hZXMxMjhfbWQ1OmFlcy0yNTYtY2ZiOnRsczEuMl90aWNrZXRfYXV0aDpj",
      "vmess://eyJwcyI6ICJWSCIsICJhZGQiOiAidi5jb20iLCAicG9ydCI6ICI4MCIsICJuZXQiOiAid3MiLCAicGF0aCI6ICIvP2VkPTEifQ==",
      "vless://uid@ZXhhbXBsZS5jb206NDQz?type=ws&path=/w&ed=2048&security=reality&pbk=x#V",
      "trojan://pw@t.com:443?type=grpc&serviceName=s#T",
      "tuic://u:p@[::1]:443?alpn=h3#t",
      "hysteria://h:1?auth=a#h",
      "hy2://a:b@h?obfs=x#h",
      "anytls://p@a:1",
      "socks5://dXNlcjpwYXNz@s:1",
  };
  const std::string specials = "%[]:@#?/&=;+ \t\r\n\x7f\xff";
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[next() % seeds.size()];
    int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = next() % s.size();
      switch (next() % 4) {
        case 0:
          s[at] = specials[next() % specials.size()];
          break;
        case 1:
          s.insert(at, 1, specials[next() % specials.size()]);
          break;
        case 2:
          s.erase(at, 1 + next() % 8);
          break;
        default:
          s.resize(at);
          break;
      }
    }
    (void)Convert(s);
    (void)ParseURL(s);
  }
}

}  // namespace
}  // namespace tarvok::common::convert
