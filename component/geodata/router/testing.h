// Builders of .dat fixtures for tests, written through the generated
// messages.
//
//   std::string dat = testing::SiteFile({testing::Site("cn", {{Domain::Full, "a.cn"}})});
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "component/geodata/router/config.pb.h"
#include "lib/netip/netip.h"

namespace tarvok::component::geodata::router::testing {

// One rule of a site list. The default for attrs lets a test leave it out, as in {Domain::Full,
// "a.cn"}.
struct Entry {
  Domain::Type type;
  std::string value;
  std::vector<std::string> attrs = {};
};

inline GeoSite Site(std::string code, const std::vector<Entry>& entries) {
  GeoSite s;
  s.set_country_code(std::move(code));
  for (const auto& e : entries) {
    Domain* d = s.add_domain();
    d->set_type(e.type);
    d->set_value(e.value);
    // An attribute is written as its key with the boolean value true; other kinds of value cannot
    // be expressed through Entry.
    for (const auto& a : e.attrs) {
      auto* attr = d->add_attribute();
      attr->set_key(a);
      attr->set_bool_value(true);
    }
  }
  return s;
}

// prefixes as text ("10.0.0.0/8"); IPv4 ones are stored as 4 bytes.
inline GeoIP Ip(std::string code, const std::vector<std::string>& prefixes) {
  GeoIP g;
  g.set_country_code(std::move(code));
  for (const auto& p : prefixes) {
    auto prefix = lib::netip::MustParsePrefix(p);
    CIDR* c = g.add_cidr();
    if (prefix.Addr().Is4()) {
      auto b = prefix.Addr().As4();
      c->set_ip(std::string(b.begin(), b.end()));
    } else {
      auto b = prefix.Addr().As16();
      c->set_ip(std::string(b.begin(), b.end()));
    }
    c->set_prefix(static_cast<uint32_t>(prefix.Bits()));
  }
  return g;
}

// Entries are copied in the order given, which matters to readers that take the first entry with a
// matching code. No sites give an empty string.
inline std::string SiteFile(const std::vector<GeoSite>& sites) {
  GeoSiteList list;
  for (const auto& s : sites) *list.add_entry() = s;
  return list.SerializeAsString();
}

// The address counterpart of SiteFile, with the same order and the same result for an empty list.
inline std::string IpFile(const std::vector<GeoIP>& ips) {
  GeoIPList list;
  for (const auto& g : ips) *list.add_entry() = g;
  return list.SerializeAsString();
}

}  // namespace tarvok::component::geodata::router::testing
