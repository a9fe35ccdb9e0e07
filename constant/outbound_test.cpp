/*
 * Checks the text and JSON forms of delay records and proxy state, the JSON and group side of an
 * outbound, and the adapter that joins an inbound datagram to its metadata. One stub outbound
 * answers with fixed values and one stub datagram counts its calls, so each expectation traces
 * back to a known input. The JSON checks depend on the process-wide time zone, which a scoped
 * guard sets and puts back. The write test needs an io_context, since a coroutine does nothing
 * until it is run.
 */
#include "constant/outbound.h"

#include <cstdlib>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "constant/dispatch.h"
#include "constant/metadata.h"

namespace tarvok::constant {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The cast drops digits if the system clock ticks more coarsely than a nanosecond, so the
// nine-digit cases below need a clock with nanosecond ticks.
Clock::time_point At(int64_t unix_nanos) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(unix_nanos)));
}

TEST(DelayHistory, TimeTextCutsTrailingZeros) {
  struct Case {
    int64_t nanos;
    long offset;
    std::string want;
  };
  // The offset moves the clock text but not the instant: 15:04:05 plus 9 h 30 min is 00:34:05 on
  // the next day. Times before 1970 must round down to a whole second, so -1 ns is second -1 plus
  // 999,999,999 ns, not second 0 with a negative fraction.
  const std::vector<Case> cases = {
      {1'136'214'245'000'000'000, 0, "2006-01-02T15:04:05Z"},
      {1'136'214'245'100'000'000, 0, "2006-01-02T15:04:05.1Z"},
      {1'136'214'245'123'456'789, 0, "2006-01-02T15:04:05.123456789Z"},
      {1'136'214'245'000'001'000, -7 * 3600, "2006-01-02T08:04:05.000001-07:00"},
      {1'136'214'245'500'000'000, 9 * 3600 + 30 * 60, "2006-01-03T00:34:05.5+09:30"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
      {-1'000'000'000, -(5 * 3600 + 45 * 60), "1969-12-31T18:14:59-05:45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::FormatRFC3339Nano(At(c.nanos), c.offset), c.want);
  }
}

// Runs with the local zone set to zone, then restores it.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied before setenv, which may invalidate the text that getenv points to. old_ stays empty
    // when TZ was unset.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ is unset again rather than set to "", which is a different setting. Guards may
  // nest, because the inner one is destroyed first and restores the outer one's zone.
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(DelayHistory, JsonForms) {
  ZoneGuard utc("UTC");
  DelayHistory h{At(1'136'214'245'120'000'000), 87};
  EXPECT_EQ(MarshalJSON(h), R"({"time":"2006-01-02T15:04:05.12Z","delay":87})");
  ProxyState s{true, {h, DelayHistory{At(1'136'214'246'000'000'000), 0}}};
  EXPECT_EQ(MarshalJSON(s),
            R"({"alive":true,"history":[{"time":"2006-01-02T15:04:05.12Z","delay":87},)"
            R"({"time":"2006-01-02T15:04:06Z","delay":0}]})");
  // A state without history gives an empty array, not null.
  EXPECT_EQ(MarshalJSON(ProxyState{}), R"({"alive":false,"history":[]})");
  {
    // The same instant now reads 17:04:05 instead of 15:04:05, which shows that the zone is looked
    // up at marshalling time and not stored in the record.
    ZoneGuard east("UTC-2");  // POSIX: two hours east of UTC
    EXPECT_EQ(MarshalJSON(h), R"({"time":"2006-01-02T17:04:05.12+02:00","delay":87})");
  }
}

// The smallest outbound: every operation answers with a fixed value.
class FixedAdapter : public ProxyAdapter, public Group {
 public:
  std::string Addr() const override { return ""; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Result<std::shared_ptr<Conn>>> DialContext(
      Context, std::shared_ptr<Metadata>) override {
    co_return lib::runtime::Fail("no support");
  }
  boost::asio::awaitable<Result<std::shared_ptr<Conn>>> DialContextWithDialer(
      Context, std::shared_ptr<Dialer>, std::shared_ptr<Metadata>) override {
    co_return lib::runtime::Fail("no support");
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacketContext(
      Context, std::shared_ptr<Metadata>) override {
    co_return lib::runtime::Fail("no support");
  }
  boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacketWithDialer(
      Context, std::shared_ptr<Dialer>, std::shared_ptr<Metadata>) override {
    co_return lib::runtime::Fail("no support");
  }
  Result<boost::json::object> ToJSON() const override {
    boost::json::object obj;
    // Boost.JSON objects keep insertion order and the test compares exact text, so "type" has to
    // go in before "id".
    obj.emplace("type", String(Type()));
    obj.emplace("id", "1");
    return obj;
  }
  std::string Name() const override { return "fixed"; }
  // The return type is qualified because, inside the class, the plain name ProxyInfo means this
  // method.
  constant::ProxyInfo ProxyInfo() const override { return Info(); }
  // Static, so the test can build the expected value without an instance. The fields differ from
  // the defaults, otherwise the comparison with an empty ProxyInfo would prove nothing.
  static constant::ProxyInfo Info() {
    constant::ProxyInfo info;
    info.TFO = true;
    info.Interface = "en0";
    return info;
  }
  boost::asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> StreamConnContext(
      Context, std::shared_ptr<common::net::Conn>, std::shared_ptr<Metadata>) override {
    co_return lib::runtime::Fail("no support");
  }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  NetWork SupportWithDialer() const override { return NetWork::kInvalidNet; }
  AdapterType Type() const override { return AdapterType::kSelector; }
  std::shared_ptr<Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }
  void Touch() override {}
  boost::asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTest(
      Context, std::string, StatusRanges) override {
    co_return std::map<std::string, uint16_t>{{"a", 10}};
  }
};

TEST(ProxyAdapter, JsonTextAndGroupSide) {
  std::shared_ptr<ProxyAdapter> a = std::make_shared<FixedAdapter>();
  auto text = a->MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"Selector","id":"1"})");
  // A cast sideways between two bases of one object; it works only while the concrete class
  // derives from both.
  EXPECT_NE(dynamic_cast<Group*>(a.get()), nullptr);
  EXPECT_EQ(a->ProxyInfo(), FixedAdapter::Info());
  EXPECT_NE(a->ProxyInfo(), ProxyInfo{});
}

// An inbound datagram that counts how it is used.
class CountingPacket : public UDPPacket, public UDPPacketInAddr {
 public:
  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override { ++drops; }
  common::net::Address LocalAddr() const override {
    ++local_addr_calls;
    return common::net::Address::IP("udp", "10.0.0.2", 5353);
  }
  // The body starts when the coroutine is awaited, not when it is called. The address is held by
  // value, but data is only a view, so the caller's bytes must outlive the operation.
  boost::asio::awaitable<Result<size_t>> WriteBack(std::span<const std::byte> data,
                                                   common::net::Address from) override {
    last_from = from.String();
    co_return data.size();
  }
  common::net::Address InAddr() const override { return {}; }

  // Mutable because LocalAddr is const yet has to count its calls.
  mutable int local_addr_calls = 0;
  int drops = 0;
  std::string last_from;

 private:
  std::array<std::byte, 3> payload_{std::byte{1}, std::byte{2}, std::byte{3}};
};

TEST(PacketAdapter, KeyFixedAtCreationEverythingElseForwarded) {
  auto packet = std::make_shared<CountingPacket>();
  auto m = std::make_shared<Metadata>();
  auto adapter = NewPacketAdapter(packet, m);
  // The count is already 1 before Key is called, so the address was read while the adapter was
  // being made; the two Key calls below leave it at 1.
  EXPECT_EQ(packet->local_addr_calls, 1);
  EXPECT_EQ(adapter->Key(), "10.0.0.2:5353");
  EXPECT_EQ(adapter->Key(), "10.0.0.2:5353");
  EXPECT_EQ(packet->local_addr_calls, 1);
  EXPECT_EQ(adapter->Metadata(), m);  // the same record, not a copy
  // Equal pointers, not just equal bytes: the payload is passed through without a copy.
  EXPECT_EQ(adapter->Data().data(), packet->Data().data());
  EXPECT_EQ(adapter->LocalAddr().String(), "10.0.0.2:5353");
  adapter->Drop();
  EXPECT_EQ(packet->drops, 1);
  // Only UDPPacket's operations are the adapter's own.
  EXPECT_EQ(dynamic_cast<UDPPacketInAddr*>(adapter.get()), nullptr);

  boost::asio::io_context ioc;
  std::optional<Result<size_t>> n;
  std::array<std::byte, 2> reply{};
  // This only queues the coroutine. The handler fills n during ioc.run(), so n and reply must both
  // live until run returns.
  boost::asio::co_spawn(
      ioc, adapter->WriteBack(reply, common::net::Address::IP("udp", "8.8.8.8", 53)),
      [&](std::exception_ptr, Result<size_t> r) { n = r; });
  adapter.reset();  // the write keeps the packet alive
  ioc.run();
  // The optional tells whether the handler ran and the Result inside it whether the write
  // succeeded, hence the double dereference below.
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 2u);
  EXPECT_EQ(packet->last_from, "8.8.8.8:53");
}

}  // namespace
}  // namespace tarvok::constant
