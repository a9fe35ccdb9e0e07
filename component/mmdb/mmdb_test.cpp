/*
 * Checks country and ASN lookups, opening from a path or from memory, and the engine's shared
 * readers across failed opens and reloads. Databases are built in memory by testing::Writer and
 * either handed to Reader::OpenBytes or saved where the code under test looks for them. The shared
 * readers take their file from the process-wide home directory, so each test points that at a
 * fresh directory through TempHome. Tests of the shared readers must also call ReloadIP or
 * ReloadASN first, because a reader opened earlier would otherwise still answer.
 */
#include "component/mmdb/mmdb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "component/mmdb/testing.h"
#include "constant/path.h"
#include "log/log.h"
#include "log/testing.h"

namespace tarvok::component::mmdb {
namespace {

namespace fs = std::filesystem;
using testing::Array;
using testing::Map;
using testing::Value;
using testing::Writer;
using Codes = std::vector<std::string>;
using log::testing::LogCapture;

// Gives a test its own home directory and puts the former one back at the end. It changes
// process-wide state, so two of these must not overlap in different threads.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/mmdb-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    saved_ = constant::EnginePath().HomeDir();
    constant::EnginePath().SetHomeDir(dir_);
  }
  ~TempHome() {
    // The home directory is restored before the reloads, so that the next Instance call opens from
    // the restored place and not from the directory about to be deleted.
    constant::EnginePath().SetHomeDir(saved_);
    ReloadIP();
    ReloadASN();
    std::error_code ec;
    // A test may have taken away write permission, and remove_all could then not delete the
    // entries. Both calls report through ec because a destructor must not throw.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string File(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
  std::string saved_;
};

// The kind comes from the type name written into the database, so the type given to Writer decides
// how the records are read.
IPReader CountryReader(const Writer& w, const std::string& near) {
  auto r = Reader::OpenBytes(w.Bytes(), near);
  EXPECT_TRUE(r) << r.error().Message();
  return IPReader(*r, KindOf((*r)->DatabaseType()));
}

TEST(MmdbLookupCode, EachKindGivesItsCodes) {
  TempHome home;
  Writer maxmind("GeoIP2-Country");
  maxmind.Insert("203.0.113.0/24", Map{{"country", Map{{"iso_code", "US"}}}});
  maxmind.Insert("2001:db8::/32", Map{{"country", Map{{"iso_code", "DE"}}}});
  // This record has a country map but no iso_code in it, so the look-up fails halfway down the
  // path, not at the address.
  maxmind.Insert("198.51.100.0/24", Map{{"country", Map{{"names", "no code"}}}});
  Writer sing("sing-geoip");
  sing.Insert("203.0.113.0/24", "CN");
  Writer quenzo("Quenzo-geoip0");
  quenzo.Insert("203.0.113.0/24", Array{Value("cn"), Value("private")});
  quenzo.Insert("198.51.100.0/24", "jp");
  quenzo.Insert("192.0.2.0/24", Array{Value("us"), Value(uint32_t{7}), Value("ca")});
  // A map is neither a text nor a list of texts, so it has to give no codes although the address
  // is found.
  quenzo.Insert("100.64.0.0/10", Map{{"x", "y"}});

  struct Case {
    const Writer* w;
    Kind kind;
    const char* addr;
    Codes want;
  } cases[] = {
      {&maxmind, Kind::kMaxMind, "203.0.113.9", {"us"}},
      {&maxmind, Kind::kMaxMind, "2001:db8::1", {"de"}},
      {&maxmind, Kind::kMaxMind, "::ffff:203.0.113.9", {}},  // mapped form is another address
      {&maxmind, Kind::kMaxMind, "198.51.100.1", {}},        // record without a code
      {&maxmind, Kind::kMaxMind, "10.0.0.1", {}},            // no record
      {&sing, Kind::kSingGeoIP, "203.0.113.9", {"CN"}},      // not lowered
      {&sing, Kind::kSingGeoIP, "10.0.0.1", {}},
      {&quenzo, Kind::kQuenzoGeoIP, "203.0.113.9", {"cn", "private"}},
      {&quenzo, Kind::kQuenzoGeoIP, "198.51.100.1", {"jp"}},
      {&quenzo, Kind::kQuenzoGeoIP, "192.0.2.1", {"us", "ca"}},  // a number is skipped
      {&quenzo, Kind::kQuenzoGeoIP, "100.64.0.1", {}},
  };
  for (const auto& c : cases) {
    IPReader r = CountryReader(*c.w, home.File("x"));
    EXPECT_EQ(r.kind(), c.kind);
    EXPECT_EQ(r.LookupCode(lib::netip::MustParseAddr(c.addr)), c.want) << c.addr;
  }
  IPReader r = CountryReader(maxmind, home.File("x"));
  // The first four bytes are an address that has a record. Cutting the input to four bytes would
  // give "us", so an empty answer shows that the length itself is rejected.
  const uint8_t five[5] = {203, 0, 113, 9, 0};
  EXPECT_TRUE(r.LookupCode(std::span<const uint8_t>(five)).empty());
  EXPECT_TRUE(IPReader(nullptr, Kind::kMaxMind).LookupCode(lib::netip::MustParseAddr("1.1.1.1")).empty());
}

TEST(MmdbLookupASN, LayoutsByDatabaseType) {
  TempHome home;
  LogCapture logs;
  auto asn = [&](const char* type, Value record, const char* addr) {
    Writer w(type);
    w.Insert("203.0.113.0/24", std::move(record));
    auto r = Reader::OpenBytes(w.Bytes(), home.File("asn"));
    EXPECT_TRUE(r) << r.error().Message();
    return ASNReader(*r).LookupASN(lib::netip::MustParseAddr(addr));
  };
  using Pair = std::pair<std::string, std::string>;
  const Map geolite{{"autonomous_system_number", Value(uint32_t{64500})},
                    {"autonomous_system_organization", "Example Org"}};
  EXPECT_EQ(asn("GeoLite2-ASN", geolite, "203.0.113.1"), Pair("64500", "Example Org"));
  EXPECT_EQ(asn("GeoLite2-ASN", geolite, "192.0.2.1"), Pair("0", ""));
  EXPECT_EQ(asn("DBIP-ASN-Lite (compat=GeoLite2-ASN)", geolite, "203.0.113.1"),
            Pair("64500", "Example Org"));
  EXPECT_EQ(asn("DBIP-ASN-Lite (compat=GeoLite2-ASN)", geolite, "192.0.2.1"), Pair("0", ""));
  const Map ipinfo{{"asn", "AS64500"}, {"name", "Example Net"}};
  EXPECT_EQ(asn("ipinfo generic_asn_free.mmdb", ipinfo, "203.0.113.1"), Pair("64500", "Example Net"));
  EXPECT_EQ(asn("ipinfo generic_asn_free.mmdb", ipinfo, "192.0.2.1"), Pair("", ""));
  // The text is shorter than the two-letter prefix to be removed and there is no name, so both
  // halves must come out empty.
  EXPECT_EQ(asn("ipinfo generic_asn_free.mmdb", Map{{"asn", "A"}}, "203.0.113.1"), Pair("", ""));
  // This has to stand before the next look-up, which logs that very warning; here it proves that
  // the supported types stayed silent.
  EXPECT_FALSE(logs.Has(log::LogLevel::kWarning, "Unsupported ASN type"));
  // The record has the GeoLite2 fields, yet nothing is read: the layout follows from the database
  // type, not from the fields present.
  EXPECT_EQ(asn("GeoIP2-Country", geolite, "203.0.113.1"), Pair("", ""));
  EXPECT_TRUE(logs.Has(log::LogLevel::kWarning, "Unsupported ASN type: GeoIP2-Country"));
}

TEST(MmdbVerify, OnlyDatabasesPass) {
  TempHome home;
  std::ofstream(home.File("text.mmdb")) << "this is not a database\n";
  EXPECT_FALSE(Verify(home.File("text.mmdb")));
  EXPECT_FALSE(Verify(home.File("missing.mmdb")));
  Writer w("GeoLite2-Country");
  w.Insert("203.0.113.0/24", Map{{"country", Map{{"iso_code", "US"}}}});
  w.Save(home.File("ok.mmdb"));
  EXPECT_TRUE(Verify(home.File("ok.mmdb")));
}

TEST(MmdbOpenBytes, LeavesNoTemporaryFileAndReportsFailures) {
  TempHome home;
  Writer w("GeoLite2-Country");
  w.Insert("203.0.113.0/24", Map{{"country", Map{{"iso_code", "US"}}}});
  auto ok = Reader::OpenBytes(w.Bytes(), home.File("Country.mmdb"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->DatabaseType(), "GeoLite2-Country");
  auto bad = Reader::OpenBytes("<html>404</html>", home.File("Country.mmdb"));
  ASSERT_FALSE(bad);
  // The home directory lies under /tmp, so a message quoting the temporary file's path would
  // contain this text.
  EXPECT_EQ(bad.error().Message().find("/tmp/"), std::string::npos) << bad.error().Message();
  auto empty = Reader::OpenBytes("", home.File("Country.mmdb"));
  EXPECT_FALSE(empty);
  int files = 0;
  for (auto& e : fs::directory_iterator(home.File(""))) files += e.is_regular_file();
  EXPECT_EQ(files, 0) << "temporary files are removed";
  // The mapping outlives the name, so the reader still answers.
  EXPECT_EQ(IPReader(*ok, Kind::kMaxMind).LookupCode(lib::netip::MustParseAddr("203.0.113.1")),
            Codes{"us"});
  // Mode 0500 lets the owner list and enter the directory but not create files in it, which makes
  // the temporary file fail. Root is not held back by these bits, so the check is left out for it.
  // TempHome restores the mode.
  if (::geteuid() != 0) {
    ::chmod(home.File("").c_str(), 0500);
    EXPECT_FALSE(Reader::OpenBytes(w.Bytes(), home.File("Country.mmdb")));
  }
}

// A missing database must not end the process: the error is logged, lookups
// find nothing, and once the file exists the next call opens it.
TEST(MmdbInstance, MissingFileIsLoggedAndRetried) {
  TempHome home;
  LogCapture logs;
  ReloadIP();
  ReloadASN();
  auto ip = IPInstance();
  ASSERT_NE(ip, nullptr);
  EXPECT_FALSE(ip->IsOpen());
  EXPECT_TRUE(ip->LookupCode(lib::netip::MustParseAddr("203.0.113.1")).empty());
  EXPECT_TRUE(logs.Has(log::LogLevel::kError, "Can't load MMDB: "));
  EXPECT_FALSE(ASNInstance()->IsOpen());
  EXPECT_TRUE(logs.Has(log::LogLevel::kError, "Can't load ASN: "));

  Writer w("GeoLite2-Country");
  w.Insert("203.0.113.0/24", Map{{"country", Map{{"iso_code", "US"}}}});
  w.Save(home.File("Country.mmdb"));
  // No reload comes in between: the failed open above must not have been kept, or this call would
  // still find nothing.
  EXPECT_EQ(IPInstance()->LookupCode(lib::netip::MustParseAddr("203.0.113.1")), Codes{"us"});
  EXPECT_TRUE(logs.Has(log::LogLevel::kInfo, "Load MMDB file: " + home.File("Country.mmdb")));
  // Compares the pointers, so opening the file again on each call would fail even with equal
  // contents.
  EXPECT_EQ(IPInstance(), IPInstance()) << "an open reader is kept";
}

// Lookups keep running on the reader they took while the file is replaced
// and reloaded; the old database closes with its last user.
TEST(MmdbInstance, ReloadSwapsWhileLookupsRun) {
  TempHome home;
  // Writes beside the target and renames over it. The rename swaps the name in one step and leaves
  // the old file's contents alone, so readers that have it mapped are undisturbed; truncating
  // Country.mmdb in place would pull the data from under them.
  auto write = [&](const char* code) {
    Writer w("GeoLite2-Country");
    w.Insert("203.0.113.0/24", Map{{"country", Map{{"iso_code", code}}}});
    const std::string tmp = home.File("next.tmp");
    w.Save(tmp);
    fs::rename(tmp, home.File("Country.mmdb"));
  };
  write("AA");
  ReloadIP();
  // Taken before both reloads, so this reader must go on answering "aa" to the end of the test.
  auto held = IPInstance();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> lookers;
  for (int i = 0; i < 8; ++i) {
    lookers.emplace_back([&] {
      const auto addr = lib::netip::MustParseAddr("203.0.113.7");
      while (!stop.load()) {
        auto codes = IPInstance()->LookupCode(addr);
        // Any of the three generations is a valid answer while reloads run. An empty result or
        // another code counts as bad, which would catch a moment without a usable database.
        if (codes != Codes{"aa"} && codes != Codes{"bb"} && codes != Codes{"cc"}) ++bad;
      }
    });
  }
  write("BB");
  ReloadIP();
  write("CC");
  ReloadIP();
  // Gives the last version up to 1000 tries to show up, so a reload that never takes effect ends
  // in a failed check below and not in a hang.
  for (int i = 0; i < 1000 && IPInstance()->LookupCode(lib::netip::MustParseAddr("203.0.113.7")) !=
                                  Codes{"cc"};
       ++i) {
    std::this_thread::yield();
  }
  // The flag must be set before joining, as the lookers loop until they see it, and each thread
  // must be joined before the vector is destroyed, or the process would terminate.
  stop = true;
  for (auto& t : lookers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(held->LookupCode(lib::netip::MustParseAddr("203.0.113.7")), Codes{"aa"});
  EXPECT_EQ(IPInstance()->LookupCode(lib::netip::MustParseAddr("203.0.113.7")), Codes{"cc"});
}

}  // namespace
}  // namespace tarvok::component::mmdb
