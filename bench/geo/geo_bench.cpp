// Geo rules against their floor, each measured beside its baseline in the
// same run:
//  - a GEOIP rule in MMDB mode on a fresh connection against the bare
//    libmaxminddb lookup and decode of the same address;
//  - 20 GEOIP rules on one connection against one rule (the per-connection
//    code list makes the other 19 cheap);
//  - GEOSITE ApplyDomain on a list of 1k against 100k entries.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "component/geodata/geodata.h"
#include "component/geodata/router/config.pb.h"
#include "component/geodata/router/router.h"
#include "component/geodata/router/testing.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/testing.h"
#include "constant/metadata.h"
#include "constant/path.h"
#include "rules/common/geo.h"

namespace {

namespace mt = tarvok::component::mmdb::testing;
namespace geodata = tarvok::component::geodata;
using tarvok::constant::Metadata;

// A country database of 4096 /24 networks, in a home directory of its own.
const std::string& Home() {
  // The initializer runs once per process, on the first call, so the database is written and the
  // home directory set before any caller gets the path.
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "geo-bench").string();
    std::filesystem::create_directories(d);
    mt::Writer w("GeoLite2-Country");
    for (int i = 0; i < 4096; ++i) {
      w.Insert(fmt::format("10.{}.{}.0/24", i / 256, i % 256),
               mt::Map{{"country", mt::Map{{"iso_code", i % 2 ? "CN" : "US"}}}});
    }
    w.Save(d + "/Country.mmdb");
    tarvok::constant::EnginePath().SetHomeDir(d);
    return d;
  }();
  return dir;
}

std::vector<tarvok::lib::netip::Addr> Addresses() {
  std::vector<tarvok::lib::netip::Addr> out;
  for (int i = 0; i < 1024; ++i) {
    out.push_back(tarvok::lib::netip::MustParseAddr(fmt::format("10.{}.{}.7", (i * 7) % 16, (i * 13) % 256)));
  }
  return out;
}

void BM_RawLookupAndDecode(benchmark::State& state) {
  MMDB_s db;
  if (MMDB_open((Home() + "/Country.mmdb").c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) {
    state.SkipWithError("open");
    return;
  }
  auto addrs = Addresses();
  size_t i = 0, cn = 0;
  for (auto _ : state) {
    // The index wraps around the prepared list, so building and parsing addresses stays outside
    // the timed loop.
    auto a = addrs[i++ % addrs.size()].As4();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, a.data(), 4);
    int err = 0;
    auto res = MMDB_lookup_sockaddr(&db, reinterpret_cast<sockaddr*>(&sa), &err);
    MMDB_entry_data_s d{};
    // The entry is meaningful only when found_entry is set, hence the order of the tests. The key
    // path is variadic and ends at the null pointer, cast to the type of the other arguments.
    if (res.found_entry &&
        MMDB_get_value(&res.entry, &d, "country", "iso_code", static_cast<const char*>(nullptr)) == MMDB_SUCCESS &&
        d.has_data) {
      // The string in the database has no terminating NUL, so its length must come from data_size.
      std::string code(d.utf8_string, d.data_size);
      for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      cn += code == "cn";
    }
  }
  // Using the sum after the loop keeps the compiler from dropping the comparisons as dead code.
  benchmark::DoNotOptimize(cn);
  MMDB_close(&db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLookupAndDecode);

void BM_GeoIPRule(benchmark::State& state) {
  // Called for its side effects: the database and the home directory must be in place before the
  // rules are created.
  Home();
  geodata::SetGeodataMode(false);
  const int rules = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<tarvok::rules::common::GEOIP>> list;
  for (int r = 0; r < rules; ++r) {
    // Only the last rule asks for a code that the database holds. With 20 rules, x0 to x18 match
    // nothing and the twentieth is cn; with one rule, that one is cn.
    auto rule = tarvok::rules::common::NewGEOIP(r + 1 == rules ? "cn" : fmt::format("x{}", r), "P", false, true);
    if (!rule) {
      state.SkipWithError("rule");
      return;
    }
    list.push_back(*rule);
  }
  auto addrs = Addresses();
  size_t i = 0, hits = 0;
  Metadata m;
  const tarvok::constant::RuleMatchHelper helper;
  for (auto _ : state) {
    // A new connection: its code list is not looked up yet.
    m.DstGeoIP.reset();
    m.DstIP = addrs[i++ % addrs.size()];
    // There is no early exit on a match, so each connection pays for the whole list.
    for (const auto& r : list) hits += r->Match(m, helper).matched;
  }
  benchmark::DoNotOptimize(hits);
  // An item is one connection, not one rule evaluation, so the 1-rule and 20-rule rates compare
  // directly.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeoIPRule)->Arg(1)->Arg(20);

void BM_ApplyDomain(benchmark::State& state) {
  using tarvok::component::geodata::router::Domain;
  std::vector<tarvok::component::geodata::router::testing::Entry> entries;
  for (int64_t i = 0; i < state.range(0); ++i) {
    // Entries alternate between the two domain types and share 97 parent names: i = 98 gives the
    // root domain host98.example1.com.
    entries.push_back({i % 2 ? Domain::Full : Domain::RootDomain, fmt::format("host{}.example{}.com", i, i % 97)});
  }
  auto site = tarvok::component::geodata::router::testing::Site("x", entries);
  // The matcher is built once before the timed loop, so the result shows lookup cost without
  // construction.
  auto m = tarvok::component::geodata::router::NewSuccinctMatcherGroup(site.domain());
  if (!m) {
    state.SkipWithError("build");
    return;
  }
  std::vector<std::string> probes;
  for (int i = 0; i < 1024; ++i) {
    probes.push_back(i % 2 ? fmt::format("www.host{}.example{}.com", i, i % 97) : fmt::format("miss{}.example.net", i));
  }
  size_t i = 0, hits = 0;
  // Both list sizes get the same 1024 probes, leaving the number of entries as the only difference
  // between the runs.
  for (auto _ : state) hits += (*m)->ApplyDomain(probes[i++ % probes.size()]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyDomain)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
