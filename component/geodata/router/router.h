// The matchers built from one entry of a GeoSite or GeoIP file: a site list
// becomes a DomainMatcher, a country's prefixes an IPMatcher. A built
// matcher never changes and is read by any number of tasks at once.
//
//   auto m = NewSuccinctMatcherGroup(site.domain());
//   if (m && (*m)->ApplyDomain("www.example.com")) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/netip/netip.h"
#include "lib/runtime/error.h"

// The message types are declared only, so that users of the matchers need
// not see the generated code; component/geodata/router/config.pb.h defines
// them.
namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace tarvok::component::geodata::router {

class Domain;
class CIDR;
using lib::runtime::Result;
using DomainList = google::protobuf::RepeatedPtrField<Domain>;
using CIDRList = google::protobuf::RepeatedPtrField<CIDR>;

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // The number of file entries the matcher was built from.
  virtual int Count() const = 0;
};

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual int Count() const = 0;
  virtual bool Match(const lib::netip::Addr& addr) const = 0;
};

using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// Domain and Full entries go into a succinct set (which lowers the queried
// name), Plain and Regex entries become single matchers tried on the name as
// given. Entries of an unknown type are skipped but counted. Fails with the
// expression's compile error or the set's insertion error.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const DomainList& domains);
// One perfect-hash group over every entry; the name is lowered before the
// match. Fails with "unsupported domain type %v" for an unknown type.
Result<DomainMatcherPtr> NewMphMatcherGroup(const DomainList& domains);
DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr matcher);

// Fails with "error when loading GeoIP: invalid IP: %s" for an address that
// is neither 4 nor 16 bytes, and "error when loading GeoIP: %w" around the
// set's refusal of a prefix longer than the address.
Result<IPMatcherPtr> NewGeoIPMatcher(const CIDRList& cidrs);
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr matcher);

// "Plain", "Regex", "Domain", "Full"; any other number as its decimal text.
std::string TypeText(int type);

}  // namespace tarvok::component::geodata::router
