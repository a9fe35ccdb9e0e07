// The reader against Debian's mmdblookup on the same files: both must read
// the fixtures of testing.h alike, which also checks the fixture writer.
#include <sstream>

#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/testing.h"

namespace tarvok::component::mmdb {
namespace {

using testing::Array;
using testing::Map;
using testing::Value;
using testing::Writer;
using common::testutil::RunCommand;
using common::testutil::TempDir;

// The texts and numbers mmdblookup printed, in order; none for "Could not
// find an entry".
std::vector<std::string> Printed(const std::string& out) {
  std::vector<std::string> values;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // A value line is indentation, the value, a space and its type in angle brackets. Lines with
    // only braces or brackets have no type and are skipped, as are blank ones. Searching for the
    // type from the right keeps a text that itself contains " <" in one piece.
    const size_t start = line.find_first_not_of(' ');
    const size_t tag = line.rfind(" <");
    if (start == std::string::npos || tag == std::string::npos || tag <= start) continue;
    const std::string kind = line.substr(tag + 2);
    std::string v = line.substr(start, tag - start);
    // The quotes are the tool's, not part of the value: "US" in quotes becomes US. The length
    // check stops a lone quote from counting as both the opening and the closing one.
    if (kind == "utf8_string>" && v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      values.push_back(v.substr(1, v.size() - 2));
    } else if (kind.starts_with("uint")) {
      values.push_back(v);
    }
  }
  return values;
}

// An empty path asks for the whole record, so a list such as cn, private comes back as two entries
// and a bare text as one.
std::vector<std::string> Lookup(const std::string& tool, const std::string& file,
                                const std::string& addr, std::vector<std::string> path) {
  std::vector<std::string> argv{tool, "--file", file, "--ip", addr};
  argv.insert(argv.end(), path.begin(), path.end());
  return Printed(RunCommand(argv).output);
}

TEST(MmdbPeer, MmdblookupAgreesOnEveryFixture) {
  const std::string tool = common::testutil::FindProgram("mmdblookup");
  if (tool.empty()) GTEST_SKIP() << "mmdblookup (mmdb-bin) is not installed";
  TempDir dir("mmdb");
  const std::vector<std::string> addrs{"203.0.113.9", "198.51.100.1", "192.0.2.1", "10.0.0.1",
                                       "2001:db8::1", "::1"};

  int found = 0;  // lookups where the peer found a record
  Writer maxmind("GeoLite2-Country");
  maxmind.Insert("203.0.113.0/24", Map{{"country", Map{{"iso_code", "US"}}}});
  maxmind.Insert("2001:db8::/32", Map{{"country", Map{{"iso_code", "DE"}}}});
  Writer sing("sing-geoip");
  sing.Insert("203.0.113.0/24", "CN");
  sing.Insert("198.51.100.0/24", "jp");
  Writer quenzo("Quenzo-geoip0");
  quenzo.Insert("203.0.113.0/24", Array{Value("cn"), Value("private")});
  quenzo.Insert("198.51.100.0/24", "jp");
  quenzo.Insert("2001:db8::/32", Array{Value("de")});
  for (auto [name, w] : {std::pair{"maxmind", &maxmind}, {"sing", &sing}, {"quenzo", &quenzo}}) {
    const std::string file = dir.File(name).string();
    w->Save(file);
    auto r = Reader::Open(file);
    ASSERT_TRUE(r) << r.error().Message();
    IPReader reader(*r, KindOf((*r)->DatabaseType()));
    for (const auto& a : addrs) {
      // Only the MaxMind layout nests its code in maps and needs a path; the other two kinds store
      // the code or codes as the record itself.
      auto peer = reader.kind() == Kind::kMaxMind ? Lookup(tool, file, a, {"country", "iso_code"})
                                                  : Lookup(tool, file, a, {});
      // LookupCode lowers codes of this kind only, so the peer's US has to become us before
      // comparing. The sing record CN must match as it stands.
      if (reader.kind() == Kind::kMaxMind) {
        for (auto& s : peer) {
          for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
      }
      found += !peer.empty();
      EXPECT_EQ(reader.LookupCode(lib::netip::MustParseAddr(a)), peer) << name << " " << a;
    }
  }

  struct AsnCase {
    const char* type;
    Map record;
    std::vector<std::string> number_path;
    std::vector<std::string> org_path;
  } asn_cases[] = {
      {"GeoLite2-ASN",
       Map{{"autonomous_system_number", Value(uint32_t{64500})},
           {"autonomous_system_organization", "Example Org"}},
       {"autonomous_system_number"},
       {"autonomous_system_organization"}},
      {"DBIP-ASN-Lite (compat=GeoLite2-ASN)",
       Map{{"autonomous_system_number", Value(uint32_t{4200000000u})},
           {"autonomous_system_organization", "Big Org"}},
       {"autonomous_system_number"},
       {"autonomous_system_organization"}},
      {"ipinfo generic_asn_free.mmdb", Map{{"asn", "AS64500"}, {"name", "Example Net"}}, {"asn"},
       {"name"}},
  };
  for (auto& c : asn_cases) {
    Writer w(c.type);
    w.Insert("203.0.113.0/24", c.record);
    // All cases share one file name. The readers are locals of the loop body, so the previous
    // mapping is gone before Save truncates the file again.
    const std::string file = dir.File("asn.mmdb").string();
    w.Save(file);
    auto r = Reader::Open(file);
    ASSERT_TRUE(r) << r.error().Message();
    ASNReader reader(*r);
    for (const auto& a : addrs) {
      auto number = Lookup(tool, file, a, c.number_path);
      auto org = Lookup(tool, file, a, c.org_path);
      auto [got_number, got_org] = reader.LookupASN(lib::netip::MustParseAddr(a));
      const bool ipinfo = std::string_view(c.type).starts_with("ipinfo");
      // Where the peer finds nothing, LookupASN still tells the layouts apart: "0" for the
      // GeoLite2 types, an empty text for IPinfo.
      std::string want_number = number.empty() ? (ipinfo ? "" : "0") : number[0];
      // LookupASN drops the AS prefix, so the peer's AS64500 is cut to 64500. An empty text must
      // be left out, since substr(2) on it would throw.
      if (ipinfo && !want_number.empty()) want_number = want_number.substr(2);
      EXPECT_EQ(got_number, want_number) << c.type << " " << a;
      found += !org.empty();
      EXPECT_EQ(got_org, org.empty() ? "" : org[0]) << c.type << " " << a;
    }
  }
  // Two readers that both find nothing would agree everywhere, so the hits are counted too: 2 for
  // maxmind, 2 for sing, 3 for quenzo and 1 for each of the three ASN cases. Adding a fixture or
  // an address that hits changes this total.
  EXPECT_EQ(found, 10) << "the peer read the fixtures";
}

}  // namespace
}  // namespace tarvok::component::mmdb
