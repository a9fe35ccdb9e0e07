/*
 * Turns provider content into proxies. NewProxiesParser splits and compiles the filter texts once
 * into a Compiled record and returns a function that shares it; each call reads the bytes as YAML
 * or share links, then walks the entries once per filter pattern, drops what the excludes name,
 * applies the overrides to a copy and hands that to the proxy parser. Entries are matched and
 * deduplicated by the name they were written with, not the overridden one. An entry the proxy
 * parser refuses fails the whole content.
 */
#include "adapter/provider/parser.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/convert/converter.h"
#include "common/structure/document.h"
#include "lib/yaml/yaml.h"
#include "log/log.h"

namespace tarvok::adapter::provider {
namespace {

namespace json = boost::json;

// The content document: a list of proxy option maps under "proxies".
struct ProxySchema {
  // Empty when the key is missing, which Parse reports differently from a list with no entries.
  std::optional<std::vector<json::object>> Proxies;
};
TARVOK_RECORD(ProxySchema, (Proxies, "proxies"))

std::vector<std::string> SplitAt(std::string_view text, char sep) {
  // Keeps empty pieces and yields at least one: "" gives one empty piece, "a|" split at '|' gives
  // "a" and "".
  std::vector<std::string> out;
  while (true) {
    size_t at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text = text.substr(at + 1);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> TextOf(const json::object& entry, std::string_view key) {
  const json::value* v = entry.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The proxy list of the content: YAML first, share links when the bytes are
// not a YAML proxy document.
Result<std::optional<std::vector<json::object>>> ReadContent(std::string_view bytes) {
  Error yaml_error;
  auto doc = lib::yaml::Parse(bytes);
  if (doc) {
    ProxySchema schema;
    // Content that is valid YAML but does not fit the schema still gets the share link attempt,
    // while a document without the key returns here as nullopt.
    if (auto st = common::structure::DecodeDocument(*doc, &schema); st) return schema.Proxies;
    else yaml_error = st.error();
  } else {
    yaml_error = doc.error();
  }
  std::vector<std::string> warnings;
  auto links = common::convert::ConvertsV2Ray(bytes, warnings);
  for (const auto& w : warnings) log::Warnln("{}", w);
  if (!links) return Fail(Errorf("{}, {}", yaml_error, links.error()));
  return std::optional<std::vector<json::object>>(std::move(*links));
}

Status ApplyOverride(const OverrideSchema& o, json::object& entry) {
  if (o.TFO) entry["tfo"] = *o.TFO;
  if (o.MPTCP) entry["mptcp"] = *o.MPTCP;
  if (o.UDP) entry["udp"] = *o.UDP;
  if (o.UoT) entry["udp-over-tcp"] = *o.UoT;
  if (o.Up) entry["up"] = *o.Up;
  if (o.Down) entry["down"] = *o.Down;
  if (o.DialerProxy) entry["dialer-proxy"] = *o.DialerProxy;
  if (o.SkipCertVerify) entry["skip-cert-verify"] = *o.SkipCertVerify;
  if (o.Interface) entry["interface-name"] = *o.Interface;
  if (o.RoutingMark) entry["routing-mark"] = *o.RoutingMark;
  if (o.IPVersion) entry["ip-version"] = *o.IPVersion;
  if (!o.AdditionalPrefix && !o.AdditionalSuffix && !o.ProxyName) return {};
  // The name was checked to be text before the entry was taken.
  std::string name(entry["name"].as_string());
  if (o.AdditionalPrefix) name = *o.AdditionalPrefix + name;
  if (o.AdditionalSuffix) name += *o.AdditionalSuffix;
  if (o.ProxyName) {
    // Rules run in order on the name with prefix and suffix already added, each on the result of
    // the one before: "a1" with prefix "x-" and a rule "^x-a" to "b" becomes "b1".
    for (const auto& rule : *o.ProxyName) {
      const lib::regexp::Regexp* re = rule.Pattern.Get();
      if (!re) continue;
      auto replaced = re->ReplaceAll(name, rule.Target);
      if (!replaced) return Fail(Errorf("proxy name replace error: {}", replaced.error()));
      name = std::move(*replaced);
    }
  }
  entry["name"] = name;
  return {};
}

struct Compiled {
  // Kept because filters holds one pattern even for an empty text; only this tells whether a
  // filter was given.
  std::string filter_text;
  std::vector<std::shared_ptr<const lib::regexp::Regexp>> filters;
  std::vector<std::shared_ptr<const lib::regexp::Regexp>> excludes;
  std::vector<std::string> exclude_types;
  std::string dialer_proxy;
  OverrideSchema override_schema;
  ProxyParseFunc parse_proxy;
};

Result<ProxyList> Parse(const Compiled& c, std::string_view bytes) {
  auto content = ReadContent(bytes);
  if (!content) return Fail(content.error());
  if (!*content) return Fail(Errorf("file must have a `proxies` field"));
  const std::vector<json::object>& entries = **content;

  ProxyList out;
  std::set<std::string> taken;
  // Patterns form the outer loop, so the result is ordered by pattern first and by position in the
  // content second.
  for (const auto& filter : c.filters) {
    for (size_t idx = 0; idx < entries.size(); ++idx) {
      const json::object& entry = entries[idx];
      if (!c.exclude_types.empty()) {
        auto type = TextOf(entry, "type");
        if (!type) continue;
        bool excluded = std::any_of(c.exclude_types.begin(), c.exclude_types.end(),
                                    [&](const std::string& t) { return EqualFold(t, *type); });
        if (excluded) continue;
      }
      auto name = TextOf(entry, "name");
      if (!name) continue;
      bool excluded = std::any_of(c.excludes.begin(), c.excludes.end(),
                                  [&](const auto& re) { return re->Search(*name); });
      if (excluded) continue;
      if (!c.filter_text.empty() && !filter->Search(*name)) continue;
      if (taken.contains(*name)) continue;

      // The entries stay as written, since later patterns match them again.
      json::object copy = entry;
      // Set before the overrides, so an override's own dialer-proxy wins.
      if (!c.dialer_proxy.empty()) copy["dialer-proxy"] = c.dialer_proxy;
      if (auto st = ApplyOverride(c.override_schema, copy); !st) return Fail(st.error());
      auto proxy = c.parse_proxy(copy);
      // idx counts from 0 over all entries, skipped ones included.
      if (!proxy) return Fail(Errorf("proxy {} error: {}", idx, proxy.error()));
      taken.insert(*name);
      out.push_back(std::move(*proxy));
    }
  }
  if (out.empty()) {
    if (!c.filter_text.empty()) {
      return Fail(Errorf("doesn't match any proxy, please check your filter"));
    }
    return Fail(Errorf("file doesn't have any proxy"));
  }
  return out;
}

}  // namespace

Status Pattern::UnmarshalText(std::string_view text) {
  auto re = lib::regexp::Regexp::Compile(text);
  if (!re) return Fail(re.error());
  // Reached only when the text compiled; a failure leaves the earlier pattern in place.
  re_ = std::move(*re);
  return {};
}

Result<ProxiesParser> NewProxiesParser(std::string filter, std::string exclude_filter,
                                       std::string exclude_type, std::string dialer_proxy,
                                       OverrideSchema override_schema, ProxyParseFunc parse_proxy) {
  auto c = std::make_shared<Compiled>();
  // The guards on both excludes matter because splitting an empty text gives one empty piece: as a
  // type it would drop entries without a type, as a pattern it would match each name and exclude
  // everything.
  if (!exclude_type.empty()) c->exclude_types = SplitAt(exclude_type, '|');
  if (!exclude_filter.empty()) {
    for (const auto& piece : SplitAt(exclude_filter, '`')) {
      auto re = lib::regexp::Regexp::Compile(piece);
      if (!re) return Fail(Errorf("invalid excludeFilter regex: {}", re.error()));
      c->excludes.push_back(std::move(*re));
    }
  }
  // No guard here: an empty filter must leave one pattern, or the outer loop in Parse would not
  // run at all.
  for (const auto& piece : SplitAt(filter, '`')) {
    auto re = lib::regexp::Regexp::Compile(piece);
    if (!re) return Fail(Errorf("invalid filter regex: {}", re.error()));
    c->filters.push_back(std::move(*re));
  }
  c->filter_text = std::move(filter);
  c->dialer_proxy = std::move(dialer_proxy);
  c->override_schema = std::move(override_schema);
  c->parse_proxy = std::move(parse_proxy);
  return ProxiesParser([c](std::string_view bytes) { return Parse(*c, bytes); });
}

}  // namespace tarvok::adapter::provider
