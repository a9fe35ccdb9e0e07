/*
 * Runs the geo database updates against a loopback server and then compares the files in the home
 * folder with what lookups answer. The fixture writes small databases into that folder and loads
 * them, so a test knows the state an update starts from. An Origin has to exist before an update
 * is driven, because its constructor points the process-wide download URLs at itself. Drive turns
 * an update coroutine into a plain call that returns its status. The mode, the ETag setting and
 * the open databases are shared by the whole process, so TearDown puts them back.
 */
#include "component/updater/geo.h"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "component/geodata/geodata.h"
#include "component/geodata/router/config.pb.h"
#include "component/geodata/router/testing.h"
#include "component/geodata/testing.h"
#include "component/http/testing.h"
#include "component/mmdb/mmdb.h"
#include "component/mmdb/testing.h"
#include "component/resource/vehicle.h"
#include "constant/path.h"
#include "lib/runtime/test_util.h"

namespace tarvok::component::updater {
namespace {

using geodata::router::Domain;
using geodata::router::testing::Ip;
using geodata::router::testing::Site;
using http::testing::Reply;
using http::testing::SeenRequest;
using lib::netip::MustParseAddr;
using Codes = std::vector<std::string>;

// The coroutine runs on a loop of the default runtime, not on the test's thread, so a test that
// needs two updates at once must call this from a second thread.
Status Drive(Awaitable<Status> a) {
  return lib::runtime::testing::RunOn(lib::runtime::Runtime::Default().Next(), std::move(a), std::chrono::seconds(60));
}

std::string Country(const char* code) {
  mmdb::testing::Writer w("GeoLite2-Country");
  w.Insert("1.0.0.0/8", mmdb::testing::Map{{"country", mmdb::testing::Map{{"iso_code", code}}}});
  return w.Bytes();
}

std::string Asn(uint32_t number) {
  mmdb::testing::Writer w("GeoLite2-ASN");
  w.Insert("1.0.0.0/8", mmdb::testing::Map{{"autonomous_system_number", mmdb::testing::Value(number)}});
  return w.Bytes();
}

// Both lists carry an entry for cn, without which the updaters refuse a download, as
// ListsMustHoldCn shows.
const std::string kSites = geodata::router::testing::SiteFile({Site("cn", {{Domain::Full, "a.cn"}})});
const std::string kIps = geodata::router::testing::IpFile({Ip("cn", {"1.0.0.0/8"})});

// A loopback server whose answer per path the test sets; requests may be
// held at a gate.
class Origin {
 public:
  // The handler waits at the gate before it takes the lock, so Answer can still change replies
  // while requests are held. The reply is looked up after the wait, so a held request gets the
  // answer in force at release.
  Origin()
      : server_([this](const SeenRequest& r) {
          if (hold_.load()) gate_.wait();
          std::lock_guard lock(mu_);
          auto it = answers_.find(r.target);
          return it == answers_.end() ? Reply(404, "Not Found", {}, "<html>404</html>") : it->second;
        }) {
    geodata::SetMmdbUrl(server_.Url("/mmdb"));
    geodata::SetASNUrl(server_.Url("/asn"));
    geodata::SetGeoIpUrl(server_.Url("/geoip"));
    geodata::SetGeoSiteUrl(server_.Url("/geosite"));
  }
  ~Origin() {
    // A handler still waiting at the gate would keep the server from finishing, so the gate is
    // opened before the members are destroyed.
    if (hold_.load()) release_.set_value();
  }
  void Answer(const std::string& path, std::string raw) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(raw);
  }
  void Ok(const std::string& path, const std::string& body) { Answer(path, Reply(200, "OK", {}, body)); }
  void Hold() { hold_ = true; }
  // The promise can be fulfilled only once, so an Origin supports a single Hold and Release pair.
  // Clearing the flag first keeps the destructor from fulfilling it again.
  void Release() {
    hold_ = false;
    release_.set_value();
  }
  size_t Seen() const { return server_.Requests().size(); }
  std::vector<SeenRequest> Requests() const { return server_.Requests(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::atomic<bool> hold_{false};
  std::promise<void> release_;
  std::shared_future<void> gate_{release_.get_future().share()};
  // Declared last, so it is built after the lock, the answers and the gate its handler uses, and
  // destroyed before them.
  http::testing::Server server_;
};

class GeoUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Write("Country.mmdb", Country("CN"));
    home_.Write("ASN.mmdb", Asn(64500));
    home_.Write("GeoSite.dat", kSites);
    home_.Write("GeoIP.dat", kIps);
    // Geodata mode is off by default here, so a scheduled update fetches the country database;
    // tests of the GeoIP list switch it on themselves.
    geodata::SetGeodataMode(false);
    // The engine has loaded all three: the scheduled update refreshes them.
    ASSERT_TRUE(geodata::InitGeoIP());
    ASSERT_TRUE(geodata::InitASN());
    ASSERT_TRUE(geodata::InitGeoSite());
    // The reloads come after the new files are written, so that lookups answer from this test's
    // databases and not from those of the test before.
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  void TearDown() override {
    geodata::SetGeodataMode(false);
    resource::SetETag(false);
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }
  geodata::testing::Home home_;
};

TEST_F(GeoUpdater, UnchangedContentIsLeftAlone) {
  Origin origin;
  resource::SetETag(true);
  origin.Answer("/mmdb", Reply(200, "OK", {{"ETag", "\"v2\""}}, Country("US")));
  origin.Ok("/asn", Asn(64500));  // identical bytes
  origin.Ok("/geosite", kSites);
  ASSERT_TRUE(Drive(UpdateGeoDatabases()));
  EXPECT_EQ(home_.Read("Country.mmdb"), Country("US"));
  // Kept for the identity checks at the end: a reload would hand out a different instance even if
  // its content were equal.
  auto reader = mmdb::IPInstance();
  EXPECT_EQ(reader->LookupCode(MustParseAddr("1.1.1.1")), Codes{"us"});
  auto asn = mmdb::ASNInstance();

  // The server now answers the conditional request with 304.
  origin.Answer("/mmdb", Reply(304, "Not Modified", {}, ""));
  ASSERT_TRUE(Drive(UpdateGeoDatabases()));
  auto requests = origin.Requests();
  bool conditional = false;
  // The tag has to come back exactly as the server sent it, quotes included. Only requests after
  // the first download can carry it, so one match among them all is enough.
  for (const auto& r : requests) conditional |= r.header.Get("If-None-Match") == "\"v2\"";
  EXPECT_TRUE(conditional);
  EXPECT_EQ(home_.Read("Country.mmdb"), Country("US"));
  EXPECT_EQ(mmdb::IPInstance(), reader) << "no reload";
  EXPECT_EQ(mmdb::ASNInstance(), asn) << "identical bytes: no reload";
}

// With no file on disk the old hash is all zero: the download is written
// and the next lookup opens it.
TEST_F(GeoUpdater, MissingFilesAreWrittenAndOpened) {
  Origin origin;
  origin.Ok("/mmdb", Country("US"));
  origin.Ok("/asn", Asn(64501));
  origin.Ok("/geosite", kSites);
  // The files go after SetUp has loaded them, so the databases still count as in use. The new
  // contents differ from SetUp's, US for CN and 64501 for 64500, so an answer from an old reader
  // would fail the checks below.
  for (const char* f : {"Country.mmdb", "ASN.mmdb", "GeoSite.dat"}) std::filesystem::remove(home_.Path(f));
  mmdb::ReloadIP();
  mmdb::ReloadASN();
  ASSERT_TRUE(Drive(UpdateGeoDatabases()));
  // Without a file to find, the country database takes its default name.
  EXPECT_EQ(common::testutil::ReadFile(constant::EnginePath().MMDB()), Country("US"));
  EXPECT_EQ(home_.Read("ASN.mmdb"), Asn(64501));
  EXPECT_EQ(home_.Read("GeoSite.dat"), kSites);
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(MustParseAddr("1.1.1.1")), Codes{"us"});
  EXPECT_EQ(mmdb::ASNInstance()->LookupASN(MustParseAddr("1.1.1.1")).first, "64501");
}

TEST_F(GeoUpdater, FailuresNeverTouchTheFile) {
  Origin origin;
  origin.Ok("/asn", Asn(64500));
  origin.Ok("/geosite", kSites);
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
    std::string path_error;  // of the path variant, which has no no-data message
  } cases[] = {
      {"404", Reply(404, "Not Found", {}, "<html>gone</html>"),
       "can't download MMDB database file: 404 Not Found", "can't download MMDB database file: 404 Not Found"},
      {"empty", Reply(200, "OK", {}, ""), "can't download MMDB database file: no data",
       "invalid MMDB database file: "},
      {"not a database", Reply(200, "OK", {}, "<html>hello</html>"), "invalid MMDB database file: ",
       "invalid MMDB database file: "},
      {"cut body", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{}", Country("US")),
       "can't download MMDB database file: unexpected EOF", "can't download MMDB database file: unexpected EOF"},
  };
  const std::string before = home_.Read("Country.mmdb");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin.Answer("/mmdb", c.answer);
    // Both the scheduled update and the path variant get the same bad answer, and the file is
    // compared after each, so a failure shows which of them wrote to it.
    auto st = Drive(UpdateGeoDatabases());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    EXPECT_EQ(home_.Read("Country.mmdb"), before);
    auto path_st = Drive(UpdateMMDBWithPath(home_.Path("Country.mmdb")));
    ASSERT_FALSE(path_st);
    EXPECT_TRUE(path_st.error().Message().starts_with(c.path_error)) << path_st.error().Message();
    EXPECT_EQ(home_.Read("Country.mmdb"), before);
  }
  // The open database must have survived the failures too, not just the file on disk.
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(MustParseAddr("1.1.1.1")), Codes{"cn"});
}

TEST_F(GeoUpdater, ListsMustHoldCn) {
  Origin origin;
  geodata::SetGeodataMode(true);
  // SetUp loaded the country database with the mode off; this loads the list the mode now asks
  // for.
  ASSERT_TRUE(geodata::InitGeoIP());
  origin.Ok("/asn", Asn(64500));
  origin.Ok("/geosite", kSites);
  // A well-formed list with only us in it: it parses, so the refusal comes from the check for cn
  // alone.
  origin.Ok("/geoip", geodata::router::testing::IpFile({Ip("us", {"8.0.0.0/8"})}));
  auto st = Drive(UpdateGeoDatabases());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid GeoIP database file: country cn not found");
  origin.Ok("/geoip", "");
  EXPECT_EQ(Drive(UpdateGeoIp()).error().Message(), "can't download GeoIP database file: no data");
  origin.Ok("/geosite", geodata::router::testing::SiteFile({Site("us", {{Domain::Full, "a.us"}})}));
  EXPECT_EQ(Drive(UpdateGeoSiteWithPath(home_.Path("GeoSite.dat"))).error().Message(),
            "invalid GeoSite database file: list cn not found");
  EXPECT_EQ(home_.Read("GeoIP.dat"), kIps);
  EXPECT_EQ(home_.Read("GeoSite.dat"), kSites);
}

// Geodata mode refreshes the GeoIP list and never the country database.
TEST_F(GeoUpdater, GeodataModeChoosesTheList) {
  Origin origin;
  geodata::SetGeodataMode(true);
  // The second range makes these bytes differ from the list SetUp wrote, so finding them on disk
  // proves a write.
  const std::string fresh = geodata::router::testing::IpFile({Ip("cn", {"1.0.0.0/8", "2.0.0.0/8"})});
  origin.Ok("/geoip", fresh);
  // Served as a good answer on purpose: a mistaken fetch would succeed and turn the file into US,
  // which the checks below would catch.
  origin.Ok("/mmdb", Country("US"));
  origin.Ok("/asn", Asn(64500));
  origin.Ok("/geosite", kSites);
  ASSERT_TRUE(Drive(UpdateGeoDatabases()));
  EXPECT_EQ(home_.Read("GeoIP.dat"), fresh);
  EXPECT_EQ(home_.Read("Country.mmdb"), Country("CN"));
  for (const auto& r : origin.Requests()) EXPECT_NE(r.target, "/mmdb");
}

TEST_F(GeoUpdater, OneRunAtATime) {
  Origin origin;
  origin.Ok("/mmdb", Country("US"));
  origin.Ok("/asn", Asn(64501));
  origin.Ok("/geosite", kSites);
  origin.Hold();
  // Drive blocks until the update ends, and this one cannot end while the gate is shut, so it
  // needs its own thread.
  auto first = std::async(std::launch::async, [] { return Drive(UpdateGeoDatabases()); });
  // Waits up to about 20 seconds for the first request to arrive, since only then is the first
  // update known to be under way.
  for (int i = 0; i < 20000 && origin.Seen() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(origin.Seen(), 0u);
  auto second = Drive(UpdateGeoDatabases());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "GEO database is updating, skip");
  // The gate must open before the result is asked for, or get would wait for an update that is
  // itself waiting for its reply.
  origin.Release();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(mmdb::ASNInstance()->LookupASN(MustParseAddr("1.1.1.1")).first, "64501");
  origin.Ok("/asn", Asn(64502));
  EXPECT_TRUE(Drive(UpdateGeoDatabases())) << "the flag is cleared afterwards";
}

// A write that fails leaves the old file whole: the new bytes go to a
// temporary file first.
TEST_F(GeoUpdater, FailedWriteKeepsTheOldFile) {
  Origin origin;
  std::string big_list;
  {
    std::vector<geodata::router::testing::Entry> many;
    // A name such as host0.cn has at least 8 characters, so 2000 of them take 16000 bytes or more,
    // well past the 4096 byte limit set below.
    for (int i = 0; i < 2000; ++i) many.push_back({Domain::Full, fmt::format("host{}.cn", i)});
    big_list = geodata::router::testing::SiteFile({Site("cn", many)});
  }
  origin.Ok("/geosite", big_list);
  // By default this signal ends the process when a write passes the size limit; ignored, it lets
  // the write fail with an error the updater can report.
  auto saved = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto st = Drive(UpdateGeoSite());
  auto path_st = Drive(UpdateGeoSiteWithPath(home_.Path("GeoSite.dat")));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, saved);
  // The assertions wait until the limit and the signal are restored: a failed ASSERT returns at
  // once and would leave both changed for later tests.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("can't save GeoSite database file: ")) << st.error().Message();
  ASSERT_FALSE(path_st);
  EXPECT_EQ(home_.Read("GeoSite.dat"), kSites);
  // The same download now succeeds, so the limit alone caused the failures and they left nothing
  // behind that blocks a later update.
  ASSERT_TRUE(Drive(UpdateGeoSite()));
  EXPECT_EQ(home_.Read("GeoSite.dat"), big_list);
}

TEST_F(GeoUpdater, PathVariantsWriteTheNamedFile) {
  Origin origin;
  origin.Ok("/mmdb", Country("JP"));
  origin.Ok("/asn", Asn(7));
  origin.Ok("/geoip", kIps);
  origin.Ok("/geosite", kSites);
  ASSERT_TRUE(Drive(UpdateMMDBWithPath(home_.Path("Country.mmdb"))));
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(MustParseAddr("1.1.1.1")), Codes{"jp"});
  ASSERT_TRUE(Drive(UpdateASNWithPath(home_.Path("ASN.mmdb"))));
  EXPECT_EQ(mmdb::ASNInstance()->LookupASN(MustParseAddr("1.1.1.1")).first, "7");
  // SetUp writes nothing under sub, so this also covers a target whose folder the update may have
  // to create.
  ASSERT_TRUE(Drive(UpdateGeoIpWithPath(home_.Path("sub/other.dat"))));
  EXPECT_EQ(home_.Read("sub/other.dat"), kIps);
}

// Lookups never see a closed database while the file is replaced twice.
TEST_F(GeoUpdater, LookupsRunWhileTheDatabaseIsReplaced) {
  Origin origin;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> lookers;
  for (int i = 0; i < 8; ++i) {
    lookers.emplace_back([&] {
      const auto addr = MustParseAddr("1.2.3.4");
      while (!stop.load()) {
        auto codes = mmdb::IPInstance()->LookupCode(addr);
        // A lookup may see the database before, between or after the two updates, hence the three
        // accepted codes.
        if (codes != Codes{"cn"} && codes != Codes{"us"} && codes != Codes{"jp"}) ++bad;
      }
    });
  }
  origin.Ok("/mmdb", Country("US"));
  // EXPECT and not ASSERT: an early return would destroy threads that are still joinable, which
  // terminates the process.
  EXPECT_TRUE(Drive(UpdateMMDB()));
  origin.Ok("/mmdb", Country("JP"));
  EXPECT_TRUE(Drive(UpdateMMDB()));
  stop = true;
  for (auto& t : lookers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(mmdb::IPInstance()->LookupCode(MustParseAddr("1.2.3.4")), Codes{"jp"});
}

}  // namespace
}  // namespace tarvok::component::updater
