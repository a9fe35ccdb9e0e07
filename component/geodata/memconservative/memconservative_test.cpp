/*
 * Checks the scanning loader against the standard one, on real files in a temporary home
 * directory. Home redirects path lookup for the length of a test, and WarnCount watches the log to
 * tell whether an answer came from the scan or from the full parse. Varint and Entry build raw
 * file bytes by hand, so that damaged lengths and unusual field orders can be written. The tests
 * cover equal answers, exact error texts and the cache each loader keeps.
 */
#include "component/geodata/memconservative/memconservative.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/testutil/peer.h"
#include "component/geodata/memconservative/scan.h"
#include "component/geodata/router/testing.h"
#include "component/geodata/standard/standard.h"
#include "constant/path.h"
#include "log/log.h"

namespace tarvok::component::geodata::memconservative {
namespace {

using router::Domain;
using router::testing::Ip;
using router::testing::Site;

// Low seven bits go first, with the high bit set while more follow: 300 becomes 0xAC 0x02. The
// do-while makes zero come out as one byte, not none.
std::string Varint(uint64_t n) {
  std::string out;
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    out.push_back(static_cast<char>(n ? b | 0x80 : b));
  } while (n);
  return out;
}

// One list entry as the file holds it.
std::string Entry(std::string_view contents) {
  return "\x0a" + Varint(contents.size()) + std::string(contents);
}

// Points the process-wide home directory at a temporary one and puts the old one back. The
// destructor body runs before dir_ is destroyed, so the setting does not outlast the directory.
class Home {
 public:
  Home() : saved_(constant::EnginePath().HomeDir()) {
    constant::EnginePath().SetHomeDir(dir_.Path().string());
  }
  ~Home() { constant::EnginePath().SetHomeDir(saved_); }
  void Write(std::string_view name, std::string_view bytes) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are written out
    // before a loader opens the file.
    std::ofstream(dir_.File(name), std::ios::binary) << bytes;
  }
  std::string Path(std::string_view name) const { return dir_.File(name).string(); }

 private:
  common::testutil::TempDir dir_{"geodata"};
  std::string saved_;
};

// Must be created before the load it is to count. Fallbacks drains the queued events and adds to a
// running total, so calling it again does not lose earlier ones.
class WarnCount {
 public:
  WarnCount() : sub_(*log::Subscribe()) {}
  ~WarnCount() { log::UnSubscribe(sub_); }
  int Fallbacks() {
    while (auto e = sub_.TryReceive()) {
      if (e->log_level == log::LogLevel::kWarning &&
          e->payload.find("fallback to the original ReadFile method") != std::string::npos) {
        ++n_;
      }
    }
    return n_;
  }

 private:
  log::Subscription sub_;
  int n_ = 0;
};

// Wraps the list in a message so that two lists can be compared byte by byte, order included.
std::string Serialized(const router::DomainList& l) {
  router::GeoSite s;
  *s.mutable_domain() = l;
  return s.SerializeAsString();
}

// The memory-saving loader must answer exactly as the full decode does, on
// good files and damaged ones alike, and never loop or size a huge read on
// a damaged length.
TEST(MemConservative, AnswersAsTheStandardLoader) {
  Home home;
  const auto a = Site("us", {{Domain::Full, "a.us"}});
  const auto b = Site("jp", {{Domain::RootDomain, "b.jp"}, {Domain::Plain, "kw"}});
  const auto c = Site("cn", {{Domain::Full, "c.cn"}, {Domain::RootDomain, "d.cn", {"ads"}}});
  const std::string three = router::testing::SiteFile({a, b, c});
  // country_code written last: valid for a decoder, not for the scan.
  router::GeoSite code_last = c;
  code_last.clear_country_code();
  // The literal is split because "c" is a hex digit and would otherwise be read as part of the
  // \x02 escape.
  const std::string code_last_entry = Entry(code_last.SerializeAsString() + "\x0a\x02" "cn");
  const std::string one_entry = Entry(c.SerializeAsString());

  // One fallback is expected wherever the scan meets bytes it cannot follow, even if the full
  // parse then fails too. An empty file is a plain "not found", hence 0. In "backwards length" the
  // entry claims 2 bytes but its code claims 5. In "length past the end" the varint is 4294967295
  // with only 4 bytes left in the file, so it must be refused before a buffer of that size is
  // made.
  struct Case {
    const char* name;
    std::string bytes;
    bool found;
    int fallbacks;
  } cases[] = {
      {"third entry", three, true, 0},
      {"code not first", Entry(a.SerializeAsString()) + code_last_entry, true, 1},
      {"cut in the wanted entry", three.substr(0, three.size() - 3), false, 1},
      {"cut in a skipped entry", three.substr(0, 5), false, 1},
      {"empty", "", false, 0},
      {"backwards length", "\x0a\x02\x0a\x05" "abcde" + one_entry, false, 1},
      {"length past the end", "\x0a\xff\xff\xff\xff\x0f\x0a\x02" "cn", false, 1},
      {"bad varint", std::string("\x0a") + std::string(11, '\xff'), false, 1},
      {"tag not 0x0a", "\x12\x00", false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    home.Write("GeoSite.dat", tc.bytes);
    WarnCount warns;
    // A new loader for each case, since an entry cached from the previous file would hide the new
    // bytes. The upper-case code also checks that matching against "cn" ignores case.
    auto mem = New()->LoadSiteByPath("GeoSite.dat", "CN");
    auto std_ = standard::New()->LoadSiteByPath("GeoSite.dat", "CN");
    // Has to be an ASSERT: the lines below read the value or the error according to tc.found.
    ASSERT_EQ(mem.has_value(), tc.found) << (mem ? "" : mem.error().Message());
    ASSERT_EQ(std_.has_value(), tc.found);
    EXPECT_EQ(warns.Fallbacks(), tc.fallbacks);
    if (tc.found) {
      EXPECT_EQ(Serialized(*mem), Serialized(*std_));
      EXPECT_EQ(mem->size(), 2);
    } else {
      EXPECT_TRUE(mem.error().Message().starts_with(
          "failed to decode geodata file: GeoSite.dat, base error: "))
          << mem.error().Message();
    }
  }
}

// Each call in the table has to fail, since error() is read without a check. The texts are copied
// into strings before the temporary results go away.
TEST(MemConservative, NotFoundAndMissingTexts) {
  Home home;
  home.Write("GeoSite.dat", router::testing::SiteFile({Site("us", {{Domain::Full, "a.us"}})}));
  home.Write("GeoIP.dat", router::testing::IpFile({Ip("us", {"10.0.0.0/8"})}));
  WarnCount warns;
  struct Case {
    std::string got, want;
  } cases[] = {
      {New()->LoadSiteByPath("GeoSite.dat", "cn").error().Message(),
       "failed to decode geodata file: GeoSite.dat, base error: list cn not found in GeoSite.dat"},
      {standard::New()->LoadSiteByPath("GeoSite.dat", "cn").error().Message(), "list cn not found"},
      {New()->LoadIPByPath("GeoIP.dat", "cn").error().Message(),
       "failed to decode geodata file: GeoIP.dat, base error: country code cn not found in GeoIP.dat"},
      {standard::New()->LoadIPByPath("GeoIP.dat", "cn").error().Message(), "country cn not found"},
      {New()->LoadIPByPath("none.dat", "cn").error().Message(),
       "failed to decode geodata file: none.dat, base error: failed to open file: " +
           home.Path("none.dat") + ", base error: No such file or directory"},
      {New()->LoadSiteByBytes("", "cn").error().Message(),
       "memConservative do not support LoadSiteByBytes"},
      {New()->LoadIPByBytes("", "cn").error().Message(), "memConservative do not support LoadIPByBytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // An absent code, a file that cannot be opened and a refused load from bytes are all final
  // answers, so none may set off the full parse.
  EXPECT_EQ(warns.Fallbacks(), 0);
  auto ip = New()->LoadIPByPath("GeoIP.dat", "US");
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->size(), 1);
}

// An entry already decoded is served from the loader's own cache, even
// after the file changed; a new loader reads the file again.
TEST(MemConservative, KeepsDecodedEntriesPerLoader) {
  Home home;
  home.Write("GeoSite.dat", router::testing::SiteFile({Site("cn", {{Domain::Full, "a.cn"}})}));
  auto loader = New();
  ASSERT_EQ(loader->LoadSiteByPath("GeoSite.dat", "cn")->size(), 1);
  // The second version has two domains against one, so the size alone shows which file an answer
  // came from.
  home.Write("GeoSite.dat", router::testing::SiteFile(
                                {Site("cn", {{Domain::Full, "a.cn"}, {Domain::Full, "b.cn"}})}));
  EXPECT_EQ(loader->LoadSiteByPath("GeoSite.dat", "CN")->size(), 1);
  EXPECT_EQ(New()->LoadSiteByPath("GeoSite.dat", "cn")->size(), 2);
}

}  // namespace
}  // namespace tarvok::component::geodata::memconservative
