// The HTTP vehicle against a loopback server of the tests' own that sends an
// ETag, answers If-None-Match with 304 and carries a subscription header;
// curl reads the same server as an independent client. Then the same
// download through the dispatcher, where it must be tracked as an inner
// connection.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <mutex>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/outbound/builtin.h"
#include "common/testutil/peer.h"
#include "component/http/testing.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/testing.h"
#include "component/resource/vehicle.h"
#include "constant/metadata.h"
#include "constant/path.h"
#include "constant/version.h"
#include "lib/runtime/test_util.h"
#include "listener/inner/inner.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"


namespace tarvok::component::resource {
namespace {

using http::testing::Reply;
using http::testing::SeenRequest;
using http::testing::Server;
using lib::runtime::testing::RunOn;
using testing::Await;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kUserInfo = "upload=1234; download=5678; total=1073741824; expire=1767225600";
constexpr std::string_view kETag = "\"peer-1\"";
const std::string kBody = "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n";

// Registered during static initialisation, so gtest, which owns the object, sets up the home
// directory before the first test touches the process-wide cache.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new testing::TempHome);

// Answers 304 only when If-None-Match equals kETag exactly, quotes included; a missing or
// different value gets 200 with the full body. The 304 carries no subscription header.
std::string Subscription(const SeenRequest& r) {
  if (r.header.Get("If-None-Match") == kETag) {
    return Reply(304, "Not Modified", {{"ETag", std::string(kETag)}}, "");
  }
  return Reply(200, "OK",
               {{"ETag", std::string(kETag)}, {"subscription-userinfo", std::string(kUserInfo)}},
               kBody);
}

// curl's standard output.
std::string Curl(std::vector<std::string> args) {
  // curl gives up after 20 s, well inside the 60 s allowed for the command, so a stuck transfer
  // shows up as a non-zero exit code of curl itself.
  args.insert(args.begin(), {"curl", "-s", "--max-time", "20"});
  auto r = common::testutil::RunCommand(args, std::chrono::seconds(60), common::testutil::Capture::kStdout);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output;
}

// The value of a header in curl's dump, "" when absent.
std::string DumpedHeader(const std::string& dump, std::string_view name) {
  // The search runs on a lowercased copy, because header names ignore case; the offsets hold for
  // the original too, from which the value is cut with its case intact.
  std::string lower_dump = dump;
  std::transform(lower_dump.begin(), lower_dump.end(), lower_dump.begin(), ::tolower);
  std::string key = std::string(name) + ": ";
  std::transform(key.begin(), key.end(), key.begin(), ::tolower);
  // The leading line break ties the match to the start of a header line, so "ETag" is not found
  // inside a longer name such as "X-ETag".
  auto at = lower_dump.find("\r\n" + key);
  if (at == std::string::npos) return "";
  // Skips the line break and the key: for "ETag" that is 2 + 6 characters, the key being "etag: ".
  at += 2 + key.size();
  return dump.substr(at, dump.find("\r\n", at) - at);
}

TEST(HTTPVehiclePeer, AgreesWithCurlOnETagNotModifiedAndSubscriptionHeader) {
  Server srv(Subscription);
  const auto url = srv.Url("/sub?token=abc");

  // The server as curl sees it.
  auto dump = Curl({"-D", "-", "-o", "/dev/null", url});
  EXPECT_EQ(dump.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(DumpedHeader(dump, "ETag"), kETag);
  EXPECT_EQ(DumpedHeader(dump, "subscription-userinfo"), kUserInfo);
  EXPECT_EQ(Curl({url}), kBody);
  EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code}", "-H",
                  "If-None-Match: " + std::string(kETag), url}),
            "304");

  // The vehicle sees the same.
  TempDir dir;
  SetETag(true);
  auto v = NewHTTPVehicle(url, dir.File("sub.yaml"), "", {}, 10s, 0);
  std::string userinfo;
  v->SetInRead([&](const http::Response& r) { userinfo = r.Header().Get("subscription-userinfo"); });
  auto first = Await(v->Read({}, {}));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->bytes, Curl({url}));
  // Checked before the second read, because the callback runs for the 304 as well and would
  // overwrite userinfo.
  EXPECT_EQ(userinfo, kUserInfo);
  EXPECT_EQ(profile::cachefile::Cache().GetETagWithHash(url).ETag, kETag);

  auto second = Await(v->Read({}, first->hash));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->absent);
  // No curl call follows the second read, so the last request seen is the vehicle's conditional
  // one.
  EXPECT_EQ(srv.Requests().back().header.Get("If-None-Match"), kETag);
  SetETag(false);
}

TEST(HTTPVehiclePeer, DownloadsThroughTheDispatcherAreTracked) {
  Server srv(Subscription);
  tunnel::ProxyTable t;
  t["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  tunnel::UpdateProxiesForTest(std::move(t), {});
  tunnel::UpdateRulesForTest({}, {}, {});
  tunnel::OnRunning();
  listener::inner::New(tunnel::DefaultTunnel());

  std::mutex mu;
  std::vector<std::shared_ptr<tunnel::statistic::TrackerInfo>> seen;
  // The hook holds references to mu and seen and may run on another thread than the test's, hence
  // the lock.
  tunnel::statistic::SetRequestHook([&](const std::shared_ptr<tunnel::statistic::Tracker>& tr) {
    std::lock_guard lock(mu);
    seen.push_back(tr->Info());
  });
  TempDir dir;
  auto v = NewHTTPVehicle(srv.Url("/sub"), dir.File("sub.yaml"), "DIRECT", {}, 10s, 0);
  auto r = Await(v->Read({}, {}));
  // The process-wide hooks are taken down before the first ASSERT, which could return from the
  // test and leave the request hook referring to destroyed locals.
  tunnel::statistic::SetRequestHook(nullptr);
  listener::inner::New(nullptr);
  http::SetInnerDialer(nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bytes, kBody);

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  const auto& m = *seen[0]->Metadata;
  EXPECT_EQ(m.Type, constant::Type::kINNER);
  EXPECT_EQ(m.Process, constant::EngineName);
  // The proxy name given to the vehicle must arrive as the special proxy and be the only name in
  // the chain.
  EXPECT_EQ(m.SpecialProxy, "DIRECT");
  EXPECT_EQ(m.DstPort, srv.Port());
  EXPECT_EQ(seen[0]->Chain.Names(), std::vector<std::string>{"DIRECT"});
}

}  // namespace
}  // namespace tarvok::component::resource
