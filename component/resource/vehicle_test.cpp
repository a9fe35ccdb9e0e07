/*
 * Checks downloads, size and time limits, conditional requests and file replacement against real
 * loopback sockets and temporary directories. Most HTTP cases start a server whose handler picks
 * the reply from the request, read through a vehicle with Await, then compare the result, and
 * where it matters the last request the server recorded. The ETag switch and the cache file are
 * shared by the whole process, so the fixture resets the switch after each of its tests, while
 * stored ETag records are looked up by URL.
 */
#include "component/resource/vehicle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/net/tcp.h"
#include "component/http/testing.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/fetcher.h"
#include "component/resource/testing.h"
#include "constant/path.h"
#include "lib/runtime/test_util.h"

namespace tarvok::component::resource {
namespace {

using http::testing::Reply;
using http::testing::SeenRequest;
using http::testing::Server;
using lib::runtime::testing::RunOn;
using testing::Await;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The process-wide cache file lives in a home directory of the tests' own.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new testing::TempHome);

// A file that cannot be opened reads as "", so this helper alone does not tell a missing file from
// an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class HTTPVehicleTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has ended the test early, so the switch does not stay on for later
  // tests.
  void TearDown() override { SetETag(false); }
  TempDir dir_;
};

TEST_F(HTTPVehicleTest, ConditionalRequestsFollowTheStoredETag) {
  Server srv([](const SeenRequest& r) {
    // Tested before the tag, so this target gives 200 without an ETag whatever the request
    // carries.
    if (r.target == "/plain") return Reply(200, "OK", {}, "no tag");
    if (r.header.Get("If-None-Match") == "\"v1\"") return Reply(304, "Not Modified", {}, "");
    return Reply(200, "OK", {{"ETag", "\"v1\""}}, "payload-1");
  });
  SetETag(true);
  // The configured header deliberately has the same name as the one the vehicle adds, to show
  // which of the two is sent in each situation below.
  auto v = NewHTTPVehicle(srv.Url("/sub"), dir_.File("sub.yaml"), "",
                          {{"If-None-Match", {"\"configured\""}}}, 5s, 0);
  const auto digest = common::utils::MakeHash("payload-1");

  // First download: nothing known, so nothing conditional (the configured
  // header goes out as it is).
  auto first = Await(v->Read({}, {}));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->bytes, "payload-1");
  EXPECT_EQ(first->hash, digest);
  EXPECT_FALSE(first->absent);
  EXPECT_EQ(srv.Requests().back().header.Get("If-None-Match"), "\"configured\"");
  auto rec = profile::cachefile::Cache().GetETagWithHash(srv.Url("/sub"));
  EXPECT_EQ(rec.Hash, digest);
  EXPECT_EQ(rec.ETag, "\"v1\"");

  // Known content with a stored tag: asked conditionally, 304 is unchanged.
  auto second = Await(v->Read({}, digest));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->absent);
  EXPECT_EQ(second->hash, digest);
  // Comparing the whole list of values shows that the stored tag replaced the configured one
  // instead of being sent beside it.
  EXPECT_EQ(srv.Requests().back().header.Values("If-None-Match"),
            std::vector<std::string>{"\"v1\""});

  // Other known content: the stored tag is not for it.
  auto other = Await(v->Read({}, common::utils::MakeHash("older")));
  // The hash of "older" differs from the recorded hash, so the configured value goes out; the
  // server does not recognise it and sends the full body.
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->absent);
  EXPECT_EQ(srv.Requests().back().header.Get("If-None-Match"), "\"configured\"");

  // Switched off: the vehicle's own header map was never changed.
  SetETag(false);
  // The digest still matches the stored record, so only the switch decides that this request is
  // not conditional.
  auto off = Await(v->Read({}, digest));
  ASSERT_TRUE(off);
  EXPECT_EQ(srv.Requests().back().header.Get("If-None-Match"), "\"configured\"");

  // A server without ETag leaves an empty tag, so the next request is plain.
  SetETag(true);
  auto plain = NewHTTPVehicle(srv.Url("/plain"), dir_.File("plain.yaml"), "", {}, 5s, 0);
  auto p1 = Await(plain->Read({}, {}));
  ASSERT_TRUE(p1);
  auto prec = profile::cachefile::Cache().GetETagWithHash(srv.Url("/plain"));
  EXPECT_EQ(prec.Hash, common::utils::MakeHash("no tag"));
  EXPECT_EQ(prec.ETag, "");
  auto p2 = Await(plain->Read({}, p1->hash));
  ASSERT_TRUE(p2);
  // The hash matches the record this time, but its tag is empty; the header must be left out
  // altogether, not sent with an empty value.
  EXPECT_FALSE(srv.Requests().back().header.Has("If-None-Match"));
}

TEST_F(HTTPVehicleTest, StatusesOtherThanSuccessFail) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // The switch is off here, so the known hash passed below leads to no conditional request, and a
  // 304 is a failure like any other status outside 2xx.
  const Case cases[] = {
      {Reply(304, "Not Modified", {}, ""), "304 Not Modified"},  // nothing was asked
      {Reply(404, "Not Found", {}, "gone"), "404 Not Found"},
      {Reply(503, "Service Unavailable", {}, ""), "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    Server srv([raw = c.raw](const SeenRequest&) { return raw; });
    auto v = NewHTTPVehicle(srv.Url("/"), dir_.File("x.yaml"), "", {}, 5s, 0);
    auto r = Await(v->Read({}, common::utils::MakeHash("known")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(r.error().Causes().size() > 1);
  }
}

TEST_F(HTTPVehicleTest, InReadSeesEveryResponse) {
  Server srv([](const SeenRequest& r) {
    int code = r.target == "/ok" ? 200 : 403;
    return Reply(code, code == 200 ? "OK" : "Forbidden",
                 {{"subscription-userinfo", "upload=1; download=2; total=3; expire=4"}}, "body");
  });
  for (std::string path : {"/ok", "/no"}) {
    auto v = NewHTTPVehicle(srv.Url(path), dir_.File("x.yaml"), "", {}, 5s, 0);
    // Fresh for each path, so the value seen for /ok cannot satisfy the check for /no.
    std::string seen;
    v->SetInRead([&](const http::Response& resp) {
      // The server sends the name in lower case, so this also relies on header lookup ignoring
      // case.
      seen = resp.Header().Get("Subscription-Userinfo");
    });
    (void)Await(v->Read({}, {}));
    EXPECT_EQ(seen, "upload=1; download=2; total=3; expire=4") << path;
  }
}

TEST_F(HTTPVehicleTest, BodiesPastTheSizeLimitFailAndKeepTheOldContent) {
  // Atomic because the server's handler reads it while the test changes it between downloads.
  std::atomic<size_t> size{1024};
  Server srv([&](const SeenRequest&) { return Reply(200, "OK", {}, std::string(size.load(), 'a')); });
  auto path = dir_.File("limited.yaml");
  // The limit equals the first body's size: 1024 bytes still pass, and only a longer body is
  // refused.
  auto v = NewHTTPVehicle(srv.Url("/"), path, "", {}, 5s, 1024);
  auto at_limit = Await(v->Read({}, {}));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->bytes.size(), 1024u);

  int updates = 0;
  // The parser yields the byte count as the value, and updates counts how often a new value is
  // delivered.
  auto f = NewFetcher<size_t>(
      "limited", 0s, v, [](std::string_view b) -> Result<size_t> { return b.size(); },
      [&](const size_t&) { updates++; });
  auto first = Await(f->Update());
  ASSERT_TRUE(first);
  EXPECT_EQ(ReadFile(path).size(), 1024u);

  size = 5000;
  auto over = Await(v->Read({}, {}));
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrBodyTooLarge()));
  EXPECT_EQ(over.error().Message(), "response body is larger than the size limit of 1024 bytes");
  auto refused = Await(f->Update());
  ASSERT_FALSE(refused);
  // The refused download reached neither the update callback nor the file, which keeps its 1024
  // bytes.
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(ReadFile(path).size(), 1024u);

  // No limit: everything.
  auto unlimited = NewHTTPVehicle(srv.Url("/"), path, "", {}, 5s, 0);
  auto all = Await(unlimited->Read({}, {}));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->bytes.size(), 5000u);
}

TEST_F(HTTPVehicleTest, TimeoutCoversTheWholeRead) {
  // The test never accepts on this listener. The kernel still completes the TCP handshake, so the
  // vehicle connects and then waits for a response that does not come.
  auto silent = *common::net::ListenTCP(lib::runtime::Runtime::Default().Next(),
                                        common::net::Address::IP("tcp", "127.0.0.1", 0));
  auto v = NewHTTPVehicle(fmt::format("http://127.0.0.1:{}/", silent->Addr().Port()),
                          dir_.File("x.yaml"), "", {}, 200ms, 0);
  auto r = Await(v->Read({}, {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Message();
  (void)silent->Close();
}

TEST(SafeWrite, CreatesPrivateFilesAndDirectoriesAndReplacesWhole) {
  TempDir dir;
  auto path = dir.File("a/b/provider.yaml");
  ::umask(0);  // the modes must not depend on the mask
  auto st = SafeWrite(path, "first");
  ::umask(022);
  ASSERT_TRUE(st) << st.error().Message();
  struct stat s {};
  for (const auto& d : {dir.File("a"), dir.File("a/b")}) {
    ASSERT_EQ(::stat(d.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u) << d;
  }
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path), "first");

  ASSERT_TRUE(SafeWrite(path, "second, longer than the first"));
  EXPECT_EQ(ReadFile(path), "second, longer than the first");
  ASSERT_TRUE(SafeWrite(path, ""));
  EXPECT_EQ(ReadFile(path), "");

  // A failed write leaves neither a changed file nor a temporary one.
  auto blocked = dir.File("a/b/dir");
  fs::create_directory(blocked);
  fs::create_directory(blocked + "/inside");
  // A file cannot be renamed over a directory, so the write fails with its target left in place.
  EXPECT_FALSE(SafeWrite(blocked, "x"));
  // Here a parent of the target is a regular file, so the missing directory cannot be created.
  EXPECT_FALSE(SafeWrite(dir.File("a/b/provider.yaml/under-a-file"), "x"));
  // A temporary file left behind by either failure would raise this count above two.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.File("a/b"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // provider.yaml and dir
}

TEST(FileVehicle, ReadsTheWholeFileOrFails) {
  TempDir dir;
  auto path = dir.File("rules.txt");
  auto v = NewFileVehicle(path);
  auto missing = Await(v->Read({}, {}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find(path), std::string::npos);
  // Large enough that a read stopping after one small buffer would return short content.
  std::string big(200000, 'r');
  ASSERT_TRUE(Await(v->Write(big)));
  auto r = Await(v->Read({}, {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, big);
  EXPECT_EQ(r->hash, common::utils::MakeHash(big));
  EXPECT_EQ(v->Type(), constant::provider::VehicleType::kFile);
}

}  // namespace
}  // namespace tarvok::component::resource
