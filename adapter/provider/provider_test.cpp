/*
 * Checks providers whose list is fixed when they are made: the compatible one over ready proxies,
 * and the inline one whose payload goes through the same parser as downloaded content. Fake
 * proxies replace real ones, and the coroutines run on the shared runtime through RunOn. The
 * handle test relies on FakeProxy::InFlight, a counter shared by all fakes, so it needs no other
 * delay test running at that moment.
 */
#include "adapter/provider/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/serialize.hpp>

#include "adapter/provider/testing.h"
#include "lib/runtime/test_util.h"

namespace tarvok::adapter::provider {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;
using testing::FakeProxy;

// Reads only "name", and at() throws when it is missing. Other keys are ignored: an entry of type
// "ss" still becomes a FakeProxy.
ProxyParseFunc FakeParse() {
  return [](const json::object& m) -> Result<std::shared_ptr<constant::Proxy>> {
    return std::make_shared<FakeProxy>(std::string(m.at("name").as_string()));
  };
}

ProxiesParser Parser(std::string filter = "") {
  // The result is dereferenced unchecked, so a filter given here must be one that NewProxiesParser
  // accepts.
  return *NewProxiesParser(std::move(filter), "", "", "", {}, FakeParse());
}

// A Boost.JSON object iterates in insertion order, so comparing with ElementsAre checks the order
// of the keys as well as their names.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.emplace_back(k);
  return out;
}

TEST(CompatibleProvider, ListAndJson) {
  auto empty = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 5000, 0, true, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "provider need one proxy at least");

  ProxyList list = {std::make_shared<FakeProxy>("a"), std::make_shared<FakeProxy>("b")};
  auto p = NewCompatibleProvider("g", list, NewHealthCheck({}, "", 5000, 0, true, {}));
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Name(), "g");
  EXPECT_EQ((*p)->Count(), 2);
  // The list given at construction does not count as an update, so the version starts at 0.
  EXPECT_EQ((*p)->Version(), 0u);
  EXPECT_EQ((*p)->VehicleType(), VehicleType::kCompatible);
  EXPECT_EQ((*p)->Type(), ProviderType::kProxy);
  EXPECT_EQ((*p)->HealthCheckURL(), "");
  EXPECT_TRUE(RunOn(SharedRuntime().Next(), (*p)->Update()));
  auto j = (*p)->ToJSON();
  ASSERT_TRUE(j);
  EXPECT_THAT(Keys(*j), ::testing::ElementsAre("name", "type", "vehicleType", "proxies", "testUrl",
                                               "expectedStatus", "updatedAt"));
  // Comparing the whole text pins order and format together. Empty status ranges print as "*", and
  // a provider that was never updated prints the zero time, year 0001.
  EXPECT_EQ(json::serialize(*j),
            R"({"name":"g","type":"Proxy","vehicleType":"Compatible",)"
            R"("proxies":[{"name":"a","type":"Http"},{"name":"b","type":"Http"}],)"
            R"("testUrl":"","expectedStatus":"*","updatedAt":"0001-01-01T00:00:00Z"})");
}

TEST(InlineProvider, PayloadThroughTheParser) {
  std::vector<json::object> payload = {
      {{"name", "hk-1"}, {"type", "ss"}},
      {{"name", "jp-1"}, {"type", "ss"}},
      {{"name", "hk-2"}, {"type", "ss"}},
  };
  auto hc = NewHealthCheck({}, "http://t.test/204", 5000, 300, true,
                           *common::utils::NewUnsignedRanges<uint16_t>("200/204-206"));
  auto p = NewInlineProvider("inl", payload, Parser("^hk"), hc);
  ASSERT_TRUE(p) << p.error().Message();
  // "^hk" keeps hk-1 and hk-2 and drops jp-1, so two of the three entries remain.
  EXPECT_EQ((*p)->Count(), 2);
  EXPECT_EQ(hc->Proxies().size(), 2u);  // the health check sees the same list
  EXPECT_EQ((*p)->VehicleType(), VehicleType::kInline);
  EXPECT_EQ((*p)->HealthCheckURL(), "http://t.test/204");

  auto before = (*p)->ToJSON();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->at("vehicleType"), "Inline");
  EXPECT_EQ(before->at("expectedStatus"), "200/204-206");
  // The two updatedAt texts must differ below, so the clock has to move on between construction
  // and Update.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), (*p)->Update()));
  auto after = (*p)->ToJSON();
  ASSERT_TRUE(after);
  EXPECT_NE(before->at("updatedAt"), after->at("updatedAt"));
  // Update renewed the time only. The list is the same, so the version has not moved.
  EXPECT_EQ((*p)->Version(), 0u);

  auto none = NewInlineProvider("inl", {}, Parser(), NewHealthCheck({}, "", 0, 0, true, {}));
  // The message is the parser's, not the "provider need one proxy at least" of the compatible
  // provider.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "file doesn't have any proxy");
}

TEST(ProviderHandle, ReleaseEndsTheHealthCheck) {
  // A health check whose first pass hangs in a test: releasing the last
  // handle closes the provider, which aborts the test and ends the task.
  ProxyList list = {std::make_shared<FakeProxy>("slow", constant::AdapterType::kHttp, 60s)};
  // The proxy's 60s and both 60000ms values lie far beyond the 10s waits below, so the counter can
  // return to 0 in time only because of the release. The check starts with an empty list and gets
  // its proxy from the provider.
  auto hc = std::make_shared<HealthCheck>(ProxyList{}, "http://t.test/204", 60000ms, 60000ms,
                                          false, constant::StatusRanges());
  auto p = NewCompatibleProvider("g", list, hc);
  ASSERT_TRUE(p);
  ASSERT_TRUE(RunOn(SharedRuntime().Next(), (*p)->Initial()));
  // Initial may return before the background pass has begun its test, hence the polling up to a
  // deadline.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (FakeProxy::InFlight().load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(FakeProxy::InFlight().load(), 1);
  // Resets the shared_ptr inside the Result, which is the only handle to this provider.
  p->reset();
  deadline = std::chrono::steady_clock::now() + 10s;
  while (FakeProxy::InFlight().load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(FakeProxy::InFlight().load(), 0);
}

TEST(ProviderHandle, PayloadDocumentIsAProxyList) {
  // The innermost braces are key/value pairs, the next pair makes one object and the outer one the
  // vector, so this is a payload of one entry.
  std::string doc = detail::PayloadDocument({{{"name", "a"}, {"port", 1}}});
  auto list = Parser()(doc);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front()->Name(), "a");
  // An empty payload still gives a document; it is the parser that refuses it.
  auto empty = Parser()(detail::PayloadDocument({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "file doesn't have any proxy");
}

}  // namespace
}  // namespace tarvok::adapter::provider
