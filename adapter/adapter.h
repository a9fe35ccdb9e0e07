// The proxy wrapper: every outbound in the dispatcher's tables, groups and
// providers is held as a Proxy, which passes dialling straight through and
// adds liveness, latency history and the latency test.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "constant/metadata.h"
#include "constant/outbound.h"

namespace tarvok::adapter {

using lib::runtime::Context;
using lib::runtime::Result;
using lib::runtime::Status;

// Each latency result (url, proxy name, delay ms; 0 for a failure).
using URLTestHookFn = std::function<void(const std::string& url, const std::string& name,
                                         uint16_t delay)>;
void SetURLTestHook(URLTestHookFn hook);

// "unified-delay": time a second request on the warm connection.
void SetUnifiedDelay(bool enabled);
bool UnifiedDelayEnabled();

// The destination a test URL names: port from the URL, else 80/443 by
// scheme; other schemes fail with "<url> scheme not Support".
Result<std::shared_ptr<constant::Metadata>> URLToMetadata(std::string_view url);

class Proxy final : public constant::Proxy {
 public:
  static constexpr size_t kHistoryLen = 10;

  explicit Proxy(std::shared_ptr<constant::ProxyAdapter> adapter);

  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(std::string_view url) const override;
  // An HTTP HEAD of url through the adapter; an https URL is checked
  // against the engine's trust anchors and clock (component/ca). The delay
  // is the elapsed whole milliseconds, held at 65535 for anything slower
  // (never wrapped).
  boost::asio::awaitable<Result<uint16_t>> URLTest(Context ctx, std::string url,
                                                   constant::StatusRanges expected) override;
  bool Alive() const { return alive_.load(); }

  // Forwarded to the adapter.
  std::string Addr() const override { return adapter_->Addr(); }
  Status Close() override { return adapter_->Close(); }
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    return adapter_->DialContext(std::move(ctx), std::move(m));
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> d,
      std::shared_ptr<constant::Metadata> m) override {
    return adapter_->DialContextWithDialer(std::move(ctx), std::move(d), std::move(m));
  }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context ctx, std::shared_ptr<constant::Metadata> m) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(m));
  }
  boost::asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> d,
      std::shared_ptr<constant::Metadata> m) override {
    return adapter_->ListenPacketWithDialer(std::move(ctx), std::move(d), std::move(m));
  }
  // The adapter's object with the wrapper's keys over it, keys ascending.
  Result<boost::json::object> ToJSON() const override;
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context ctx, std::shared_ptr<common::net::Conn> c,
      std::shared_ptr<constant::Metadata> m) override {
    return adapter_->StreamConnContext(std::move(ctx), std::move(c), std::move(m));
  }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::NetWork SupportWithDialer() const override { return adapter_->SupportWithDialer(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }

 private:
  struct History {
    mutable std::mutex mu;
    std::deque<constant::DelayHistory> items;
    void Put(constant::DelayHistory h);
    std::vector<constant::DelayHistory> Copy() const;
    std::optional<constant::DelayHistory> Last() const;
  };
  struct State {
    std::atomic<bool> alive{true};
    History history;
  };

  std::shared_ptr<State> StateFor(std::string_view url) const;
  void Record(const std::string& url, uint16_t delay, bool ok, bool status_ok);

  std::shared_ptr<constant::ProxyAdapter> adapter_;
  std::atomic<bool> alive_{true};
  History history_;
  mutable std::mutex extra_mu_;
  std::map<std::string, std::shared_ptr<State>, std::less<>> extra_;
};

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> adapter);

namespace detail {
// Whole milliseconds held in 16 bits, saturating.
uint16_t SaturatedDelay(std::chrono::nanoseconds elapsed);
}  // namespace detail

}  // namespace tarvok::adapter
