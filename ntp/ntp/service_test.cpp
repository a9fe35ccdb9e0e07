/*
 * Runs the time service against a local UDP server whose clock lead is known, and checks what
 * reaches the engine clock and the log. A Responder answers requests on a Worker's executor, the
 * service turns the answer into the engine clock's offset, and an Events subscription lets the
 * test wait for the matching log line. The subscription is made before the service starts, so that
 * the first lines are not missed. The offset is process-wide, so tests that start a service end
 * with StopAll or Stop. The codec tests at the start need no network.
 */
#include "ntp/ntp/service.h"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "common/net/socket.h"
#include "common/net/tcp.h"
#include "common/net/testing.h"
#include "component/dialer/dialer.h"
#include "log/log.h"
#include "common/clock/clock.h"

namespace tarvok::ntp::ntp {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using namespace std::chrono_literals;
using net::testing::Await;
using net::testing::Worker;

// A local SNTP server whose clock runs `ahead` of the system clock; in its
// faulty modes it answers with a reply that a client must refuse.
class Responder {
 public:
  // kBadMode and kKissOfDeath give replies that end a query with an error; kWrongOrigin sends one
  // reply that the query skips and then a good one.
  enum class Mode { kGood, kBadMode, kKissOfDeath, kWrongOrigin };

  Responder(asio::any_io_executor ex, std::chrono::nanoseconds ahead, Mode mode = Mode::kGood)
      : ahead_(ahead), mode_(mode) {
    // Port 0 lets the system pick a free port, which Address() then reports, so no fixed port is
    // needed.
    pc_ = *net::ListenUDP(ex, net::Address::IP("udp", "127.0.0.1", 0));
    asio::co_spawn(ex, Serve(pc_, this), asio::detached);
  }
  // Closing the socket makes the pending ReadFrom fail, and that failure is what ends the loop in
  // Serve.
  ~Responder() { (void)pc_->Close(); }

  std::string Address() const { return pc_->LocalAddr().String(); }
  int Requests() const { return requests_.load(); }

 private:
  // The coroutine holds its own reference to the connection, so the object outlives a Responder
  // that closes it while a read is pending.
  static asio::awaitable<void> Serve(std::shared_ptr<net::PacketConn> pc, Responder* self) {
    std::array<std::byte, 512> buf;
    for (;;) {
      auto reading = pc->ReadFrom(buf);
      auto r = co_await std::move(reading);
      if (!r) co_return;
      // Counted before the packet is checked, so Requests() covers each datagram received,
      // answered or not. The retry tests use it to count attempts.
      self->requests_.fetch_add(1);
      auto data = std::span(reinterpret_cast<const uint8_t*>(buf.data()), r->size);
      if (data.size() < kPacketSize || (data[0] & 7) != 3) continue;
      Packet reply{};
      // Leap 0, version 4, mode 4 (server) make the byte 36. Stratum 2 in the next byte lies
      // within the 1 to 15 that Evaluate accepts.
      reply[0] = 0 << 6 | 4 << 3 | 4;
      reply[1] = 2;
      auto now = ToNTP(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(self->ahead_));
      // origin = the request's transmit time stamp
      std::copy(data.begin() + 40, data.begin() + 48, reply.begin() + 24);
      // Receive and transmit get the same stamp, most significant byte first, so the server's own
      // processing time is zero and the computed offset comes out close to ahead_.
      for (int i = 0; i < 8; ++i) {
        reply[32 + i] = reply[40 + i] = static_cast<uint8_t>(now >> (56 - 8 * i));
      }
      switch (self->mode_) {
        case Mode::kGood:
          break;
        case Mode::kBadMode:
          reply[0] = 4 << 3 | 3;
          break;
        case Mode::kKissOfDeath:
          reply[1] = 0;
          std::memcpy(reply.data() + 12, "RATE", 4);
          break;
        case Mode::kWrongOrigin:
          // Flipping the bits of one origin byte is enough to break the match with the nonce; the
          // same XOR below restores it for the real reply.
          reply[24] ^= 0xff;
          break;
      }
      if (self->mode_ == Mode::kWrongOrigin) {
        // A forged reply first, then the real one: the client keeps waiting.
        auto forged = reply;
        auto writing = pc->WriteTo(std::as_bytes(std::span(forged)), r->from);
        (void)co_await std::move(writing);
        reply[24] ^= 0xff;
      }
      auto pc_writing = pc->WriteTo(std::as_bytes(std::span(reply)), r->from);
      (void)co_await std::move(pc_writing);
    }
  }

  std::chrono::nanoseconds ahead_;
  Mode mode_;
  std::shared_ptr<net::PacketConn> pc_;
  std::atomic<int> requests_{0};
};

// The log events of one test.
class Events {
 public:
  Events() : sub_(*log::Subscribe()) {}
  ~Events() { log::UnSubscribe(sub_); }

  // Waits (boundedly) for an event whose payload starts with prefix.
  std::optional<log::Event> WaitFor(std::string_view prefix, std::chrono::seconds bound = 20s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      while (auto e = sub_.TryReceive()) {
        // Events that do not match are kept too, so Count still sees them after this wait has
        // taken them off the subscription.
        seen_.push_back(*e);
        // A returned event is used up: another wait for the same prefix needs a newer event, which
        // is how tests tell a second stop or synchronisation from the first.
        if (e->payload.starts_with(prefix)) return e;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  // Every event so far whose payload starts with prefix.
  int Count(std::string_view prefix) {
    while (auto e = sub_.TryReceive()) seen_.push_back(*e);
    int n = 0;
    for (const auto& e : seen_) n += e.payload.starts_with(prefix);
    return n;
  }

 private:
  log::Subscription sub_;
  std::vector<log::Event> seen_;
};

// The offset is stored just after its log line: waits (boundedly) until it
// is above `at_least`.
bool OffsetReaches(std::chrono::nanoseconds at_least) {
  // 2000 rounds of 5 ms allow at least 10 s before giving up.
  for (int i = 0; i < 2000; ++i) {
    if (tarvok::common::clock::Offset() > at_least) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The engine's own dialer, directly.
std::shared_ptr<Dialer> EngineDialer() {
  return component::proxydialer::NewByNameSingDialer(
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer()), "");
}

Service::Options OptionsFor(const Responder& r) {
  Service::Options o;
  o.server = r.Address();
  o.dialer = EngineDialer();
  // An hour is far longer than the waits in these tests, so a periodic synchronisation does not
  // disturb the counts of requests and log lines.
  o.interval = 60min;
  return o;
}

// Options without a server stop the running service and start no other. The offset is cleared as
// well, so that the next test begins from the plain system clock.
void StopAll() {
  detail::ReCreateNTPService(Service::Options{});
  tarvok::common::clock::SetOffset(0ns);
}

TEST(SntpCodec, TimeStampsAcrossEras) {
  using std::chrono::system_clock;
  // The last time is 4417978600 s after 1900, past 2^32, so its seconds field wraps to 123011304.
  // The top bit is then clear, which FromNTP reads as era 1. The other two keep the top bit set
  // and stay in era 0.
  for (auto t : {system_clock::from_time_t(0), system_clock::from_time_t(1700000000),
                 system_clock::from_time_t(2208988800LL + 1000)}) {  // past 2036: era 1
    auto back = FromNTP(ToNTP(t + 250ms));
    // Both conversions truncate the fraction, hence a tolerance instead of equality.
    EXPECT_LT(std::chrono::abs(back - (t + 250ms)), 1us);
  }
}

TEST(SntpCodec, EvaluatesAndRefusesReplies) {
  auto sent = std::chrono::system_clock::from_time_t(1700000000);
  auto received = sent + 100ms;
  Reply good;
  good.version = 4;
  good.mode = 4;
  good.stratum = 2;
  good.origin = 42;
  // The server's clock is 2 s ahead; 50 ms each way, 0 in the server.
  good.receive = ToNTP(sent + 2s + 50ms);
  // With both server stamps at sent + 2050 ms and received at sent + 100 ms, the offset is (2050 +
  // 1950) / 2 = 2000 ms and the round trip 100 - 0 = 100 ms.
  good.transmit = ToNTP(sent + 2s + 50ms);
  auto s = Evaluate(good, 42, sent, received);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_LT(std::chrono::abs(s->offset - 2s), 1us);
  EXPECT_LT(std::chrono::abs(s->rtt - 100ms), 1us);

  struct Case {
    const char* name;
    std::function<void(Reply&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"client mode", [](Reply& r) { r.mode = 3; }, "invalid NTP reply: mode 3"},
      {"other request", [](Reply& r) { r.origin = 7; }, "invalid NTP reply: origin time stamp does not match"},
      {"kiss of death", [](Reply& r) { r.stratum = 0; r.kiss_code = "RATE"; }, "kiss of death received: RATE"},
      {"unsynchronised", [](Reply& r) { r.leap = 3; }, "invalid NTP reply: server clock not synchronized"},
      {"no time", [](Reply& r) { r.transmit = 0; }, "invalid NTP reply: zero time stamp"},
  };
  // Each case edits a fresh copy of the good reply, so only its own edit can cause the error.
  for (const auto& c : cases) {
    Reply r = good;
    c.edit(r);
    auto bad = Evaluate(r, 42, sent, received);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().Message(), c.error) << c.name;
  }
  // One byte short of a whole 48-byte packet.
  EXPECT_FALSE(DecodeReply(std::vector<uint8_t>(47)));
}

TEST(NTPService, AServerTwoSecondsAheadMovesTheEngineClock) {
  Worker w;
  Responder r(w.ex(), 2s);
  Events events;
  detail::ReCreateNTPService(OptionsFor(r));
  ASSERT_TRUE(events.WaitFor("NTP service start, sync system time is false"));
  auto line = events.WaitFor("System clock is behind NTP time by ");
  ASSERT_TRUE(line);
  // "2s" give or take the loopback's microseconds.
  EXPECT_TRUE(line->payload.ends_with("s")) << line->payload;
  ASSERT_TRUE(OffsetReaches(1900ms));
  // Reads the time through Now(), to show that the stored offset is really applied. The 100 ms on
  // either side allow for delays in the exchange and between the two clock reads.
  auto skew = tarvok::common::clock::Now() - std::chrono::system_clock::now();
  EXPECT_GT(skew, 1900ms);
  EXPECT_LT(skew, 2100ms);

  // Switched off: the clock is the system's again, and each apply logs the
  // stop of the kept service.
  StopAll();
  EXPECT_EQ(tarvok::common::clock::Offset(), 0ns);
  EXPECT_TRUE(events.WaitFor("NTP service stop"));
  detail::ReCreateNTPService(Service::Options{});
  EXPECT_TRUE(events.WaitFor("NTP service stop"));
}

TEST(NTPService, ThreeFailedTriesGiveOneWarning) {
  Worker w;
  for (auto mode : {Responder::Mode::kBadMode, Responder::Mode::kKissOfDeath}) {
    // A new Responder for each mode starts the request count at zero.
    Responder r(w.ex(), 2s, mode);
    Events events;
    tarvok::common::clock::SetOffset(300ms);  // a previous good offset stays in force
    detail::ReCreateNTPService(OptionsFor(r));
    auto warning = events.WaitFor("Sync time failed: ");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->log_level, log::LogLevel::kWarning);
    // Both kinds of reply echo the right origin, so a query ends with an error as soon as one
    // arrives instead of waiting for its deadline, and each try costs one request.
    EXPECT_EQ(r.Requests(), 3);
    EXPECT_EQ(events.Count("Sync time failed: "), 1);
    StopAll();
  }
}

TEST(NTPService, SkipsRepliesToOtherRequests) {
  Worker w;
  Responder r(w.ex(), 2s, Responder::Mode::kWrongOrigin);
  Events events;
  detail::ReCreateNTPService(OptionsFor(r));
  ASSERT_TRUE(events.WaitFor("System clock is behind NTP time by "));
  EXPECT_TRUE(OffsetReaches(1900ms));
  // A single request shows that the forged reply was passed over within the same query; had it
  // counted as a failure, a retry would have sent another.
  EXPECT_EQ(r.Requests(), 1);
  StopAll();
}

TEST(NTPService, WritingTheSystemClock) {
  Worker w;
  Responder r(w.ex(), 2s);
  {
    // Written: the offset is not applied a second time on top.
    Events events;
    std::atomic<int> writes{0};
    auto opts = OptionsFor(r);
    opts.sync_system_time = true;
    // The callback refers to the local counter, so the service must be stopped before this block
    // ends.
    opts.set_clock = [&writes](int64_t, int64_t) -> Status {
      writes++;
      return {};
    };
    detail::ReCreateNTPService(opts);
    ASSERT_TRUE(events.WaitFor("Sync system time success: "));
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(tarvok::common::clock::Offset(), 0ns);
    StopAll();
  }
  {
    // Refused: one error, the offset is used, and no second attempt.
    Events events;
    std::atomic<int> writes{0};
    auto opts = OptionsFor(r);
    opts.sync_system_time = true;
    opts.set_clock = [&writes](int64_t, int64_t) -> Status {
      writes++;
      return Fail(Error::FromErrno(EPERM));
    };
    // Built directly and not through ReCreateNTPService, because the test calls Sync() once more
    // on this very object.
    auto svc = std::make_shared<Service>(opts);
    svc->Start();
    auto err = events.WaitFor("Write time to system: ");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->log_level, log::LogLevel::kError);
    EXPECT_TRUE(OffsetReaches(1900ms));
    ASSERT_TRUE(Await(w.ex(), svc->Sync()));
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(events.Count("Write time to system: "), 1);
    svc->Stop();
    EXPECT_EQ(tarvok::common::clock::Offset(), 0ns);
  }
}

TEST(NTPService, AReplacedServiceLeavesTheNewOffsetAlone) {
  Worker w;
  Responder two(w.ex(), 2s);
  Responder five(w.ex(), 5s);
  Events events;
  auto old_svc = std::make_shared<Service>(OptionsFor(two));
  old_svc->Start();
  ASSERT_TRUE(events.WaitFor("System clock is behind NTP time by "));
  ASSERT_TRUE(OffsetReaches(1900ms));
  old_svc->Stop();
  auto new_svc = std::make_shared<Service>(OptionsFor(five));
  new_svc->Start();
  ASSERT_TRUE(events.WaitFor("System clock is behind NTP time by "));
  // Only the 5 s server can lift the offset above 4.9 s, so this shows that the new service's
  // value has replaced the 2 s one.
  ASSERT_TRUE(OffsetReaches(4900ms));
  // The old one stopping again, or synchronising after its stop, changes
  // nothing.
  old_svc->Stop();
  ASSERT_TRUE(Await(w.ex(), old_svc->Sync()));
  EXPECT_GT(tarvok::common::clock::Offset(), 4900ms);
  new_svc->Stop();
  EXPECT_EQ(tarvok::common::clock::Offset(), 0ns);
}

TEST(NTPService, BadServerTextsAndUnknownProxiesFailEachSynchronisation) {
  struct Case {
    std::string server, proxy, warning;
  };
  const Case cases[] = {
      {"time.test", "", "Sync time failed: address time.test: missing port in address"},
      {"127.0.0.1:123", "no-such-proxy", "Sync time failed: proxyName[no-such-proxy] not found"},
  };
  // Neither case needs a server: the first text fails in ParseServer for want of a port, the
  // second at the lookup of the proxy name.
  for (const auto& c : cases) {
    Events events;
    ReCreateNTPService(c.server, 30, c.proxy, false);
    auto w = events.WaitFor("Sync time failed: ");
    ASSERT_TRUE(w) << c.server;
    EXPECT_EQ(w->payload, c.warning);
    StopAll();
  }
  auto ip = ParseServer("[::1]:123");
  ASSERT_TRUE(ip);
  // A bracketed IPv6 host becomes an IP address and is printed with its brackets again, while a
  // host name stays a domain.
  EXPECT_TRUE(ip->IsIP());
  EXPECT_EQ(ip->String(), "[::1]:123");
  auto name = ParseServer("time.test:123");
  ASSERT_TRUE(name);
  EXPECT_TRUE(name->IsDomain());
  // 99999 is above 65535, the largest port.
  EXPECT_FALSE(ParseServer("time.test:99999"));
}

TEST(NTPService, NoServiceWithoutServerOrInterval) {
  Events events;
  tarvok::common::clock::SetOffset(0ns);
  Service::Options o;
  o.server = "127.0.0.1:1";
  o.dialer = EngineDialer();
  // A server is given, so the zero interval alone must keep the service from starting.
  o.interval = 0s;
  detail::ReCreateNTPService(o);
  EXPECT_EQ(events.Count("NTP service start"), 0);
  EXPECT_EQ(tarvok::common::clock::Now() - std::chrono::system_clock::now() < 1s, true);
}

}  // namespace
}  // namespace tarvok::ntp::ntp
