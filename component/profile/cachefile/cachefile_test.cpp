/*
 * Tests the cache through its public calls against real files in temporary directories: round
 * trips across a reopen, file modes, the record encoding, both fake-IP directions, and stores that
 * are replaced, absent or closed. Apart from the encoding test and the last one, each test opens
 * its own store. What they share is process-wide: the StoreSelectedEnabled switch, the umask and
 * the single Cache() instance, which the last test opens and closes. ExpectBehavesAbsent holds the
 * checks common to the absent and closed cases.
 */
#include "component/profile/cachefile/cachefile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "component/profile/profile.h"
#include "constant/path.h"
#include "lib/msgpack/msgpack.h"
#include "log/log.h"
#include "log/testing.h"

namespace tarvok::component::profile::cachefile {
namespace {

namespace fs = std::filesystem;
using lib::netip::MustParseAddr;
using namespace std::chrono_literals;
using log::testing::LogCapture;

// Declared first in a test, it is destroyed last, so the directory goes after the CacheFile in it
// has closed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cachefile-XXXXXX").string();
    // mkdtemp replaces the six X characters in tmpl itself, hence the writable buffer, and returns
    // a pointer into it; path_ takes a copy.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(std::string_view name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

common::utils::HashType Digest(std::string_view s) { return common::utils::MakeHash(s); }

// What every test of an absent cache expects: nothing is found, writes are
// dropped.
void ExpectBehavesAbsent(CacheFile& c) {
  EXPECT_FALSE(c.IsOpen());
  c.SetSelected("g", "m");
  EXPECT_TRUE(c.SelectedMap().empty());
  c.SetETagWithHash("http://x", Digest("x"), "\"e\"", std::chrono::system_clock::now());
  EXPECT_FALSE(c.GetETagWithHash("http://x").Hash.IsValid());
  EXPECT_EQ(c.GetETagWithHash("http://x").ETag, "");
  auto fip = c.FakeIpStore();
  fip->PutByHost("a.example", MustParseAddr("198.18.0.1"));
  EXPECT_FALSE(fip->GetByHost("a.example"));
  EXPECT_FALSE(fip->GetByIP(MustParseAddr("198.18.0.1")));
  EXPECT_TRUE(fip->FlushFakeIP());
}

TEST(CacheFile, KeepsEveryRecordAcrossReopen) {
  TempDir dir;
  auto path = dir.File("cache.db");
  auto now = std::chrono::system_clock::now();
  {
    // The inner scope drops this CacheFile, which closes the store and its lock; otherwise the
    // second Open would time out after 1 s.
    auto c = CacheFile::Open(path, 1s);
    ASSERT_TRUE(c->IsOpen());
    c->SetSelected("Proxy", "node-1");
    c->SetSelected("Auto", "node-2");
    c->SetETagWithHash("https://example.com/sub", Digest("body"), "W/\"abc\"", now);
    c->SetSubscriptionInfo("sub", "upload=1; download=2; total=3; expire=4");
  }
  auto c = CacheFile::Open(path, 1s);
  ASSERT_TRUE(c->IsOpen());
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{{"Auto", "node-2"},
                                                                  {"Proxy", "node-1"}}));
  auto rec = c->GetETagWithHash("https://example.com/sub");
  EXPECT_EQ(rec.Hash, Digest("body"));
  EXPECT_EQ(rec.ETag, "W/\"abc\"");
  EXPECT_EQ(rec.Time, now);
  EXPECT_EQ(c->GetSubscriptionInfo("sub"), "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(c->GetSubscriptionInfo("other"), "");
  EXPECT_FALSE(c->GetETagWithHash("https://example.com/other").Hash.IsValid());
}

TEST(CacheFile, CreatesFilesReadableByTheOwnerOnly) {
  TempDir dir;
  auto path = dir.File("cache.db");
  ::umask(0);  // the modes must not rely on the process's mask
  // With a zero mask the files get exactly the modes passed in: LockFile creates cache.db, and
  // LMDB creates the -lock file with the mode given to mdb_env_open.
  auto c = CacheFile::Open(path, 1s);
  ::umask(022);
  ASSERT_TRUE(c->IsOpen());
  for (const auto& p : {path, path + "-lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST(CacheFile, SelectionsFollowTheStoreSelectedSwitch) {
  TempDir dir;
  auto c = CacheFile::Open(dir.File("cache.db"), 1s);
  c->SetSelected("G", "a");
  StoreSelectedEnabled().Store(false);
  c->SetSelected("G", "b");
  EXPECT_TRUE(c->SelectedMap().empty());
  // The switch is shared by the whole process, so it goes back on for later tests. Reading "a"
  // rather than "b" then shows that the second write was dropped, not merely hidden.
  StoreSelectedEnabled().Store(true);
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{{"G", "a"}}));
}

TEST(CacheFile, EtagRecordIsTheThreeEntryMap) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 5ns;
  auto bytes = EncodeEtagWithHash({Digest("x"), "\"v1\"", t});
  lib::msgpack::Reader r(bytes);
  ASSERT_EQ(*r.ReadMapHeader(), 3u);
  EXPECT_EQ(*r.ReadStr(), "Hash");
  auto h = Digest("x").Bytes();
  EXPECT_EQ(*r.ReadBin(), std::vector<uint8_t>(h.begin(), h.end()));
  EXPECT_EQ(*r.ReadStr(), "ETag");
  EXPECT_EQ(*r.ReadStr(), "\"v1\"");
  EXPECT_EQ(*r.ReadStr(), "Time");
  EXPECT_EQ(*r.ReadTime(), (lib::msgpack::Timestamp{1700000000, 5}));
  EXPECT_TRUE(r.AtEnd());

  // A damaged record keeps what decoded before the damage.
  auto cut = DecodeEtagWithHash(std::string_view(bytes).substr(0, bytes.size() - 3));
  // The time is written last, so cutting three bytes damages it alone.
  EXPECT_EQ(cut.Hash, Digest("x"));
  EXPECT_EQ(cut.ETag, "\"v1\"");
  EXPECT_EQ(cut.Time, std::chrono::system_clock::time_point{});
  // The first byte, 'g' or 0x67, is a small integer in MessagePack, not a map header, so decoding
  // stops at once.
  EXPECT_FALSE(DecodeEtagWithHash("garbage").Hash.IsValid());
}

TEST(CacheFile, FakeIpMappingsBothWays) {
  TempDir dir;
  auto c = CacheFile::Open(dir.File("cache.db"), 1s);
  auto v4 = c->FakeIpStore();
  auto v6 = c->FakeIpStore6();
  const auto a = MustParseAddr("192.0.2.1");
  v4->PutByHost("a.example", a);
  v4->PutByIP(a, "a.example");
  EXPECT_EQ(v4->GetByHost("a.example"), a);
  EXPECT_EQ(v4->GetByIP(a), "a.example");
  // The buckets are separate.
  EXPECT_FALSE(v6->GetByHost("a.example"));

  const auto b = MustParseAddr("fc00::5");
  v6->PutByHost("b.example", b);
  EXPECT_EQ(v6->GetByHost("b.example"), b);
  const auto mapped = MustParseAddr("::ffff:198.18.0.9");
  v6->PutByHost("m.example", mapped);
  EXPECT_EQ(v6->GetByHost("m.example"), mapped);

}

TEST(CacheFile, FakeIpValueOfFiveBytesReadsAsNotFound) {
  TempDir dir;
  auto c = CacheFile::Open(dir.File("cache.db"), 1s);
  auto v4 = c->FakeIpStore();
  // PutByIP writes the host as the value under an address key; written the
  // other way round it plants a five-byte value under a host-like key.
  const std::string host_like("\xc0\x00\x02\x01", 4);
  // The key written here is the bytes c0 00 02 01, the same as host_like, so both lookups below
  // reach one entry.
  v4->PutByIP(MustParseAddr("192.0.2.1"), "abcde");
  EXPECT_EQ(v4->GetByIP(MustParseAddr("192.0.2.1")), "abcde");
  EXPECT_FALSE(v4->GetByHost(host_like));
}

TEST(CacheFile, DelByIPLeavesANameThatMovedOn) {
  TempDir dir;
  auto c = CacheFile::Open(dir.File("cache.db"), 1s);
  auto s = c->FakeIpStore();
  const auto old_ip = MustParseAddr("198.18.0.1");
  const auto new_ip = MustParseAddr("198.18.0.2");
  s->PutByHost("a.example", old_ip);
  s->PutByIP(old_ip, "a.example");
  // The name is re-assigned; the old address still points back to it.
  s->PutByHost("a.example", new_ip);
  s->PutByIP(new_ip, "a.example");
  s->DelByIP(old_ip);
  EXPECT_FALSE(s->GetByIP(old_ip));
  EXPECT_EQ(s->GetByHost("a.example"), new_ip);

  s->DelByIP(new_ip);
  EXPECT_FALSE(s->GetByIP(new_ip));
  EXPECT_FALSE(s->GetByHost("a.example"));

  // An empty stored host: only the address key goes (the store has no empty
  // keys, so trying to delete one would fail the whole transaction).
  const auto c_ip = MustParseAddr("198.18.0.3");
  s->PutByIP(c_ip, "");
  // Capturing starts after the write, so a logged line could come only from the deletion or the
  // lookup.
  LogCapture logs;
  s->DelByIP(c_ip);
  EXPECT_FALSE(s->GetByIP(c_ip));
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(CacheFile, FlushEmptiesOnlyItsBucket) {
  TempDir dir;
  auto c = CacheFile::Open(dir.File("cache.db"), 1s);
  EXPECT_TRUE(c->FakeIpStore6()->FlushFakeIP());  // never written
  auto s = c->FakeIpStore();
  s->PutByHost("key-offset-fake-ip", MustParseAddr("198.18.0.10"));
  c->SetSelected("G", "a");
  EXPECT_TRUE(s->FlushFakeIP());
  EXPECT_FALSE(s->GetByHost("key-offset-fake-ip"));
  EXPECT_EQ(c->SelectedMap().size(), 1u);
  // Flushing must leave the bucket's handle usable, so a write afterwards has to work.
  s->PutByHost("x", MustParseAddr("198.18.0.11"));
  EXPECT_TRUE(s->GetByHost("x"));
}

TEST(CacheFile, ReplacesAFileThatIsNotAStore) {
  TempDir dir;
  auto path = dir.File("cache.db");
  {
    std::ofstream f(path, std::ios::binary);
    // This makes 69,000 bytes (3000 times 23), enough for LMDB to read a full header and find it
    // invalid instead of taking the file for a new, empty one.
    for (int i = 0; i < 3000; ++i) f << "this is not a database ";
  }
  LogCapture logs;
  auto c = CacheFile::Open(path, 1s);
  ASSERT_TRUE(c->IsOpen());
  auto lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[CacheFile] remove invalid cache file and create new one"),
            lines.end());
  EXPECT_TRUE(c->SelectedMap().empty());
  c->SetSelected("G", "a");
  EXPECT_EQ(c->SelectedMap().size(), 1u);
}

TEST(CacheFile, AFileHeldByAnotherProcessLeavesTheCacheAbsent) {
  TempDir dir;
  auto path = dir.File("cache.db");
  {
    // The file exists with content, so absent really means "not opened".
    auto first = CacheFile::Open(path, 1s);
    first->SetSelected("G", "a");
  }
  // The ready pipe tells the parent that the child holds the lock; release keeps the child alive
  // until the parent closes its write end.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The first CacheFile is closed by now, so the child inherits no locked descriptor and takes the
  // lock through its own open.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls here: the parent's threads do not exist in the child.
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(path.c_str(), O_RDWR);
    int ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    char b = ok ? 'y' : 'n';
    (void)!::write(ready[1], &b, 1);
    (void)!::read(release[0], &b, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');

  LogCapture logs;
  auto t0 = std::chrono::steady_clock::now();
  auto c = CacheFile::Open(path, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  auto lines = logs.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[CacheFile] can't open cache file: timeout"),
            lines.end());
  ExpectBehavesAbsent(*c);

  ::close(release[1]);
  ::close(ready[0]);
  // Waiting for the exit makes sure the child's lock is gone before the reopen.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Once the other process is gone the file opens with its content.
  auto again = CacheFile::Open(path, 1s);
  // The entry is still there: a timeout isn't marked invalid, so Open left the file alone.
  EXPECT_EQ(again->SelectedMap().size(), 1u);
}

TEST(CacheFile, AMissingDirectoryLeavesTheCacheAbsent) {
  TempDir dir;
  // O_CREAT makes files, not directories, so LockFile fails at once instead of waiting out the
  // second.
  auto c = CacheFile::Open(dir.File("missing/cache.db"), 1s);
  ExpectBehavesAbsent(*c);
}

TEST(CacheFile, CloseMakesItAbsent) {
  TempDir dir;
  auto c = CacheFile::Open(dir.File("cache.db"), 1s);
  // Taken before Close to show that a table handed out earlier shares the closed state.
  auto s = c->FakeIpStore();
  ASSERT_TRUE(c->Close());
  ExpectBehavesAbsent(*c);
  s->PutByHost("late", MustParseAddr("198.18.0.1"));
  EXPECT_FALSE(s->GetByHost("late"));
}

TEST(CacheFile, TheProcessWideOneIsInTheHomeDirectoryAndBacksFakeIpPools) {
  TempDir dir;
  // Must come before the first Cache() call in the process, which fixes the path for good.
  constant::EnginePath().SetHomeDir(dir.File(""));
  auto table = fakeip::CacheFileTable(true);
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(Cache().IsOpen());
  EXPECT_EQ(&Cache(), &Cache());
  EXPECT_EQ(Cache().Path(), dir.File("cache.db"));
  table->PutByHost("v6.example", MustParseAddr("fdfe:dcba:9876::5"));
  EXPECT_EQ(Cache().FakeIpStore6()->GetByHost("v6.example"), MustParseAddr("fdfe:dcba:9876::5"));
  EXPECT_FALSE(Cache().FakeIpStore()->GetByHost("v6.example"));
  // The Cache() instance outlives dir, so it is closed by hand before the directory is removed.
  ASSERT_TRUE(Cache().Close());
}

}  // namespace
}  // namespace tarvok::component::profile::cachefile
