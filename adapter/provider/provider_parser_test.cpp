#include "adapter/provider/provider_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>

#include "adapter/provider/testing.h"
#include "constant/path.h"

namespace tarvok::adapter::provider {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeProxy;

// A vehicle that only remembers how it was made.
class RecordedVehicle final : public constant::provider::Vehicle {
 public:
  RecordedVehicle(constant::provider::VehicleType type, std::string path, std::string url = "",
                  std::string proxy = "")
      : type_(type), path_(std::move(path)), url_(std::move(url)), proxy_(std::move(proxy)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  boost::asio::awaitable<Result<constant::provider::VehicleContent>> Read(
      Context, common::utils::HashType) override {
    // Reading is an error because these tests concern construction only; NullFetcher never asks
    // its vehicle for content.
    co_return Fail("not here");
  }
  constant::provider::VehicleType Type() const override { return type_; }
  std::string Url() const override { return url_; }
  boost::asio::awaitable<Status> Write(std::string) override { co_return Status(); }

 private:
  constant::provider::VehicleType type_;
  std::string path_, url_, proxy_;
};

// Satisfies the proxy-set provider without loading anything: the list is empty and updates succeed
// at once. The vehicle must not be null, because the type is read from it, which lets a test see
// the kind the parser chose.
class NullFetcher final : public ProxyFetcher {
 public:
  explicit NullFetcher(std::shared_ptr<constant::provider::Vehicle> v) : v_(std::move(v)) {}
  boost::asio::awaitable<Result<ProxyList>> Initial() override { co_return ProxyList{}; }
  boost::asio::awaitable<Status> Update() override { co_return Status(); }
  boost::asio::awaitable<Status> SideUpdate(std::string) override { co_return Status(); }
  void Close() override {}
  std::chrono::system_clock::time_point UpdatedAt() const override { return {}; }
  constant::provider::VehicleType VehicleType() const override { return v_->Type(); }

 private:
  std::shared_ptr<constant::provider::Vehicle> v_;
};

class ProviderParser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    home_ = std::filesystem::temp_directory_path() /
            ("provider-parser-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    // Must be read before SetHomeDir below overwrites it, or TearDown would have nothing to
    // restore.
    old_home_ = constant::EnginePath().HomeDir();
    constant::EnginePath().SetHomeDir(home_.string());

    // Reads only "name", and at() throws when the key is absent, so each payload entry that
    // reaches this function needs a name; other keys such as "type" have no effect here.
    deps_.parse_proxy = [](const json::object& m) -> Result<std::shared_ptr<constant::Proxy>> {
      return std::make_shared<FakeProxy>(std::string(m.at("name").as_string()));
    };
    deps_.new_file_vehicle = [this](std::string path) {
      // Noted when the factory is called, so an entry refused earlier leaves no trace in made_.
      made_.push_back("file " + path);
      return std::make_shared<RecordedVehicle>(constant::provider::VehicleType::kFile, path);
    };
    deps_.new_http_vehicle = [this](std::string url, std::string path, std::string proxy,
                                    std::map<std::string, std::vector<std::string>> header,
                                    std::chrono::seconds timeout, int64_t size_limit) {
      // Fields are url, path, proxy, first header name, time limit and size limit. Only the first
      // key in map order is noted, and an entry without headers leaves that field empty.
      made_.push_back(fmt::format("http {} {} {} {} {}s {}", url, path, proxy,
                                  header.empty() ? "" : header.begin()->first, timeout.count(),
                                  size_limit));
      return std::make_shared<RecordedVehicle>(constant::provider::VehicleType::kHTTP, path, url,
                                               proxy);
    };
    // Ignores the name, interval, parser and callback; only the vehicle matters to these tests.
    deps_.proxy_set.make_fetcher = [](std::string, std::chrono::seconds,
                                      std::shared_ptr<constant::provider::Vehicle> v,
                                      ProxiesParser, std::function<void(ProxyList)>) {
      return std::make_unique<NullFetcher>(std::move(v));
    };
  }
  void TearDown() override {
    // The home directory is restored first, so the engine does not point at a directory that is
    // being deleted.
    constant::EnginePath().SetHomeDir(old_home_);
    // remove_all deletes a symbolic link itself and does not follow it, so the "out" link made by
    // the path test goes while its target stays.
    std::filesystem::remove_all(home_);
  }

  Result<std::shared_ptr<ProxyProviderHandle>> Parse(std::string_view entry) {
    // Each entry gets the name "sub". Malformed JSON throws out of json::parse instead of giving a
    // failed Result, so a typo in a test entry does not pass for a parser error.
    return ParseProxyProvider("sub", json::parse(entry).as_object(), deps_);
  }

  std::filesystem::path home_;
  std::string old_home_;
  ProviderParseDeps deps_;
  // Vehicles in the order they were made. Parse does not clear it, so back() is the latest one and
  // a test that expects none must clear it first.
  std::vector<std::string> made_;
};

TEST_F(ProviderParser, Kinds) {
  auto http = Parse(R"({"type":"http","url":"http://a.test/sub","proxy":"DIRECT",
                        "size-limit":1024,"header":{"X-Token":["t"]},"interval":3600})");
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_NE(std::dynamic_pointer_cast<ProxySetProvider>(*http), nullptr);
  ASSERT_EQ(made_.size(), 1u);
  // The entry has no "path", so the copy goes to "proxies/" under a name computed from the url;
  // changing the url above changes this literal too. The 20s is kHTTPVehicleTimeout, not a value
  // of the entry.
  EXPECT_EQ(made_[0], fmt::format("http http://a.test/sub {}/proxies/547e898cfde0d9dfd29e9abb30aef8f1 "
                                  "DIRECT X-Token 20s 1024",
                                  home_.string()));
  EXPECT_EQ((*http)->VehicleType(), constant::provider::VehicleType::kHTTP);

  auto http_path = Parse(R"({"type":"http","url":"http://a.test/sub","path":"./subs/a.yaml"})");
  ASSERT_TRUE(http_path);
  // The leading "./" is gone after resolving, so the path is the home directory followed directly
  // by "/subs/a.yaml".
  EXPECT_THAT(made_.back(), ::testing::HasSubstr(home_.string() + "/subs/a.yaml"));

  auto file = Parse(R"({"type":"file","path":"local.yaml"})");
  ASSERT_TRUE(file);
  EXPECT_EQ(made_.back(), "file " + home_.string() + "/local.yaml");
  EXPECT_EQ((*file)->VehicleType(), constant::provider::VehicleType::kFile);

  auto inline_p = Parse(R"({"type":"inline","payload":[{"name":"a","type":"ss"}]})");
  ASSERT_TRUE(inline_p) << inline_p.error().Message();
  // The cast tells an inline provider from a proxy-set one, as both come back as the same handle
  // type.
  EXPECT_NE(std::dynamic_pointer_cast<InlineProvider>(*inline_p), nullptr);
  EXPECT_EQ((*inline_p)->Count(), 1);
}

TEST_F(ProviderParser, Errors) {
  auto missing = Parse(R"({"url":"http://a.test"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "key 'type' missing");

  auto ftp = Parse(R"({"type":"ftp"})");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Message(), "unsupport vehicle type: ftp");
  // The sentinel has to remain the cause after the type name is added to the message, so callers
  // can test for it without comparing text.
  EXPECT_TRUE(Is(ftp.error(), ErrVehicleType()));
  EXPECT_FALSE(Parse(R"({"type":"HTTP","url":"http://a.test"})"));  // exact, lower case

  EXPECT_FALSE(Parse(R"({"type":"inline","health-check":{"expected-status":"abc"}})"));
  // The payload entry is acceptable to parse_proxy, which leaves the unclosed "(" as the cause of
  // the failure.
  auto filter = Parse(R"({"type":"inline","filter":"(","payload":[{"name":"a"}]})");
  ASSERT_FALSE(filter);
  EXPECT_THAT(filter.error().Message(), ::testing::StartsWith("invalid filter regex: "));
}

TEST_F(ProviderParser, PathsStayInsideTheHomeDirectory) {
  // Outside the home directory, by absolute path, by "..", and through a
  // symbolic link inside it that points out.
  std::filesystem::create_directory_symlink("/tmp", home_ / "out");
  for (const char* path : {"/etc/passwd", "../escape.yaml", "out/x.yaml"}) {
    for (const char* type : {"file", "http"}) {
      // Cleared for each pair, so the emptiness check below speaks for this path and type alone.
      made_.clear();
      // Doubled braces are literal braces to fmt::format. The url is there for "http"; the "file"
      // branch does not use it.
      auto p = Parse(fmt::format(R"({{"type":"{}","url":"http://a.test","path":"{}"}})", type, path));
      ASSERT_FALSE(p) << type << " " << path;
      EXPECT_TRUE(Is(p.error(), constant::ErrPathNotSafe())) << p.error().Message();
      EXPECT_THAT(p.error().Message(),
                  ::testing::StartsWith("path is not subpath of home directory or SAFE_PATHS: "));
      EXPECT_TRUE(made_.empty()) << type << " " << path;  // no vehicle, no provider
    }
  }
}

TEST_F(ProviderParser, HealthCheckSettings) {
  struct Case {
    std::string health;
    std::chrono::milliseconds interval;
    std::chrono::milliseconds timeout;
    bool lazy;
  };
  // Intervals are configured in seconds and timeouts in milliseconds. The first case gets 300 s
  // because it is enabled without an interval, and the third drops its 60 because it is disabled.
  // In the last case the parser does pass 60 on, so the expected 0 comes from the health check
  // itself. Where "timeout" and "lazy" are left out, 5000 ms and true are expected.
  const std::vector<Case> cases = {
      {R"({"enable":true,"url":"http://t.test"})", 300s, 5000ms, true},
      {R"({"enable":true,"url":"http://t.test","interval":60,"timeout":800,"lazy":false})", 60s,
       800ms, false},
      {R"({"enable":false,"url":"http://t.test","interval":60})", 0ms, 5000ms, true},
      {R"({"enable":true,"interval":60})", 0ms, 5000ms, true},  // no URL: no periodic check
  };
  for (const auto& c : cases) {
    auto p = Parse(R"({"type":"inline","payload":[{"name":"a"}],"health-check":)" + c.health + "}");
    ASSERT_TRUE(p) << c.health << ": " << p.error().Message();
    // A reference into the provider, valid while p lives, which is to the end of this round.
    const auto& hc = (*p)->Check();
    EXPECT_EQ(hc->Interval(), c.interval) << c.health;
    EXPECT_EQ(hc->Timeout(), c.timeout) << c.health;
    EXPECT_EQ(hc->Lazy(), c.lazy) << c.health;
  }
  auto ranged = Parse(R"({"type":"inline","payload":[{"name":"a"}],
                          "health-check":{"url":"http://t.test","expected-status":"200/204"}})");
  ASSERT_TRUE(ranged);
  auto j = (*ranged)->ToJSON();
  // The text is parsed into ranges and written back by String(), so this checks the round trip
  // with "/" as the separator.
  EXPECT_EQ(j->at("expectedStatus"), "200/204");
  EXPECT_EQ(j->at("testUrl"), "http://t.test");
}

}  // namespace
}  // namespace tarvok::adapter::provider
