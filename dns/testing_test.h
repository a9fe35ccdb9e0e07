// Scripted upstream clients for the resolver and handler tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "dns/client.h"
#include "lib/dns/types.h"
#include "lib/runtime/sync.h"
#include "lib/runtime/test_util.h"

namespace tarvok::dns::testing {

using lib::dns::Record;
using lib::netip::MustParseAddr;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// A reply to q: its id and question, rcode, and A/AAAA records (TTL 60) for
// the given addresses.
inline Message ReplyTo(const Message& q, std::vector<std::string> addrs,
                       uint16_t rcode = lib::dns::kRcodeSuccess, uint32_t ttl = 60) {
  Message r;
  r.SetReply(q);
  r.SetRcode(rcode);
  for (const auto& a : addrs) {
    auto ip = MustParseAddr(a);
    r.Answer().push_back(ip.Is4() ? *Record::A(q.Questions()[0].name, ttl, ip)
                                  : *Record::AAAA(q.Questions()[0].name, ttl, ip));
  }
  return r;
}

// Answers through a function of the query; counts its calls; can hold
// every answer until Open().
class FakeClient : public DnsClient {
 public:
  using Answer = std::function<Result<Message>(const Message&)>;
  explicit FakeClient(std::string name, Answer answer = {})
      : name_(std::move(name)), answer_(std::move(answer)) {}

  std::string Address() const override { return name_; }
  Awaitable<Result<Message>> ExchangeContext(Context ctx, Message query) override {
    calls_.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(query);
    }
    if (hold_for_) {
      const uint16_t t = query.Questions().empty() ? 0 : query.Questions()[0].type;
      if (hold_for_ == 0xffff || hold_for_ == t) {
        auto waiting = gate_.Wait(ctx);
        if (auto st = co_await std::move(waiting); !st) co_return lib::runtime::Fail(st.error());
      }
    }
    if (!answer_) co_return ReplyTo(query, query.Questions().empty() ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{"192.0.2.1"});
    co_return answer_(query);
  }
  void ResetConnection() override { resets_.fetch_add(1); }

  // Holds answers to questions of this type (0xffff: every type).
  void Hold(uint16_t type = 0xffff) { hold_for_ = type; }
  void Open() { gate_.Set(); }
  int Calls() const { return calls_.load(); }
  int Resets() const { return resets_.load(); }
  std::vector<Message> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string name_;
  Answer answer_;
  std::atomic<int> calls_{0};
  std::atomic<int> resets_{0};
  uint16_t hold_for_ = 0;
  lib::runtime::Event gate_;
  std::mutex mu_;
  std::vector<Message> seen_;
};

// Waits (bounded) until pred holds.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace tarvok::dns::testing
