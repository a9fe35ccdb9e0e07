/*
 * Runs providers over real vehicles: a file in a temporary directory and a subscription on a local
 * HTTP server. Both tests point the engine's home directory, which is global to the process, at a
 * directory of their own before parsing the provider, and put it back at the end. File changes and
 * cache writes happen in the background, so the tests poll for them up to a deadline.
 */
#include "adapter/provider/resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "adapter/provider/testing.h"
#include "component/http/testing.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/path.h"
#include "lib/runtime/test_util.h"

namespace tarvok::adapter::provider {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using testing::FakeProxy;

std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// Truncates, then writes; the stream's destructor flushes and closes the file before the function
// returns. A watcher may see the file empty in between.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

TEST(FileProvider, ReloadsWhenTheFileChanges) {
  // The process id keeps test programs running at the same time out of each other's directory.
  auto home = std::filesystem::temp_directory_path() /
              ("provider-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::string old_home = constant::EnginePath().HomeDir();
  constant::EnginePath().SetHomeDir(home.string());
  WriteFile(home / "list.yaml", "proxies: [{name: a}]\n");

  // A parser of its own replaces the engine's, so entries need only a name.
  auto deps = DefaultProviderParseDeps(
      [](const json::object& m) -> Result<std::shared_ptr<constant::Proxy>> {
        return std::make_shared<FakeProxy>(std::string(m.at("name").as_string()));
      });
  // The path is relative and is found under the home directory set above.
  auto p = ParseProxyProvider("local", json::parse(R"({"type":"file","path":"list.yaml"})").as_object(),
                              deps);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::kFile);
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), (*p)->Initial()));
  EXPECT_EQ((*p)->Version(), 1u);
  EXPECT_THAT(Names((*p)->Proxies()), ::testing::ElementsAre("a"));

  WriteFile(home / "list.yaml", "proxies: [{name: b}, {name: c}]\n");
  // Nobody calls Update here: the new version has to come from the file watcher, in its own time.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((*p)->Version() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ((*p)->Version(), 2u);
  EXPECT_THAT(Names((*p)->Proxies()), ::testing::ElementsAre("b", "c"));

  // A change the parser refuses keeps the list; the next good one is taken.
  WriteFile(home / "list.yaml", "proxies: []\n");
  // Follows the refused content at once, so the watcher may see both texts or only this one.
  // Either way the outcome is the same: a refused text adds no version, so the count goes from 2
  // to 3.
  WriteFile(home / "list.yaml", "proxies: [{name: d}]\n");
  deadline = std::chrono::steady_clock::now() + 10s;
  while ((*p)->Version() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ((*p)->Version(), 3u);
  EXPECT_THAT(Names((*p)->Proxies()), ::testing::ElementsAre("d"));

  (*p)->Close();
  // The provider is closed first, so that its watcher ends before the directory is removed.
  constant::EnginePath().SetHomeDir(old_home);
  std::filesystem::remove_all(home);
}

// Uses the engine's own proxy parser: "direct" entries become real proxies.
TEST(HTTPProvider, SubscriptionHeaderEvenOnAFailedDownload) {
  auto home = std::filesystem::temp_directory_path() /
              ("provider-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::string old_home = constant::EnginePath().HomeDir();
  constant::EnginePath().SetHomeDir(home.string());

  namespace ht = component::http::testing;
  // Atomic because the test changes it while the server's handler may read it.
  std::atomic<int> status{500};
  // The header goes out with both statuses, the list only with 200. That separates what the
  // provider learns from a failed response from what it learns from a good one.
  ht::Server server([&status](const ht::SeenRequest&) {
    int code = status.load();
    return ht::Reply(code, code == 200 ? "OK" : "Internal Server Error",
                     {{"Subscription-Userinfo", "upload=1; download=2; total=30; expire=4"}},
                     code == 200 ? "proxies: [{name: d1, type: direct}, {name: d2, type: direct}]"
                                 : "");
  });
  // Doubled braces are literal braces to fmt; the single pair takes the server's port.
  auto entry = json::parse(fmt::format(R"({{"type":"http","url":"http://127.0.0.1:{}/sub"}})",
                                       server.Port()))
                   .as_object();
  auto p = ParseProxyProvider("sub-http", entry);
  ASSERT_TRUE(p) << p.error().Message();
  // The parser returns the general handle; the subscription figures are only on the proxy-set
  // type.
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*p);
  ASSERT_NE(set, nullptr);

  auto st = RunOn(SharedRuntime().Next(), set->Initial());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("500 Internal Server Error"));
  // The hook ran when the response came in, so the figures are known although the load failed.
  EXPECT_EQ(set->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 30, 4}));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto stored = [] {
    return component::profile::cachefile::Cache().GetSubscriptionInfo("sub-http");
  };
  // The text is written by a background task, so it may reach the cache after Initial has
  // returned.
  while (stored().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(stored(), "upload=1; download=2; total=30; expire=4");
  // A failed download hands over no list, so no version is counted.
  EXPECT_EQ(set->Version(), 0u);

  status = 200;
  // The provider stays usable after a failed Initial: a plain Update brings the first list and
  // version 1.
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), set->Update()));
  EXPECT_EQ(set->Version(), 1u);
  EXPECT_THAT(Names(set->Proxies()), ::testing::ElementsAre("d1", "d2"));
  // A real direct proxy, which shows that the engine's parser was used by default.
  EXPECT_EQ(set->Proxies().front()->Type(), constant::AdapterType::kDirect);
  auto j = set->ToJSON();
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->at("vehicleType"), "HTTP");
  EXPECT_TRUE(j->contains("subscriptionInfo"));

  set->Close();
  constant::EnginePath().SetHomeDir(old_home);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace tarvok::adapter::provider
