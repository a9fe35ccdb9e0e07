// Test doubles for the group tests: members with scripted liveness, delays
// and dial outcomes that record what reached them, and providers whose
// proxy lists, versions and health checks the test drives.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "adapter/outboundgroup/groupbase.h"
#include "common/net/deadline/pipe.h"
#include "component/proxydialer/testing.h"
#include "constant/metadata.h"
#include "lib/runtime/sync.h"

namespace tarvok::adapter::outboundgroup::testing {

namespace asio = boost::asio;
using component::proxydialer::testing::EngineConn;

// What reached the members, in order, shared by the members of one test.
class Journal {
 public:
  // Locked because members write from the worker's coroutines while the test thread reads.
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A member's connection; with `early` it completes a handshake with its
// first write, which fails when `fail` is set.
class MemberConn final : public constant::Conn, public common::net::EarlyConn {
 public:
  // The chain starts with the member's own name; groups that pass the connection on append theirs
  // behind it, which is why tests find the member at the front.
  MemberConn(std::shared_ptr<common::net::Conn> inner, std::string name, bool early, bool fail)
      : inner_(std::move(inner)), chain_{std::move(name)}, early_(early), fail_(fail) {}
  // True from the start for an early connection, and false from its first write on.
  bool NeedHandshake() const override { return early_ && !written_; }
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Set before the outcome is known, so a failed write ends the pending handshake as well.
    written_ = true;
    // The flag is fixed at construction and fails each write, whether or not the connection is an
    // early one.
    if (fail_) co_return Fail("handshake failed");
    auto writing = inner_->Write(b);
    co_return co_await std::move(writing);
  }
  Status Close() override { return inner_->Close(); }
  common::net::Address LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(common::net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(common::net::Deadline t) override {
    return inner_->SetWriteDeadline(t);
  }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.Append(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }

 private:
  std::shared_ptr<common::net::Conn> inner_;
  constant::Chain chain_;
  bool early_;
  bool fail_;
  bool written_ = false;
};

// A member whose answers are fields the test sets. The atomic ones may be flipped while dials run;
// the plain ones are to be set before the dial that reads them. Its server address is its name
// with ".test:1", which is how one hop shows up as another hop's destination in the journal.
class FakeMember final : public component::proxydialer::testing::TestProxy {
 public:
  FakeMember(std::string name, std::shared_ptr<Journal> journal = nullptr,
             constant::AdapterType type = constant::AdapterType::kSocks5)
      : TestProxy(name, name + ".test:1"), journal_(std::move(journal)), type_(type) {}

  std::atomic<bool> alive{true};
  std::atomic<uint16_t> delay{100};
  std::atomic<bool> udp{true};
  std::atomic<bool> uot{false};
  // Counts plain dials, dials through a dialer and packet requests alike, including those that
  // fail.
  std::atomic<int> dials{0};
  std::atomic<int> tests{0};
  constant::NetWork with_dialer = constant::NetWork::kTCP;
  std::string fail_with;  // set before dialling: "" dials successfully
  Error fail_error;       // when set, dials fail with it
  bool handshake_pending = false;
  std::string last_test_url;

  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContext(
      Context, std::shared_ptr<constant::Metadata> m) override {
    ++dials;
    if (journal_) journal_->Add(name_ + " dial " + m->RemoteAddress());
    // fail_error goes before fail_with, so a test can hand in a specific Error where a plain text
    // is not enough.
    if (fail_error) co_return Fail(fail_error);
    if (!fail_with.empty()) co_return Fail(fail_with);
    auto open = Open();
    co_return co_await std::move(open);
  }
  // Writes its journal line before calling the dialer, so the outer hop is listed ahead of the
  // hops it goes through. The scripted failures are not looked at here: an error on this path
  // comes from the dialer.
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> DialContextWithDialer(
      Context ctx, std::shared_ptr<constant::Dialer> d,
      std::shared_ptr<constant::Metadata> m) override {
    ++dials;
    if (journal_) journal_->Add(name_ + " via dialer to " + m->RemoteAddress());
    auto dialing = d->DialContext(ctx, "tcp", server_);
    auto c = co_await std::move(dialing);
    if (!c) co_return Fail(c.error());
    co_return std::shared_ptr<constant::Conn>(std::make_shared<EngineConn>(*c, name_));
  }
  asio::awaitable<Result<std::shared_ptr<constant::PacketConn>>> ListenPacketContext(
      Context, std::shared_ptr<constant::Metadata>) override {
    ++dials;
    if (!fail_with.empty()) co_return Fail(fail_with);
    // Packets are not simulated; a test learns from the dial count that the request arrived.
    co_return Fail("no packets in tests");
  }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return uot; }
  constant::NetWork SupportWithDialer() const override { return with_dialer; }
  constant::AdapterType Type() const override { return type_; }
  bool AliveForTestUrl(std::string_view) const override { return alive; }
  // A dead member reports kNoDelay whatever its scripted delay, so it cannot pass for the fastest.
  uint16_t LastDelayForTestUrl(std::string_view) const override {
    return alive ? delay.load() : kNoDelay;
  }
  // The count and the URL are recorded before liveness is looked at, so a test of a dead member
  // leaves its trace too.
  asio::awaitable<Result<uint16_t>> URLTest(Context, std::string url,
                                            constant::StatusRanges) override {
    ++tests;
    {
      std::lock_guard lock(mu_);
      last_test_url = url;
    }
    if (!alive) co_return Fail("timeout");
    co_return delay.load();
  }
  std::string LastTestURL() {
    std::lock_guard lock(mu_);
    return last_test_url;
  }
  // The far ends of the pipes handed out, kept open for the test.
  std::vector<std::shared_ptr<common::net::Conn>> far_ends;

 private:
  // Makes an in-memory pipe and gives one end to the caller. The other goes into far_ends under
  // the lock, since dials may overlap; without that reference nothing here would hold it after the
  // return.
  asio::awaitable<Result<std::shared_ptr<constant::Conn>>> Open() {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = common::net::deadline::Pipe(ex);
    {
      std::lock_guard lock(mu_);
      far_ends.push_back(b);
    }
    co_return std::shared_ptr<constant::Conn>(
        std::make_shared<MemberConn>(a, name_, handshake_pending, handshake_fails));
  }

 public:
  // Read when Open builds the connection, so a change affects later dials and not connections
  // already handed out.
  bool handshake_fails = false;

 private:
  std::shared_ptr<Journal> journal_;
  constant::AdapterType type_;
  std::mutex mu_;
};

class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> proxies,
               constant::provider::VehicleType vt = constant::provider::VehicleType::kFile)
      : name_(std::move(name)), vt_(vt), proxies_(std::move(proxies)) {}

  // The list is replaced before the version goes up, so a reader that sees the new version also
  // gets the new list from Proxies().
  void SetProxies(std::vector<ProxyPtr> ps) {
    std::lock_guard lock(mu_);
    proxies_ = std::move(ps);
    ++version_;
  }
  // Health checks wait for Release while held.
  void Hold() { gate_.Reset(); held_ = true; }
  // Clears held_ first, so checks that start later do not wait, then wakes those already waiting.
  // Hold goes the other way round: it resets the gate before setting held_, so a check that sees
  // held_ does not pass through a gate left open.
  void Release() { held_ = false; gate_.Set(); }

  std::atomic<int> touches{0};
  std::atomic<int> checks{0};
  std::atomic<int> checks_in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::string health_check_url;
  struct Task {
    std::string url;
    std::string filter;
    uint32_t interval;
  };
  std::vector<Task> tasks;

  asio::awaitable<Status> Initial() override { co_return Status(); }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kProxy;
  }
  asio::awaitable<Status> Update() override { co_return Status(); }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  int Count() const override { return static_cast<int>(Proxies().size()); }
  // Counts the check on entry and keeps the highest number that ran at once, which lets a test see
  // whether checks overlapped.
  asio::awaitable<void> HealthCheck() override {
    ++checks;
    int now = ++checks_in_flight;
    int seen = max_in_flight.load();
    // A failed exchange reloads seen with the stored maximum. With now 2 and seen 1 it stores 2;
    // if another check has stored 3 meanwhile, seen becomes 3 and the loop ends without lowering
    // it.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    if (held_) {
      auto released = gate_.Wait();
      (void)co_await std::move(released);
    }

    // Comes after the wait, so a held check counts as in flight until it is released.
    --checks_in_flight;
  }
  std::string HealthCheckURL() const override { return health_check_url; }
  std::vector<ProxyPtr> Proxies() const override {
    std::lock_guard lock(mu_);
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string url, constant::StatusRanges, std::string filter,
                               uint32_t interval) override {
    // The expected statuses are dropped; URL, filter and interval are kept for the test to
    // compare.
    tasks.push_back({std::move(url), std::move(filter), interval});
  }
  void Touch() override { ++touches; }
  uint32_t Version() const override { return version_; }

 private:
  std::string name_;
  constant::provider::VehicleType vt_;
  mutable std::mutex mu_;
  std::vector<ProxyPtr> proxies_;
  std::atomic<uint32_t> version_{1};
  std::atomic<bool> held_{false};
  lib::runtime::Event gate_;
};

// Polls cond for up to 10 s.
template <typename F>
bool Eventually(F cond) {
  // 2000 rounds of 5 ms make the 10 s. The condition is tested before the first sleep, so one that
  // already holds costs no time.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the last sleep, in case the condition came true during it.
  return cond();
}

}  // namespace tarvok::adapter::outboundgroup::testing
