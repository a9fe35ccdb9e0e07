/*
 * Runs HostsFile against a temporary file and a clock moved by hand. A test writes the file, makes
 * the reader and adds to now_ to let the trust time pass without sleeping.
 */
#include "component/resolver/hosts/hosts.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tarvok::component::resolver::hosts {
namespace {

class HostsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("hosts_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "hosts").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next lookup.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  HostsFile Make() {
    // HostsFile holds a mutex and cannot be moved; it is built directly in the caller's variable.
    // The clock reads now_ through this, so later changes to now_ reach it.
    return HostsFile(path_, [this] { return now_; });
  }

  std::filesystem::path dir_;
  std::string path_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(HostsFileTest, NamesCaseAndCanonicalName) {
  Write("# comment line\n"
        "192.0.2.1 Foo.Example alias # trailing comment\n"
        "not-an-ip name.example\n"
        "192.0.2.9\n"
        "2001:db8:0:0::1\talias\r\n"
        "192.0.2.3 last.example");  // no final line feed
  auto f = Make();
  auto foo = f.Lookup("fOO.exAMPLE");
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->addrs, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(foo->canonical_name, "foo.example.");
  EXPECT_TRUE(f.Lookup("foo.example."));

  auto alias = f.Lookup("alias");
  ASSERT_TRUE(alias);
  // The name stands on two lines: both addresses come back in file order, the second in its short
  // form, found despite the carriage return after the name.
  EXPECT_EQ(alias->addrs, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(alias->canonical_name, "foo.example.");

  EXPECT_FALSE(f.Lookup("name.example"));
  EXPECT_TRUE(f.Lookup("last.example"));
  EXPECT_FALSE(f.Lookup("missing.example"));
}

TEST_F(HostsFileTest, RereadOnlyAfterTrustTimeAndChange) {
  Write("192.0.2.1 a.example\n");
  auto f = Make();
  ASSERT_TRUE(f.Lookup("a.example"));
  const auto mtime = std::filesystem::last_write_time(path_);

  // Same size and modification time: not read again even after 5 s.
  Write("192.0.2.1 b.example\n");
  // Both texts are 20 bytes long, so with the old time put back nothing tells them apart.
  std::filesystem::last_write_time(path_, mtime);
  now_ += std::chrono::seconds(6);
  EXPECT_TRUE(f.Lookup("a.example"));
  EXPECT_FALSE(f.Lookup("b.example"));

  // A change of size is seen only once the trust time has passed.
  Write("192.0.2.1 bb.example\n");
  // Now the size alone differs, 21 bytes against 20. The lookup 6 s in renewed the trust for 5 s
  // more, so the new name stays unseen until the clock moves again.
  std::filesystem::last_write_time(path_, mtime);
  EXPECT_FALSE(f.Lookup("bb.example"));
  now_ += std::chrono::seconds(6);
  EXPECT_TRUE(f.Lookup("bb.example"));
  EXPECT_FALSE(f.Lookup("a.example"));
}

TEST_F(HostsFileTest, MissingFileAndOverlongLine) {
  auto f = Make();
  EXPECT_FALSE(f.Lookup("a.example"));
  // The second line has 70010 characters, above the limit of 65536, so reading stops there and the
  // third line is not reached.
  Write("192.0.2.1 a.example\n192.0.2.2 " + std::string(70000, 'x') + "\n192.0.2.3 c.example\n");
  now_ += std::chrono::seconds(6);
  EXPECT_TRUE(f.Lookup("a.example"));
  EXPECT_FALSE(f.Lookup("c.example"));
}

TEST(AbsDomainName, Forms) {
  EXPECT_EQ(AbsDomainName("localhost"), "localhost");
  EXPECT_EQ(AbsDomainName("a.example"), "a.example.");
  EXPECT_EQ(AbsDomainName("a.example."), "a.example.");
}

}  // namespace
}  // namespace tarvok::component::resolver::hosts
