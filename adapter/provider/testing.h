// Test doubles for provider tests: a proxy whose latency test is scripted
// and counted instead of sending anything.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "constant/outbound.h"
#include "lib/runtime/context.h"

namespace tarvok::adapter::provider::testing {

class FakeProxy final : public constant::Proxy {
 public:
  FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::kHttp,
            std::chrono::milliseconds test_time = std::chrono::milliseconds(0))
      : name_(std::move(name)), type_(type), test_time_(test_time) {}

  // Tests run so far, by URL.
  int Tested(const std::string& url) const {
    std::lock_guard lock(mu_);
    auto it = tested_.find(url);
    return it == tested_.end() ? 0 : it->second;
  }
  int TestedTotal() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [u, c] : tested_) n += c;
    return n;
  }

  // Tests of every FakeProxy running at once, and the highest count seen.
  static std::atomic<int>& InFlight() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& MaxInFlight() {
    static std::atomic<int> n{0};
    return n;
  }

  boost::asio::awaitable<Result<uint16_t>> URLTest(Context ctx, std::string url,
                                                   constant::StatusRanges) override {
    int now = ++InFlight();
    int seen = MaxInFlight().load();
    while (now > seen && !MaxInFlight().compare_exchange_weak(seen, now)) {
    }
    Status st;
    if (test_time_.count() > 0) {
      auto sleep = lib::runtime::Sleep(ctx, test_time_);
      st = co_await std::move(sleep);
    }
    --InFlight();
    {
      std::lock_guard lock(mu_);
      ++tested_[url];
      alive_[url] = bool(st);
    }
    if (!st) co_return Fail(st.error());
    co_return uint16_t{1};
  }
  bool AliveForTestUrl(std::string_view url) const override {
    std::lock_guard lock(mu_);
    auto it = alive_.find(std::string(url));
    return it == alive_.end() || it->second;
  }
  uint16_t LastDelayForTestUrl(std::string_view url) const override {
    return AliveForTestUrl(url) ? 1 : kNoDelay;
  }
  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return nullptr; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }

  std::string Addr() const override { return ""; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context, std::shared_ptr<constant::Metadata>) override {
    co_return Fail("no support");
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context, std::shared_ptr<constant::Dialer>, std::shared_ptr<constant::Metadata>) override {
    co_return Fail("no support");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context, std::shared_ptr<constant::Metadata>) override {
    co_return Fail("no support");
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context, std::shared_ptr<constant::Dialer>, std::shared_ptr<constant::Metadata>) override {
    co_return Fail("no support");
  }
  Result<boost::json::object> ToJSON() const override {
    return boost::json::object{{"name", name_}, {"type", std::string(constant::String(type_))}};
  }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context, std::shared_ptr<common::net::Conn>, std::shared_ptr<constant::Metadata>) override {
    co_return Fail("no support");
  }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kInvalidNet; }
  constant::AdapterType Type() const override { return type_; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override {
    return nullptr;
  }

 private:
  std::string name_;
  constant::AdapterType type_;
  std::chrono::milliseconds test_time_;
  mutable std::mutex mu_;
  std::map<std::string, int> tested_;
  std::map<std::string, bool> alive_;
};

}  // namespace tarvok::adapter::provider::testing
