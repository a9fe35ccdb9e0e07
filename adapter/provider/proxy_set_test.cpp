/*
 * Drives ProxySetProvider with in-memory replacements for its fetcher, its subscription store and
 * its header hook. A test edits the Source, runs Initial, Update or SideUpdate, and FakeFetcher
 * parses the text and passes the list to the provider through the update callback. Headers take a
 * second path: the test calls the captured hook, the provider keeps the figures at once and writes
 * the text to the store in the background. The hook exists only after Make, and store writes have
 * to be waited for.
 */
#include "adapter/provider/proxy_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/serialize.hpp>

#include "adapter/provider/testing.h"
#include "lib/runtime/test_util.h"

namespace tarvok::adapter::provider {
namespace {

namespace json = boost::json;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using testing::FakeProxy;

// A fetcher whose source is a text the test sets; unchanged text is not
// handed on, as the real fetcher compares digests.
class FakeFetcher final : public ProxyFetcher {
 public:
  // Shared by the fixture and the fetcher, so a test can change the content after the provider is
  // built and still read closes after the provider is gone.
  struct Source {
    std::string content;
    // Looked at after on_read has run, so a header can arrive with a load that then fails.
    bool fail = false;
    int closes = 0;
    std::function<void()> on_read;  // runs at every read, like a response hook
  };
  FakeFetcher(std::shared_ptr<Source> source, ProxiesParser parser,
              std::function<void(ProxyList)> on_update)
      : source_(std::move(source)), parser_(std::move(parser)), on_update_(std::move(on_update)) {}

  // Load never suspends, so the update callback has already run when Initial completes with a new
  // list.
  boost::asio::awaitable<Result<ProxyList>> Initial() override { co_return Load(); }
  boost::asio::awaitable<Status> Update() override {
    // The list in the result is dropped here: the provider has already received it through
    // on_update_.
    auto r = Load();
    if (!r) co_return Fail(r.error());
    co_return Status();
  }
  boost::asio::awaitable<Status> SideUpdate(std::string bytes) override {
    // The pushed bytes replace the source, so a following Update finds them unchanged instead of
    // going back to the older text.
    source_->content = std::move(bytes);
    auto r = Load();
    if (!r) co_return Fail(r.error());
    co_return Status();
  }
  // Counts every call without a guard, so that a repeated close would show in the tests.
  void Close() override { ++source_->closes; }
  std::chrono::system_clock::time_point UpdatedAt() const override { return updated_at_; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kHTTP;
  }

 private:
  // The order matters: the read hook, the failure, the unchanged check, then the parser. Only
  // accepted content changes last_, loaded_ and updated_at_, so after a refusal the provider keeps
  // its list and the same text is parsed again at the next load.
  Result<ProxyList> Load() {
    if (source_->on_read) source_->on_read();
    if (source_->fail) return Fail(Errorf("dial failed"));
    // Unchanged content is a success with an empty list, and the callback is not called. Without
    // loaded_, a first load of empty content would equal the initial last_ and pass as unchanged
    // instead of reaching the parser.
    if (loaded_ && source_->content == last_) return ProxyList{};
    auto list = parser_(source_->content);
    if (!list) return Fail(list.error());
    last_ = source_->content;
    loaded_ = true;
    updated_at_ = std::chrono::system_clock::now();
    on_update_(*list);
    return list;
  }

  std::shared_ptr<Source> source_;
  ProxiesParser parser_;
  std::function<void(ProxyList)> on_update_;
  bool loaded_ = false;
  std::string last_;
  // Starts as the zero time_point, which ToJSON prints as 0001-01-01T00:00:00Z until a load is
  // accepted.
  std::chrono::system_clock::time_point updated_at_;
};

// Locked because the provider writes from an offloaded task while the test thread reads.
class MemoryStore final : public SubscriptionStore {
 public:
  std::string Get(const std::string& name) const override {
    std::lock_guard lock(mu);
    auto it = texts.find(name);
    return it == texts.end() ? "" : it->second;
  }
  void Set(const std::string& name, const std::string& text) override {
    std::lock_guard lock(mu);
    texts[name] = text;
  }
  // Waits (bounded) for name to hold text; writes happen off the caller.
  bool WaitFor(const std::string& name, const std::string& text) const {
    // Get takes the lock anew on each round, so the writer can get in between; the caller must not
    // hold mu.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (Get(name) == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  mutable std::mutex mu;
  // Tests touch this map directly only before a provider exists or when no write has been started;
  // otherwise they go through WaitFor.
  std::map<std::string, std::string> texts;
};

// Owns what outlives the provider: the source and the store. Deps captures this, so the fixture
// has to be alive while a provider is being made from it.
struct Fixture {
  std::shared_ptr<FakeFetcher::Source> source = std::make_shared<FakeFetcher::Source>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::function<void(std::string_view)> hook;

  ProxySetDeps Deps() {
    ProxySetDeps d;
    // Name, interval and vehicle are ignored, which is why Make can pass a null vehicle.
    d.make_fetcher = [this](std::string, std::chrono::seconds,
                            std::shared_ptr<constant::provider::Vehicle>, ProxiesParser parser,
                            std::function<void(ProxyList)> on_update) {
      return std::make_unique<FakeFetcher>(source, std::move(parser), std::move(on_update));
    };
    d.store = store;
    // Keeps the provider's header callback for the test to call. Another provider made from the
    // same fixture would replace it.
    d.install_hook = [this](const std::shared_ptr<constant::provider::Vehicle>&,
                            std::function<void(std::string_view)> fn) {
      hook = std::move(fn);
      return true;
    };
    return d;
  }

  std::shared_ptr<ProxySetProvider> Make(std::vector<json::object> payload = {}) {
    auto parser = *NewProxiesParser("", "", "", "", {}, [](const json::object& m) {
      return Result<std::shared_ptr<constant::Proxy>>(
          std::make_shared<FakeProxy>(std::string(m.at("name").as_string())));
    });
    auto p = NewProxySetProvider("sub", std::chrono::seconds(3600), std::move(payload), parser,
                                 nullptr, NewHealthCheck({}, "", 0, 0, true, {}), Deps());
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    return *p;
  }
};

std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

TEST(ProxySetProvider, PayloadThenDownloadedList) {
  Fixture fx;
  // One entry with one key. It is parsed while the provider is made, so "seed" is listed before
  // any load.
  auto p = fx.Make({{{"name", "seed"}}});
  EXPECT_THAT(Names(p->Proxies()), ::testing::ElementsAre("seed"));
  // The payload is the starting list, not an update: the version is 0 and the fetcher has no load
  // time yet.
  EXPECT_EQ(p->Version(), 0u);
  EXPECT_EQ(p->ToJSON()->at("updatedAt"), "0001-01-01T00:00:00Z");

  fx.source->content = "proxies: [{name: a}, {name: b}]";
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), p->Initial()));
  EXPECT_THAT(Names(p->Proxies()), ::testing::ElementsAre("a", "b"));
  // The first load replaces the payload's list and counts as the first version.
  EXPECT_EQ(p->Version(), 1u);
  auto snap = p->Snapshot();
  EXPECT_EQ(snap->version, 1u);
  EXPECT_EQ(snap->proxies.size(), 2u);

  // The same content again: no new version.
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), p->Update()));
  // The fetcher saw equal text and did not call back, so the provider never heard of this refresh.
  EXPECT_EQ(p->Version(), 1u);
  // New content: a new version and list.
  fx.source->content = "proxies: [{name: c}]";
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), p->Update()));
  EXPECT_EQ(p->Version(), 2u);
  EXPECT_THAT(Names(p->Proxies()), ::testing::ElementsAre("c"));
  // A content the parser rejects keeps the list.
  fx.source->content = "proxies: []";
  // The parser's error returns before the callback, so version 2 and the list with "c" stay in
  // place.
  EXPECT_FALSE(RunOn(SharedRuntime().Next(), p->Update()));
  EXPECT_EQ(p->Version(), 2u);
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), p->SideUpdate("proxies: [{name: d}]")));
  EXPECT_THAT(Names(p->Proxies()), ::testing::ElementsAre("d"));
  EXPECT_EQ(p->VehicleType(), constant::provider::VehicleType::kHTTP);

  // A payload the parser rejects makes no provider.
  auto bad = NewProxySetProvider("x", std::chrono::seconds(0), {{{"type", "ss"}}},
                                 *NewProxiesParser("", "", "", "", {}, nullptr), nullptr,
                                 NewHealthCheck({}, "", 0, 0, true, {}), fx.Deps());
  // The payload is parsed before the fetcher is made or the hook installed, so this failure leaves
  // fx.hook with the first provider.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "file doesn't have any proxy");
}

TEST(ProxySetProvider, SubscriptionHeader) {
  Fixture fx;
  auto p = fx.Make();
  // The hook was installed while the provider was being made, before any load.
  ASSERT_TRUE(fx.hook);
  EXPECT_FALSE(p->GetSubscriptionInfo());
  fx.hook("");  // an empty header is ignored
  EXPECT_FALSE(p->GetSubscriptionInfo());
  // An empty header returns before a write is started, so the map can be read here without
  // waiting.
  EXPECT_TRUE(fx.store->texts.empty());

  // Runs on the test thread. OnHeader falls back on the default runtime for the write when there
  // is no current executor.
  fx.hook("upload=1; download=2; total=30; expire=4");
  // The figures are set within the hook call itself, so no wait is needed. Their order is upload,
  // download, total, expire.
  EXPECT_EQ(p->GetSubscriptionInfo(), (SubscriptionInfo{1, 2, 30, 4}));
  EXPECT_TRUE(fx.store->WaitFor("sub", "upload=1; download=2; total=30; expire=4"));

  // The key goes last, after the fixed ones.
  fx.source->content = "proxies: [{name: a}]";
  // The figures are already known, so Initial does not read the store after its load.
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), p->Initial()));
  auto j = p->ToJSON();
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *j) keys.emplace_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "type", "vehicleType", "proxies", "testUrl",
                                           "expectedStatus", "updatedAt", "subscriptionInfo"));
  // The JSON keys are capitalized, unlike the lower-case names in the header.
  EXPECT_EQ(json::serialize(j->at("subscriptionInfo")),
            R"({"Upload":1,"Download":2,"Total":30,"Expire":4})");
  EXPECT_EQ(j->at("vehicleType"), "HTTP");
}

TEST(ProxySetProvider, StoredSubscriptionOnlyAfterALoad) {
  // After a restart the stored text shows only once a load succeeded.
  Fixture fx;
  fx.store->texts["sub"] = "total=99";
  fx.source->fail = true;
  auto p = fx.Make();
  // The failed load makes Initial return before it looks into the store, so "total=99" stays
  // unseen.
  auto st = RunOn(SharedRuntime().Next(), p->Initial());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dial failed");
  EXPECT_FALSE(p->GetSubscriptionInfo());
  EXPECT_FALSE(p->ToJSON()->contains("subscriptionInfo"));

  Fixture ok;
  ok.store->texts["sub"] = "total=99";
  ok.source->content = "proxies: [{name: a}]";
  auto q = ok.Make();
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), q->Initial()));
  // Figures missing from the text read as 0: "total=99" gives {0, 0, 99, 0}.
  EXPECT_EQ(q->GetSubscriptionInfo(), (SubscriptionInfo{0, 0, 99, 0}));

  // A header in the first load wins over the text of an earlier run.
  Fixture fresh;
  fresh.store->texts["sub"] = "total=99";
  fresh.source->content = "proxies: [{name: a}]";
  auto r = fresh.Make();
  // Set after Make, because the hook is empty until then. It runs at the start of Load, so the
  // figures are in place before Initial checks whether it needs the stored text.
  fresh.source->on_read = [&fresh] { fresh.hook("total=7"); };
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), r->Initial()));
  // 7 and not 99: Initial reads the store only when no figures are known.
  EXPECT_EQ(r->GetSubscriptionInfo(), (SubscriptionInfo{0, 0, 7, 0}));
  EXPECT_TRUE(fresh.store->WaitFor("sub", "total=7"));
}

// The dispatcher as the provider sees it; notes the closes asked for.
class RecordingTunnel final : public constant::provider::Tunnel {
 public:
  std::shared_ptr<const constant::provider::ProxyProviderMap> Providers() const override {
    return nullptr;
  }
  std::shared_ptr<const constant::provider::RuleProviderMap> RuleProviders() const override {
    return nullptr;
  }
  // Returns a reference, so unlike the null lookups above it needs a real object to refer to.
  constant::provider::RuleUpdateCallbacks& RuleUpdateCallback() override { return callbacks_; }
  std::shared_ptr<constant::Proxy> FindProxy(std::string_view) const override { return nullptr; }
  // Copies the name, since the view need not stay valid after the call.
  void CloseConnectionsThrough(std::string_view name) override { closed.emplace_back(name); }

  std::vector<std::string> closed;

 private:
  constant::provider::RuleUpdateCallbacks callbacks_;
};

TEST(ProxySetProvider, InitialClosesConnectionsThroughIt) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  // The tunnel is global to the process, so it is set back to null at the end to keep later tests
  // from reaching this one.
  constant::provider::SetProviderTunnel(tunnel);
  Fixture fx;
  fx.source->content = "proxies: [{name: a}]";
  auto p = fx.Make();
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), p->Initial()));
  // Exactly one close, under the provider's own name, after a successful first load.
  EXPECT_EQ(tunnel->closed, std::vector<std::string>{"sub"});
  constant::provider::SetProviderTunnel(nullptr);
}

TEST(ProxySetProvider, CloseClosesTheFetcherOnce) {
  Fixture fx;
  auto p = fx.Make();
  p->Close();
  // The provider's inner Close calls the fetcher each time it runs, so a count that stays at 1
  // shows that the handle passes on only the first close.
  EXPECT_EQ(fx.source->closes, 1);
  p->Close();
  p.reset();  // already closed: the release does not close again
  EXPECT_EQ(fx.source->closes, 1);

  // Released without Close: closed as it goes away.
  Fixture released;
  // The temporary returned by Make is the only handle, so reset releases the provider at once.
  released.Make().reset();
  EXPECT_EQ(released.source->closes, 1);
}

}  // namespace
}  // namespace tarvok::adapter::provider
