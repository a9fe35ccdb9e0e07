/*
 * Turns a subscription text into one JSON object per proxy link. ConvertsV2Ray decodes the payload
 * if it is base64, splits it into lines and hands each link to ConvertLine, which picks a
 * converter by scheme. A converter returns nullopt to skip its link, and only the VMess and VLESS
 * ones can also leave a warning. One NameRegistry is shared by the whole payload, so the order of
 * the links, and the point at which a converter takes its name, decide which names get a number.
 * The base64, name and redaction helpers stand at the end in the detail namespace.
 */
#include "common/convert/converter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include <boost/json/parser.hpp>
#include <fmt/format.h>

#include "common/convert/base64.h"
#include "common/convert/url.h"
#include "common/convert/useragent.h"

namespace tarvok::common::convert {
namespace {

namespace json = boost::json;
using detail::NameRegistry;
using detail::UniqueName;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 may have.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The boolean reading of a parameter.
bool ParseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Empty pieces are kept: "h2,,http/1.1" gives three texts, and an empty input gives one empty
// text.
json::array SplitList(std::string_view s, char sep) {
  json::array out;
  while (true) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s = s.substr(at + 1);
  }
  return out;
}

// The views point into the memory behind s, which must outlive the result. There is at least one
// element, so callers may read the first without a check.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s = s.substr(at + 1);
  }
  return out;
}

// A decimal integer with an optional sign, as ports and sizes are written.
Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The digits are checked beforehand because from_chars would accept the "12" of "12a" and stop
  // there. After this check its only possible error is a value too large for uint64_t.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("parsing {:?}: invalid syntax", std::string(s)));
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A negative number may have a magnitude of 2^63, one more than a positive one.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || ptr != digits.data() + digits.size() || v > limit) {
    return Fail(Errorf("parsing {:?}: value out of range", std::string(s)));
  }
  // Subtracting in uint64_t avoids signed overflow: for a magnitude of 2^63 the result wraps to
  // 2^63 again, which converts to the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A JSON value handed on as it is, except that numbers become floating
// point, as a generic JSON reader gives them.
json::value PassThrough(const json::value& v) {
  // Arrays and objects are rebuilt element by element so that nested numbers change too. Whole
  // numbers beyond 2^53 may be rounded.
  switch (v.kind()) {
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::array: {
      json::array out;
      for (const auto& e : v.get_array()) out.push_back(PassThrough(e));
      return out;
    }
    case json::kind::object: {
      json::object out;
      for (const auto& [k, e] : v.get_object()) out[k] = PassThrough(e);
      return out;
    }
    default:
      return v;
  }
}

// A missing member becomes null, so the key a caller assigns this to is still present in its
// output.
json::value MemberAsIs(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? PassThrough(*v) : json::value(nullptr);
}

// The member's text when it is a text; nullopt otherwise.
std::optional<std::string> TextMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Missing, non-text and empty members all come back as an empty text; callers that must tell them
// apart use TextMember.
std::string NonEmptyText(const json::object& o, std::string_view key) {
  return TextMember(o, key).value_or("");
}

// ---- ss ----

std::optional<json::object> ConvertSS(NameRegistry& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  // Taken before anything is decoded, so a link refused further down has still used its name. It
  // also has to come from the outer link, because u may be replaced below.
  std::string name = UniqueName(names, u->fragment);
  if (u->Port().empty()) {
    // The whole authority is base64: "method:password@host:port".
    auto decoded = DecodeBase64As(u->host, {Base64Alphabet::kStd, false});
    if (!decoded) return std::nullopt;
    // From here on the server, the user info and the query come from the decoded text; only the
    // name is kept from the outer link.
    auto again = ParseURL("ss://" + *decoded);
    if (!again) return std::nullopt;
    u = std::move(again);
  }
  std::string cipher, password;
  if (u->password) {
    cipher = u->username;
    password = *u->password;
  } else {
    // Without a plain password the user name is base64 of "method:password". The unpadded URL-safe
    // form fails on "=" or on "+" and "/", and the padded standard form is tried next. If both
    // fail the text is empty, has no colon, and the link is refused.
    auto decoded = DecodeBase64As(u->username, {Base64Alphabet::kURL, false});
    if (!decoded) decoded = DecodeBase64As(u->username, {Base64Alphabet::kStd, true});
    std::string text = decoded.value_or("");
    size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The split is at the first colon, so a password may itself contain colons, as a list of
    // several keys does.
    cipher = text.substr(0, colon);
    password = text.substr(colon + 1);
  }
  // A pair that is not accepted gets a second reading from the user name, this time keeping
  // whatever decodes before a fault. With no colon in that text, all of it becomes the cipher and
  // the password is empty.
  if (!detail::ShadowsocksCipherAccepts(cipher, password)) {
    std::string text = DecodeBase64Prefix(u->username, {Base64Alphabet::kStd, false});
    size_t colon = text.find(':');
    cipher = text.substr(0, colon);
    password = colon == std::string::npos ? "" : text.substr(colon + 1);
  }
  json::object m;
  m["name"] = name;
  m["type"] = "ss";
  m["server"] = u->Hostname();
  m["port"] = u->Port();
  m["cipher"] = cipher;
  m["password"] = password;
  m["udp"] = true;
  QueryParams q = u->Query();
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") m["udp-over-tcp"] = true;
  std::string plugin = q.Get("plugin");
  if (Contains(plugin, ";")) {
    // The options are rewritten as a query so that ParseQuery can split them:
    // "obfs-local;obfs=http;obfs-host=a" becomes "pluginName=obfs-local&obfs=http&obfs-host=a". A
    // plugin text without ";" sets no plugin keys.
    std::string text = "pluginName=" + plugin;
    std::replace(text.begin(), text.end(), ';', '&');
    QueryParams pq = ParseQuery(text).value_or(QueryParams());
    std::string plugin_name = pq.Get("pluginName");
    // The name is matched by substring, so "obfs-local" and "simple-obfs" both select "obfs". A
    // name that fits neither branch leaves the plugin keys out and the link is still converted.
    if (Contains(plugin_name, "obfs")) {
      m["plugin"] = "obfs";
      m["plugin-opts"] = json::object{{"mode", pq.Get("obfs")}, {"host", pq.Get("obfs-host")}};
    } else if (Contains(plugin_name, "v2ray-plugin")) {
      m["plugin"] = "v2ray-plugin";
      // The tls option is a flag without a value, so it is looked up in the plugin text and not as
      // a parameter.
      m["plugin-opts"] = json::object{{"mode", pq.Get("mode")},
                                      {"host", pq.Get("host")},
                                      {"path", pq.Get("path")},
                                      {"tls", Contains(plugin, "tls")}};
    }
  }
  return m;
}

// ---- ssr ----

std::optional<json::object> ConvertSSR(NameRegistry& names, std::string_view body) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return std::nullopt;
  // The decoded body reads server:port:protocol:cipher:obfs:password, then "/?" and the
  // parameters. A body without "/?" is refused even if the six fields are there.
  size_t split = decoded->find("/?");
  if (split == std::string::npos) return std::nullopt;
  // The fields are views into decoded, which stays alive until the function returns.
  auto fields = Split(std::string_view(*decoded).substr(0, split), ':');
  if (fields.size() != 6) return std::nullopt;
  // UrlSafe first brings both alphabets to one, so a password encoded with "+" and "/" decodes as
  // well. A password that does not decode becomes empty and does not refuse the link.
  std::string password = detail::DecodeUrlSafe(detail::UrlSafe(fields[5]));
  // The "+" signs are replaced before the query is parsed, since "+" in a query conventionally
  // stands for a space and would damage the base64 values.
  auto params = ParseQuery(detail::UrlSafe(std::string_view(*decoded).substr(split + 2)), true);
  if (!params) return std::nullopt;
  // All refusals lie above this line, so a refused SSR link uses up no name.
  std::string name = UniqueName(names, detail::DecodeUrlSafe(params->Get("remarks")));
  std::string obfs_param = detail::DecodeUrlSafe(params->Get("obfsparam"));
  std::string proto_param = detail::DecodeUrlSafe(params->Get("protoparam"));
  json::object m;
  m["name"] = name;
  m["type"] = "ssr";
  m["server"] = fields[0];
  m["port"] = fields[1];
  m["cipher"] = fields[3];
  m["password"] = password;
  m["obfs"] = fields[4];
  m["protocol"] = fields[2];
  m["udp"] = true;
  if (!obfs_param.empty()) m["obfs-param"] = obfs_param;
  if (!proto_param.empty()) m["protocol-param"] = proto_param;
  return m;
}

// ---- vmess and vless ----

// The keys VLESS and VMess URL-form links share. The name is taken first,
// so a link refused here has still used it.
Status HandleVShareLink(NameRegistry& names, const URL& u, std::string_view scheme,
                        json::object& m) {
  m["name"] = UniqueName(names, u.fragment);
  // Server and port are both required. The callers turn these errors into warnings, unlike a line
  // that does not parse, which is dropped silently.
  if (u.Hostname().empty()) return Fail(Errorf("url.Hostname() is empty"));
  if (u.Port().empty()) return Fail(Errorf("url.Port() is empty"));
  m["type"] = scheme;
  m["server"] = u.Hostname();
  m["port"] = u.Port();
  m["uuid"] = u.username;
  m["udp"] = true;
  QueryParams q = u.Query();
  std::string security = Lower(q.Get("security"));
  // The suffix test accepts "xtls" as well as "tls". The fingerprint and alpn are read only inside
  // this branch, while sni below is taken whatever the security.
  if (security.ends_with("tls") || security == "reality") {
    m["tls"] = true;
    std::string fp = q.Get("fp");
    m["client-fingerprint"] = fp.empty() ? "chrome" : fp;
    if (std::string alpn = q.Get("alpn"); !alpn.empty()) m["alpn"] = SplitList(alpn, ',');
  }
  if (std::string sni = q.Get("sni"); !sni.empty()) m["servername"] = sni;
  // The presence of pbk alone decides whether the reality options are written; the security
  // parameter is not consulted.
  if (std::string pbk = q.Get("pbk"); !pbk.empty()) {
    m["reality-opts"] = json::object{{"public-key", pbk}, {"short-id", q.Get("sid")}};
  }
  std::string packet_encoding = q.Get("packetEncoding");
  // "none" sets neither key. An absent or unknown value ends in the last branch and turns xudp on.
  if (packet_encoding == "none") {
  } else if (packet_encoding == "packet") {
    m["packet-addr"] = true;
  } else {
    m["xudp"] = true;
  }
  std::string network = Lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  // A headerType of "http" wins over any type. Without it, the type "http" means HTTP/2 and is
  // renamed: type=http alone gives "h2", but type=http with headerType=http gives "http".
  if (Lower(q.Get("headerType")) == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m["network"] = network;
  if (network == "http") {
    json::object opts;
    std::string path = q.Get("path");
    // The shapes differ between the two networks: "http" takes a list of paths, while "h2" takes
    // one path and a list of hosts.
    opts["path"] = json::array{path.empty() ? "/" : path};
    if (std::string method = q.Get("method"); !method.empty()) opts["method"] = method;
    json::object headers;
    if (std::string host = q.Get("host"); !host.empty()) headers["Host"] = json::array{host};
    opts["headers"] = std::move(headers);
    m["http-opts"] = std::move(opts);
  } else if (network == "h2") {
    json::object opts;
    std::string path = q.Get("path");
    opts["path"] = path.empty() ? "/" : path;
    if (std::string host = q.Get("host"); !host.empty()) opts["host"] = json::array{host};
    m["h2-opts"] = std::move(opts);
  } else if (network == "grpc") {
    m["grpc-opts"] = json::object{{"grpc-service-name", q.Get("serviceName")}};
  } else if (network == "ws" || network == "httpupgrade") {
    json::object opts;
    // Host is written even when the parameter is empty, and the User-Agent comes from
    // RandUserAgent.
    opts["headers"] = json::object{{"User-Agent", RandUserAgent()}, {"Host", q.Get("host")}};
    opts["path"] = q.Get("path");
    // An ed that is not an integer refuses the whole link. For httpupgrade the number is checked
    // but its value is not used; it only switches fast open on.
    if (std::string ed = q.Get("ed"); !ed.empty()) {
      auto n = Atoi(ed);
      if (!n) return Fail(Errorf("bad WebSocket max early data size: {}", n.error()));
      if (network == "ws") {
        opts["max-early-data"] = *n;
        opts["early-data-header-name"] = "Sec-WebSocket-Protocol";
      } else {
        opts["v2ray-http-upgrade-fast-open"] = true;
      }
    }
    // Has to come after the ed block, so that an explicit header name replaces the default set
    // there.
    if (std::string eh = q.Get("eh"); !eh.empty()) opts["early-data-header-name"] = eh;
    m["ws-opts"] = std::move(opts);
  }
  return {};
}

// The warning for a link refused for a reason worth telling, its
// credentials masked.
std::string Rejected(const Error& err, std::string_view line, bool whole_authority) {
  return fmt::format("error:{} line:{}", err.Message(), detail::RedactLink(line, whole_authority));
}

// The WebSocket options of a VMess JSON object.
json::object VmessWsOpts(const json::object& o, const std::string& network) {
  // The path may carry its own query with early data settings, which are read out of it here. A
  // path that is missing, empty or not a text becomes "/", and one that cannot be parsed is handed
  // on unchanged.
  json::object opts;
  json::value path = "/";
  json::object headers;
  if (std::string host = NonEmptyText(o, "host"); !host.empty()) headers["Host"] = host;
  if (std::string raw = NonEmptyText(o, "path"); !raw.empty()) {
    path = MemberAsIs(o, "path");
    if (auto ref = ParsePathReference(raw)) {
      QueryParams q = ParseQuery(ref->raw_query).value_or(QueryParams());
      std::string ed = q.Get("ed");
      // Only an ed that is a whole number is taken out of the path: "/ws?ed=2048" on ws gives
      // max-early-data 2048 and a path without ed. Any other ed stays in the query and the link is
      // kept, whereas HandleVShareLink refuses it.
      if (auto n = Atoi(ed); !ed.empty() && n) {
        if (network == "ws") {
          opts["max-early-data"] = *n;
          opts["early-data-header-name"] = "Sec-WebSocket-Protocol";
        } else if (network == "httpupgrade") {
          opts["v2ray-http-upgrade-fast-open"] = true;
        }
        q.Remove("ed");
        ref->raw_query = q.Encode();
        // Read only next to a valid ed. It is not removed, so it also remains in the query of the
        // path.
        if (std::string eh = q.Get("eh"); !eh.empty()) opts["early-data-header-name"] = eh;
      }
      path = PathReferenceString(*ref);
    }
  }
  opts["path"] = std::move(path);
  opts["headers"] = std::move(headers);
  return opts;
}

// Converts the JSON form of a VMess link. Server, port and id are passed on with the type they
// have in the JSON, so a port may come out as a number or a text, and a missing one as null.
std::optional<json::object> ConvertVmessJSON(NameRegistry& names, std::string_view text) {
  json::parser p;
  boost::system::error_code ec;
  // Reads one whole value; what follows it is not looked at.
  p.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  json::value doc = p.release();
  if (!doc.is_object()) return std::nullopt;
  const json::object& o = doc.get_object();
  // A text member "ps" is the one thing the object must have. Without it the link is refused
  // before a name is taken.
  auto ps = TextMember(o, "ps");
  if (!ps) return std::nullopt;
  json::object m;
  m["name"] = UniqueName(names, *ps);
  m["type"] = "vmess";
  m["server"] = MemberAsIs(o, "add");
  m["port"] = MemberAsIs(o, "port");
  m["uuid"] = MemberAsIs(o, "id");
  // Only a missing aid becomes 0; an aid of null is passed on as null.
  if (const json::value* aid = o.if_contains("aid")) {
    m["alterId"] = PassThrough(*aid);
  } else {
    m["alterId"] = 0;
  }
  m["udp"] = true;
  m["xudp"] = true;
  // A starting value, which the tls member further down may turn to true.
  m["tls"] = false;
  m["skip-cert-verify"] = false;
  std::string scy = NonEmptyText(o, "scy");
  m["cipher"] = scy.empty() ? "auto" : scy;
  if (std::string sni = NonEmptyText(o, "sni"); !sni.empty()) m["servername"] = sni;

  std::optional<std::string> network;
  // A missing or non-text net leaves the network key out, and the function then returns before any
  // transport options are written.
  if (auto net = TextMember(o, "net")) {
    network = Lower(*net);
    // Follows the rule of the URL form: a type of "http" wins over net, and otherwise net "http"
    // is renamed to "h2".
    if (TextMember(o, "type") == std::optional<std::string>("http")) {
      network = "http";
    } else if (*network == "http") {
      network = "h2";
    }
    m["network"] = *network;
  }
  if (auto tls = TextMember(o, "tls")) {
    if (Lower(*tls).ends_with("tls")) m["tls"] = true;
    // Depends on tls being a text member, not on its value, so alpn is copied even when tls is an
    // empty text.
    if (auto alpn = TextMember(o, "alpn")) m["alpn"] = SplitList(*alpn, ',');
  }
  if (!network) return m;
  if (*network == "h2") {
    json::object opts;
    // A missing path becomes null here and in the grpc options, while the "http" network falls
    // back to "/".
    opts["path"] = MemberAsIs(o, "path");
    if (std::string host = NonEmptyText(o, "host"); !host.empty()) opts["host"] = json::array{host};
    m["h2-opts"] = std::move(opts);
  } else if (*network == "ws" || *network == "httpupgrade") {
    m["ws-opts"] = VmessWsOpts(o, *network);
  } else if (*network == "grpc") {
    m["grpc-opts"] = json::object{{"grpc-service-name", MemberAsIs(o, "path")}};
  } else if (*network == "http") {
    json::object opts;
    std::string path = NonEmptyText(o, "path");
    opts["path"] = json::array{path.empty() ? "/" : path};
    json::object headers;
    if (std::string host = NonEmptyText(o, "host"); !host.empty()) {
      headers["Host"] = json::array{host};
    }
    opts["headers"] = std::move(headers);
    m["http-opts"] = std::move(opts);
  }
  return m;
}

std::optional<json::object> ConvertVmess(NameRegistry& names, std::string_view line,
                                         std::string_view body, std::vector<std::string>& warnings) {
  // Once the body decodes as base64, the JSON form is the only one tried. The URL form contains
  // characters such as "@" and ":" that are outside the alphabet, so it fails to decode and goes
  // on below.
  if (auto decoded = detail::TryDecodeStdBase64(body)) return ConvertVmessJSON(names, *decoded);
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  json::object m;
  if (auto st = HandleVShareLink(names, *u, "vmess", m); !st) {
    warnings.push_back(Rejected(st.error(), line, false));
    return std::nullopt;
  }
  m["alterId"] = 0;
  // Read after HandleVShareLink, which does not look at this parameter because its meaning differs
  // between the two schemes: here it is the cipher, in ConvertVless a key of its own.
  std::string encryption = u->Query().Get("encryption");
  m["cipher"] = encryption.empty() ? "auto" : encryption;
  return m;
}

std::optional<json::object> ConvertVless(NameRegistry& names, std::string_view line,
                                         std::vector<std::string>& warnings) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  // Records that the host was base64. A warning must then mask the whole authority, because the
  // encoded text may hold credentials with no "@" to show where they end.
  bool encoded = false;
  // A host with a dot or a colon is outside the alphabet, so it does not decode and stays as
  // written. The replacement has to happen before HandleVShareLink reads the server and port.
  if (auto decoded = detail::TryDecodeStdBase64(u->host)) {
    u->host = std::move(*decoded);
    encoded = true;
  }
  json::object m;
  if (auto st = HandleVShareLink(names, *u, "vless", m); !st) {
    warnings.push_back(Rejected(st.error(), line, encoded));
    return std::nullopt;
  }
  QueryParams q = u->Query();
  if (std::string flow = q.Get("flow"); !flow.empty()) m["flow"] = Lower(flow);
  if (std::string enc = q.Get("encryption"); !enc.empty()) m["encryption"] = enc;
  return m;
}

// ---- trojan, tuic, hysteria, hysteria2, anytls ----

std::optional<json::object> ConvertTrojan(NameRegistry& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  json::object m;
  m["name"] = UniqueName(names, u->fragment);
  m["type"] = "trojan";
  m["server"] = u->Hostname();
  m["port"] = u->Port();
  m["password"] = u->username;
  m["udp"] = true;
  QueryParams q = u->Query();
  // ParseBool knows only a few spellings of true; anything else, an absent parameter included,
  // leaves certificate checks on.
  m["skip-cert-verify"] = ParseBool(q.Get("allowInsecure"));
  if (std::string sni = q.Get("sni"); !sni.empty()) m["sni"] = sni;
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) m["alpn"] = SplitList(alpn, ',');
  std::string network = Lower(q.Get("type"));
  // Any type is passed on by name, but only ws and grpc get options of their own. Without a type
  // the key is left out.
  if (!network.empty()) m["network"] = network;
  if (network == "ws") {
    m["ws-opts"] = json::object{{"path", q.Get("path")},
                                {"headers", json::object{{"User-Agent", RandUserAgent()}}}};
  } else if (network == "grpc") {
    m["grpc-opts"] = json::object{{"grpc-service-name", q.Get("serviceName")}};
  }
  std::string fp = q.Get("fp");
  // Set on every Trojan link, whereas HandleVShareLink sets it only when the link asks for TLS or
  // reality.
  m["client-fingerprint"] = fp.empty() ? "chrome" : fp;
  return m;
}

std::optional<json::object> ConvertTuic(NameRegistry& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  json::object m;
  m["name"] = UniqueName(names, u->fragment);
  m["type"] = "tuic";
  m["server"] = u->Hostname();
  m["port"] = u->Port();
  m["udp"] = true;
  // User info with a password part gives a uuid and a password; a single value without one is a
  // token. A link never produces both sets of keys.
  if (u->password) {
    m["uuid"] = u->username;
    m["password"] = *u->password;
  } else {
    m["token"] = u->username;
  }
  QueryParams q = u->Query();
  if (std::string cc = q.Get("congestion_control"); !cc.empty()) m["congestion-controller"] = cc;
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) m["alpn"] = SplitList(alpn, ',');
  if (std::string sni = q.Get("sni"); !sni.empty()) m["sni"] = sni;
  if (std::string mode = q.Get("udp_relay_mode"); !mode.empty()) m["udp-relay-mode"] = mode;
  if (q.Get("disable_sni") == "1") m["disable-sni"] = true;
  return m;
}

std::optional<json::object> ConvertHysteria(NameRegistry& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  QueryParams q = u->Query();
  json::object m;
  m["name"] = UniqueName(names, u->fragment);
  m["type"] = "hysteria";
  m["server"] = u->Hostname();
  m["port"] = u->Port();
  // Unlike alpn, the keys assigned directly are written even when their parameter is absent.
  m["sni"] = q.Get("peer");
  m["obfs"] = q.Get("obfs");
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) m["alpn"] = SplitList(alpn, ',');
  m["auth_str"] = q.Get("auth");
  m["protocol"] = q.Get("protocol");
  // The general form is preferred and the one in megabits is the fallback: up=50 with upmbps=100
  // gives "50".
  std::string up = q.Get("up");
  m["up"] = up.empty() ? q.Get("upmbps") : up;
  std::string down = q.Get("down");
  m["down"] = down.empty() ? q.Get("downmbps") : down;
  m["skip-cert-verify"] = ParseBool(q.Get("insecure"));
  return m;
}

std::optional<json::object> ConvertHysteria2(NameRegistry& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  QueryParams q = u->Query();
  json::object m;
  m["name"] = UniqueName(names, u->fragment);
  m["type"] = "hysteria2";
  m["server"] = u->Hostname();
  std::string port = u->Port();
  // A link without a port is accepted here and gets 443, where AnyTLS, HTTP and SOCKS links
  // without one are refused.
  m["port"] = port.empty() ? "443" : port;
  m["obfs"] = q.Get("obfs");
  m["obfs-password"] = q.Get("obfs-password");
  m["sni"] = q.Get("sni");
  m["skip-cert-verify"] = ParseBool(q.Get("insecure"));
  if (std::string alpn = q.Get("alpn"); !alpn.empty()) m["alpn"] = SplitList(alpn, ',');
  // Takes the user info as a whole and not just the user name, and leaves the key out when there
  // is none.
  if (std::string password = u->UserString(); !password.empty()) m["password"] = password;
  m["fingerprint"] = q.Get("pinSHA256");
  m["down"] = q.Get("down");
  m["up"] = q.Get("up");
  return m;
}

std::optional<json::object> ConvertAnyTLS(NameRegistry& names, std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  // With both parts present the password part is used and the user name is dropped; with a single
  // value, that value is the password.
  std::string password = u->password.value_or(u->username);
  std::string host = u->Hostname(), port = u->Port();
  // Checked before the name is taken, so a link refused here uses up none.
  if (host.empty() || port.empty()) return std::nullopt;
  QueryParams q = u->Query();
  json::object m;
  // A link without a fragment is named after its address, such as "a.com:443", and that name goes
  // through the registry too, so a second one becomes "a.com:443-01".
  m["name"] = UniqueName(names, u->fragment.empty() ? host + ":" + port : u->fragment);
  m["type"] = "anytls";
  m["server"] = host;
  m["port"] = port;
  m["password"] = password;
  m["sni"] = q.Get("sni");
  m["fingerprint"] = q.Get("hpkp");
  // Only "1" counts here, where the Hysteria converters accept the other spellings ParseBool
  // knows.
  m["skip-cert-verify"] = q.Get("insecure") == "1";
  m["udp"] = true;
  return m;
}

// ---- http, https, socks, socks5, socks5h ----

std::optional<json::object> ConvertHttpSocks(NameRegistry& names, std::string_view line,
                                             const std::string& scheme) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return std::nullopt;
  json::object m;
  m["name"] = UniqueName(names, u->fragment.empty() ? host + ":" + port : u->fragment);
  std::string username, password;
  if (std::string info = u->UserString(); !info.empty()) {
    // User info may be base64 of "user:password". A plain pair contains a colon, which is outside
    // the alphabet, so it fails to decode and is used as written.
    if (auto decoded = detail::TryDecodeStdBase64(info)) info = std::move(*decoded);
    // The fields are views into info, which ends with this if statement, so they are copied into
    // strings.
    auto fields = Split(info, ':');
    username = std::string(fields[0]);
    if (fields.size() == 2) password = std::string(fields[1]);
  }
  // The scheme chooses between two types: "http" and "https" share one and differ by the tls key
  // below, and the SOCKS spellings all become "socks5".
  bool http = scheme == "http" || scheme == "https";
  m["type"] = http ? "http" : "socks5";
  m["server"] = host;
  m["port"] = port;
  m["username"] = username;
  m["password"] = password;
  m["skip-cert-verify"] = true;
  if (scheme == "https") m["tls"] = true;
  return m;
}

std::optional<json::object> ConvertLine(NameRegistry& names, std::string_view line,
                                        std::vector<std::string>& warnings) {
  // The line must contain "://", which ConvertsV2Ray checks before calling. Otherwise sep would be
  // npos, and sep + 3 would wrap round to 2.
  size_t sep = line.find("://");
  std::string scheme = Lower(line.substr(0, sep));
  std::string_view body = line.substr(sep + 3);
  if (scheme == "ss") return ConvertSS(names, line);
  // Gets the body without the scheme because everything after "://" is base64; the others parse
  // the whole line as a URL, and VMess needs both.
  if (scheme == "ssr") return ConvertSSR(names, body);
  if (scheme == "vmess") return ConvertVmess(names, line, body, warnings);
  if (scheme == "vless") return ConvertVless(names, line, warnings);
  if (scheme == "trojan") return ConvertTrojan(names, line);
  if (scheme == "tuic") return ConvertTuic(names, line);
  if (scheme == "hysteria") return ConvertHysteria(names, line);
  if (scheme == "hy2" || scheme == "hysteria2") return ConvertHysteria2(names, line);
  if (scheme == "anytls") return ConvertAnyTLS(names, line);
  if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
      scheme == "socks5h") {
    return ConvertHttpSocks(names, line, scheme);
  }
  // An unknown scheme skips the line without a warning, so a list may mix known and unknown links.
  return std::nullopt;
}

}  // namespace

Result<std::vector<json::object>> ConvertsV2Ray(std::string_view payload,
                                                std::vector<std::string>& warnings) {
  // Needs a variable of its own: the lines below are views into this text.
  std::string text = DecodeBase64(payload);
  NameRegistry names;
  std::vector<json::object> out;
  for (std::string_view line : Split(text, '\n')) {
    // Removes trailing blanks and the carriage return of lines ending in CR LF; a line of blanks
    // only becomes empty and is skipped.
    size_t end = line.find_last_not_of(" \t\r");
    line = end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
    if (line.empty() || !Contains(line, "://")) continue;
    if (auto m = ConvertLine(names, line, warnings)) out.push_back(std::move(*m));
  }
  // Fails only when not one link could be converted. Warnings collected on the way stay with the
  // caller in either case.
  if (out.empty()) return Fail(Errorf("convert v2ray subscribe error: format invalid"));
  return out;
}

// Text that is not base64 comes back unchanged. That is how a plain list of links gets through,
// since the ":" of "://" is outside the alphabet.
std::string DecodeBase64(std::string_view bytes) {
  auto decoded = detail::TryDecodeStdBase64(bytes);
  return decoded ? std::move(*decoded) : std::string(bytes);
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  // A padded text, leaving line breaks aside, has a length divisible by four, and a text that
  // needs no padding reads the same in both forms. "QQ==" is read as padded and "QQ" as unpadded.
  bool padded = text.size() % 4 == 0;
  if (auto d = DecodeBase64As(text, {Base64Alphabet::kStd, padded})) return d;
  if (auto d = DecodeBase64As(text, {Base64Alphabet::kURL, padded})) return d;
  return Fail(Errorf("invalid base64-encoded string"));
}

namespace detail {

Result<std::string> TryDecodeStdBase64(std::string_view bytes) {
  // The unpadded form stops at the first "=", so padded text falls through to the second attempt.
  // If both fail, the caller gets the error of the padded one.
  if (auto d = DecodeBase64As(bytes, {Base64Alphabet::kStd, false})) return d;
  return DecodeBase64As(bytes, {Base64Alphabet::kStd, true});
}

std::string UrlSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A failed decoding and an empty input both give an empty text, so callers cannot tell them apart.
std::string DecodeUrlSafe(std::string_view text) {
  return DecodeBase64As(text, {Base64Alphabet::kURL, false}).value_or("");
}

std::string UniqueName(NameRegistry& registry, const std::string& name) {
  // try_emplace leaves an existing counter alone. The first "HK" keeps its name, and the next ones
  // become "HK-01" and "HK-02"; from 100 on the number simply takes more digits.
  auto [it, inserted] = registry.try_emplace(name, 0);
  if (inserted) return name;
  ++it->second;
  return fmt::format("{}-{:02d}", name, it->second);
}

bool ShadowsocksCipherAccepts(std::string_view method, std::string_view password) {
  static constexpr std::array<std::string_view, 22> kClassic = {
      "none",
      "aes-128-gcm",
      "aes-192-gcm",
      "aes-256-gcm",
      "chacha20-ietf-poly1305",
      "xchacha20-ietf-poly1305",
      "chacha8-ietf-poly1305",
      "xchacha8-ietf-poly1305",
      "aes-128-ccm",
      "aes-192-ccm",
      "aes-256-ccm",
      "aes-128-gcm-siv",
      "aes-256-gcm-siv",
      "aes-128-ctr",
      "aes-192-ctr",
      "aes-256-ctr",
      "aes-128-cfb",
      "aes-192-cfb",
      "aes-256-cfb",
      "rc4-md5",
      "chacha20-ietf",
      "xchacha20",
  };
  struct Modern {
    std::string_view name;
    size_t key_size;
  };
  static constexpr std::array<Modern, 4> kModern = {{
      {"2022-blake3-aes-128-gcm", 16},
      {"2022-blake3-aes-256-gcm", 32},
      {"2022-blake3-chacha20-poly1305", 32},
      {"2022-blake3-chacha8-poly1305", 32},
  }};
  // Case is ignored. For the names in kClassic any password is accepted, even an empty one; the
  // password is examined only for those in kModern.
  std::string lower = Lower(method);
  if (std::find(kClassic.begin(), kClassic.end(), lower) != kClassic.end() ||
      lower == "chacha20") {
    return true;
  }
  for (const auto& m : kModern) {
    if (lower != m.name) continue;
    // The password may be several keys joined by ":", and each must be padded standard base64 of
    // exactly key_size bytes: 16 bytes take 24 characters. An empty key decodes to 0 bytes and is
    // refused.
    for (std::string_view key : Split(password, ':')) {
      auto bytes = DecodeBase64As(key, {Base64Alphabet::kStd, true});
      if (!bytes || bytes->size() != m.key_size) return false;
    }
    return true;
  }
  return false;
}

std::string RedactLink(std::string_view line, bool whole_authority) {
  size_t sep = line.find("://");
  if (sep == std::string_view::npos) return std::string(line);
  size_t start = sep + 3;
  size_t end = line.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = line.size();
  std::string_view authority = line.substr(start, end - start);
  std::string out(line.substr(0, start));
  if (whole_authority) {
    // The last "@" divides user info from host, so an "@" inside a password is masked along with
    // the rest.
    out += "******";
  } else if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += "******";
    out += authority.substr(at);
  } else {
    out += authority;
  }
  out += line.substr(end);
  return out;
}

}  // namespace detail

}  // namespace tarvok::common::convert
