/*
 * Tests the matcher caches, the settings and the Init downloads against real .dat and MMDB bytes
 * written to a home directory or served over loopback HTTP. Caches, settings and loader registry
 * are process-wide, so the fixture resets the caches and the main settings around each test.
 * Sharing is checked in two ways: by comparing matcher pointers and by counting builds or loader
 * calls. One test holds a build open at a gate to observe a second request joining it.
 */
#include "component/geodata/geodata.h"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "component/geodata/router/loader.h"
#include "component/geodata/router/testing.h"
#include "component/geodata/standard/standard.h"
#include "component/geodata/testing.h"
#include "component/http/testing.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/testing.h"
#include "log/testing.h"

namespace tarvok::component::geodata {
namespace {

using router::Domain;
using router::testing::Ip;
using router::testing::Site;
using testing::Home;
using log::testing::LogCapture;
using http::testing::Reply;

// Every test starts from empty caches and the start settings.
class Geodata : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Runs before and after each test so that nothing leaks either way. The download URLs are not
  // reset, so a test that downloads sets its own.
  static void Reset() {
    ClearGeoSiteCache();
    ClearGeoIPCache();
    SetLoader("memconservative");
    SetSiteMatcher("succinct");
    SetGeodataMode(false);
  }
  Home home_;
};

// The attributes give each filter its own count: "news" has 3 entries, "news@ads@cn" keeps 1 and
// "news@missing" none. The "cn" list is needed too, because the check of a downloaded file loads
// the matcher for "CN".
std::string NewsFile() {
  return router::testing::SiteFile(
      {Site("news", {{Domain::Full, "both.example", {"ads", "CN"}},
                     {Domain::Full, "ads-only.example", {"ads"}},
                     {Domain::Full, "plain.example"}}),
       Site("cn", {{Domain::RootDomain, "example.cn"}})});
}

TEST_F(Geodata, CodesShareMatchersByKey) {
  home_.Write("GeoSite.dat", NewsFile());
  // The counter runs for the whole process, so only the difference from this value means anything.
  const uint64_t before = detail::Builds();
  auto a = LoadGeoSiteMatcher("CN");
  ASSERT_TRUE(a) << a.error().Message();
  auto b = LoadGeoSiteMatcher("cn");
  auto c = LoadGeoSiteMatcher(" cn ");
  // Compares pointers: equal means the very same matcher, not merely one with equal content.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(detail::Builds(), before + 1);
  auto negated = LoadGeoSiteMatcher("!cn");
  ASSERT_TRUE(negated);
  EXPECT_TRUE((*a)->ApplyDomain("www.example.cn"));
  EXPECT_FALSE((*negated)->ApplyDomain("www.example.cn"));
  EXPECT_EQ(detail::Builds(), before + 1) << "the negation wraps the cached matcher";

  // "!" passes the first emptiness check and fails the second, once its prefix is gone. The
  // message quotes the lowered but untrimmed code, hence the two spaces for " @ads".
  struct Case {
    const char* code;
    const char* error;
  } errors[] = {{"", "country code could not be empty"},
                {"!", "country code could not be empty"},
                {"@ads", "empty listname in rule: @ads"},
                {" @ads", "empty listname in rule:  @ads"}};
  for (const auto& e : errors) {
    auto r = LoadGeoSiteMatcher(e.code);
    ASSERT_FALSE(r) << e.code;
    EXPECT_EQ(r.error().Message(), e.error);
  }
}

TEST_F(Geodata, AttributeFilters) {
  home_.Write("GeoSite.dat", NewsFile());
  LogCapture logs;
  // An entry must carry both attributes. "ads-only.example" has only the first, and the entry's
  // "CN" matches the lowered name "cn".
  auto both = LoadGeoSiteMatcher("news@ads@CN");
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ((*both)->Count(), 1);
  EXPECT_TRUE((*both)->ApplyDomain("both.example"));
  EXPECT_FALSE((*both)->ApplyDomain("ads-only.example"));
  auto again = LoadGeoSiteMatcher("NEWS@ ads @cn");
  EXPECT_EQ(*both, *again) << "keyed news@ads,cn";

  // The empty attribute is dropped, so this is the whole list of 3 entries, stored under the plain
  // key "news".
  auto lone = LoadGeoSiteMatcher("news@");
  ASSERT_TRUE(lone);
  EXPECT_EQ((*lone)->Count(), 3);
  EXPECT_EQ(logs.Count(log::LogLevel::kWarning, "empty attribute list: news@"), 1);
  EXPECT_EQ(*LoadGeoSiteMatcher("news"), *lone);
  (void)LoadGeoSiteMatcher("news@");
  EXPECT_EQ(logs.Count(log::LogLevel::kWarning, "empty attribute list"), 1) << "cached: no log";

  // A filter that keeps nothing still succeeds, with a count of 0 and a warning.
  auto none = LoadGeoSiteMatcher("news@missing");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->Count(), 0);
  EXPECT_EQ(logs.Count(log::LogLevel::kWarning, "attribute match no rule: geosite: news@missing"), 1);
}

TEST_F(Geodata, SettingsAndRegistry) {
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  // The setter accepts an unknown name as it is; the error appears only when a load below looks
  // the loader up.
  SetLoader("nope");
  EXPECT_EQ(LoaderName(), "nope");
  home_.Write("GeoSite.dat", NewsFile());
  auto r = LoadGeoSiteMatcher("cn");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unable to locate GeoData loader nope");
  // The short form is translated by SetLoader alone; the registry has no entry under it.
  EXPECT_FALSE(GetGeoDataLoader("memc"));
  auto s1 = GetGeoDataLoader("standard");
  auto s2 = GetGeoDataLoader("standard");
  ASSERT_TRUE(s1 && s2);
  // Loaders are not shared: each lookup runs the creator again.
  EXPECT_NE(s1->get(), s2->get());

  for (auto [in, want] : {std::pair{"hybrid", "mph"}, {"mph", "mph"}, {"", "succinct"},
                          {"succinct", "succinct"}, {"other", "succinct"}}) {
    SetSiteMatcher(in);
    EXPECT_EQ(SiteMatcher(), want) << in;
  }
  EXPECT_EQ(Verify("other.dat").error().Message(), "not support name");
}

// A loader whose first calls fail until the test lets them go.
class Gate {
 public:
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};
  std::atomic<int> calls{0};
  std::atomic<bool> succeed{false};
};

class GatedLoader final : public router::LoaderImplementation {
 public:
  explicit GatedLoader(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  Result<router::CIDRList> LoadIPByBytes(std::string_view, std::string_view) override {
    return lib::runtime::Fail("no");
  }
  Result<router::CIDRList> LoadIPByPath(std::string_view, std::string_view) override {
    // Counted before the wait, so the test can tell that a build has arrived while it is still
    // held.
    ++g_->calls;
    g_->opened.wait();
    // Read after the gate opens, so the outcome is decided by what the test has set by then.
    if (!g_->succeed) return lib::runtime::Fail("transient failure");
    return Ip("cn", {"10.0.0.0/8"}).cidr();
  }
  Result<router::DomainList> LoadSiteByBytes(std::string_view, std::string_view) override {
    return lib::runtime::Fail("no");
  }
  Result<router::DomainList> LoadSiteByPath(std::string_view, std::string_view) override {
    return lib::runtime::Fail("no");
  }

 private:
  std::shared_ptr<Gate> g_;
};

// A failed build, shared or not, reaches its waiters and is then
// forgotten: the next request builds again.
TEST_F(Geodata, SharedFailureIsNotKept) {
  auto gate = std::make_shared<Gate>();
  // The creator stays in the process-wide registry after the test, so it holds the gate by
  // shared_ptr instead of referring to a local.
  RegisterGeoDataLoaderImplementationCreator("gated",
                                             [gate] { return std::make_unique<GatedLoader>(gate); });
  SetLoader("gated");
  // launch::async is required: a deferred task would not start before get(), and the loader would
  // not be reached while the test polls.
  auto first = std::async(std::launch::async, [] { return LoadGeoIPMatcher("cn"); });
  // Polls for up to about one second, 500 rounds of 2 ms, until the first build is inside the
  // loader.
  for (int i = 0; i < 500 && gate->calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(gate->calls.load(), 1);
  // The first build is held at the gate; the second request of the same
  // key must join it rather than build again.
  std::atomic<bool> asking{false};
  auto second = std::async(std::launch::async, [&asking] {
    asking = true;
    return LoadGeoIPMatcher("CN");
  });
  for (int i = 0; i < 500 && !asking.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // asking is set just before the call, so the thread may not have reached the cache yet. The
  // pause gives it time to join the held build or, if sharing were broken, to raise calls to 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gate->calls.load(), 1) << "the second request built on its own";
  gate->open.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().Message(), "transient failure");
  EXPECT_EQ(b.error().Message(), "transient failure");
  EXPECT_EQ(gate->calls.load(), 1) << "one build served both";
  // The gate is already open, so the next build runs through at once. Its success shows that the
  // earlier failure was not stored under "cn".
  gate->succeed = true;
  auto c = LoadGeoIPMatcher("cn");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE((*c)->Match(lib::netip::MustParseAddr("10.1.1.1")));
}

TEST_F(Geodata, LoadGeoIPMatcherAndClear) {
  home_.Write("GeoIP.dat", router::testing::IpFile({Ip("us", {"8.0.0.0/8"}), Ip("cn", {"1.0.0.0/8"})}));
  auto cn = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_TRUE((*cn)->Match(lib::netip::MustParseAddr("1.2.3.4")));
  auto not_cn = LoadGeoIPMatcher("!cn");
  EXPECT_FALSE((*not_cn)->Match(lib::netip::MustParseAddr("1.2.3.4")));
  home_.Write("GeoIP.dat", router::testing::IpFile({Ip("cn", {"2.0.0.0/8"})}));
  EXPECT_EQ(*LoadGeoIPMatcher("cn"), *cn) << "cached until cleared";
  ClearGeoIPCache();
  auto fresh = LoadGeoIPMatcher("cn");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Match(lib::netip::MustParseAddr("2.2.3.4")));
  // The file now lists only cn, so "xx" fails in the loader, while "" is refused before any load.
  EXPECT_FALSE(LoadGeoIPMatcher("xx"));
  EXPECT_FALSE(LoadGeoIPMatcher(""));
}

// Init downloads through a loopback server; whatever fails, the file on
// disk is either absent or the last good one.
TEST_F(Geodata, InitGeoSiteDownloadsAndKeepsTheOldFile) {
  // Picks the server's next reply. It is atomic because the handler runs while this thread is
  // blocked in InitGeoSite.
  std::atomic<int> mode{0};
  const std::string good = NewsFile();
  // A well-formed file that fails the check only because it has no "cn" list.
  const std::string no_cn = router::testing::SiteFile({Site("us", {{Domain::Full, "a.us"}})});
  http::testing::Server server([&](const http::testing::SeenRequest&) {
    switch (mode.load()) {
      case 0: return Reply(404, "Not Found", {}, "<html>not here</html>");
      case 1: return Reply(200, "OK", {}, no_cn);
      case 2:  // a cut body: the length promises more than arrives
        // The bytes sent are the complete good file, so only the 10 missing bytes of the promised
        // length can give the failure away.
        return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", good.size() + 10, good);
      default: return Reply(200, "OK", {}, good);
    }
  });
  SetGeoSiteUrl(server.Url("/geosite.dat"));
  LogCapture logs;

  auto st = InitGeoSite();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "can't download GeoSite.dat: 404 Not Found");
  EXPECT_TRUE(GeoSiteEnable()) << "set even when Init fails";
  EXPECT_FALSE(std::filesystem::exists(home_.Path("GeoSite.dat")));

  mode = 1;
  st = InitGeoSite();
  ASSERT_FALSE(st) << "a download without cn fails its check";
  EXPECT_TRUE(st.error().Message().starts_with("can't download GeoSite.dat: ")) << st.error().Message();
  EXPECT_FALSE(std::filesystem::exists(home_.Path("GeoSite.dat")));

  // An invalid file in place stays until a good download replaces it.
  home_.Write("GeoSite.dat", no_cn);
  // Each kind of bad reply in turn must leave the old bytes untouched, even though those bytes
  // fail the check themselves.
  for (int m : {0, 1, 2}) {
    mode = m;
    EXPECT_FALSE(InitGeoSite()) << m;
    EXPECT_EQ(home_.Read("GeoSite.dat"), no_cn) << m;
  }
  // One warning for each round of the loop; the two earlier calls found no file, so they had
  // nothing to call invalid.
  EXPECT_GE(logs.Count(log::LogLevel::kWarning, "GeoSite.dat invalid, remove and download: "), 3);
  mode = 3;
  st = InitGeoSite();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(home_.Read("GeoSite.dat"), good);
  auto cn = LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(cn);
  EXPECT_TRUE((*cn)->ApplyDomain("a.example.cn"));
  // Counts files with "download" in their name, to show that neither failed nor successful
  // attempts leave a temporary file behind.
  int leftovers = 0;
  for (auto& e : std::filesystem::directory_iterator(home_.Dir())) {
    leftovers += e.path().filename().string().find("download") != std::string::npos;
  }
  EXPECT_EQ(leftovers, 0);
  EXPECT_TRUE(InitGeoSite()) << "verified: no download";
  // One request for the 404, one for the file without cn, three in the loop and one for the good
  // file make 6. The last InitGeoSite adds none.
  EXPECT_EQ(server.Requests().size(), 6u);
}

TEST_F(Geodata, InitGeoIPFollowsTheMode) {
  mmdb::testing::Writer w("GeoLite2-Country");
  w.Insert("1.0.0.0/8", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", "CN"}}}});
  const std::string db = w.Bytes();
  const std::string dat = router::testing::IpFile({Ip("cn", {"1.0.0.0/8"})});
  http::testing::Server server([&](const http::testing::SeenRequest& r) {
    // A 200 with an empty body must fail as "no data" and not be taken for a database.
    if (r.target == "/empty") return Reply(200, "OK", {}, "");
    return Reply(200, "OK", {}, r.target == "/geoip.dat" ? dat : db);
  });
  SetMmdbUrl(server.Url("/empty"));
  LogCapture logs;
  auto st = InitGeoIP();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "can't download MMDB: no data");
  SetMmdbUrl(server.Url("/country.mmdb"));
  // The mode is still off, so InitGeoIP fetches the country MMDB and leaves GeoIP.dat alone.
  ASSERT_TRUE(InitGeoIP());
  // Both the failed attempt and the successful one log the start. The MMDB path logs no finish
  // line, unlike the GeoIP.dat path further down.
  EXPECT_EQ(logs.Count(log::LogLevel::kInfo, "Can't find MMDB, start download"), 2);
  EXPECT_EQ(logs.Count(log::LogLevel::kInfo, "Download MMDB finish"), 0);
  mmdb::ReloadIP();
  // The record was written with "CN"; the lookup gives the code in lower case.
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(lib::netip::MustParseAddr("1.1.1.1")),
            std::vector<std::string>{"cn"});

  // From here the same call needs GeoIP.dat, and the MMDB already in place does not satisfy it.
  SetGeodataMode(true);
  SetGeoIpUrl(server.Url("/geoip.dat"));
  ASSERT_TRUE(InitGeoIP());
  EXPECT_EQ(home_.Read("GeoIP.dat"), dat);
  EXPECT_EQ(logs.Count(log::LogLevel::kInfo, "Download GeoIP.dat finish"), 1);
  // The fixture's Reset does not touch the MMDB instance, so the test reloads it itself.
  mmdb::ReloadIP();
}

}  // namespace
}  // namespace tarvok::component::geodata
