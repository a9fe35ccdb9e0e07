#include "adapter/outbound/dns.h"

#include <cstring>
#include <map>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "common/net/testing.h"
#include "component/resolver/resolver.h"
#include "lib/dns/message.h"
#include "lib/dns/record.h"
#include "lib/dns/types.h"
#include "lib/runtime/future.h"
#include "lib/runtime/runtime.h"

namespace tarvok::adapter::outbound {
namespace {

namespace net = common::net;
using lib::dns::Message;
using net::testing::Await;

// Answers an A question with one address whose last byte is the query id's
// low byte, so answers can be told apart.
class EchoService final : public component::resolver::Service {
 public:
  boost::asio::awaitable<Result<Message>> ServeMsg(Context, Message request) override {
    // SetReply carries the request's id into the reply; the tests match answers by that header id
    // and not by the address.
    Message reply;
    reply.SetReply(request);
    reply.Answer().push_back(*lib::dns::Record::A(
        request.Questions()[0].name, 60,
        lib::netip::Addr::From4({192, 0, 2, static_cast<uint8_t>(request.Id() & 0xff)})));
    co_return reply;
  }
};

// Never answers until its context ends.
class SilentService final : public component::resolver::Service {
 public:
  boost::asio::awaitable<Result<Message>> ServeMsg(Context ctx, Message) override {
    // The error is read only after Done completes, so the caller gets the reason the context ended
    // for.
    auto done = ctx.Done();
    co_await std::move(done);
    co_return Fail(ctx.Err());
  }
};

// Packs an A query for one fixed name. A size of 0, or one no larger than the plain query, gives
// the plain query; a larger size is reached by padding.
std::vector<std::byte> Query(uint16_t id, size_t size = 0) {
  Message q = Message::NewQuery("flow.example.", lib::dns::kTypeA, id);
  auto wire = *q.Pack();
  if (size > wire.size()) {
    // Pad with a TXT record until the message is exactly `size` bytes.
    size_t pad = size - wire.size();
    // The first guess for pad ignores what the TXT record adds besides its text, so the first
    // round comes out too long. If it is 30 bytes over, the next round uses a text 30 bytes
    // shorter. The record's own overhead can change with the text length, so this repeats, at most
    // 8 times; callers assert the final size.
    for (int i = 0; i < 8 && wire.size() != size; ++i) {
      Message p = q;
      p.Additional().push_back(lib::dns::Record::TXT("pad.example.", 0, {std::string(pad, 'p')}));
      auto packed = *p.Pack();
      // Signed arithmetic, since a round may also come out short: over is then negative and the
      // subtraction below lengthens the pad.
      const auto over = static_cast<std::ptrdiff_t>(packed.size()) - static_cast<std::ptrdiff_t>(size);
      wire = std::move(packed);
      pad = static_cast<size_t>(static_cast<std::ptrdiff_t>(pad) - over);
    }
  }
  std::vector<std::byte> out(wire.size());
  std::memcpy(out.data(), wire.data(), wire.size());
  return out;
}

// Yields 0 when the bytes don't parse, so a test that compares ids must use ids other than 0.
uint16_t IdOf(std::span<const std::byte> answer) {
  auto m = Message::Parse(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  return m ? m->Id() : 0;
}

class DnsOutbound : public ::testing::Test {
 protected:
  // The service is process-wide state. Clearing it in TearDown keeps one test's service, such as
  // the silent one, from serving the next.
  void SetUp() override { component::resolver::DefaultService.Store(std::make_shared<EchoService>()); }
  void TearDown() override { component::resolver::DefaultService.Store(nullptr); }

  // Opens a flow whose metadata names the same address as server_. The address an answer comes
  // from is still decided by each write's own target.
  std::shared_ptr<constant::PacketConn> Flow() {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::kUDP;
    m->DstIP = lib::netip::MustParseAddr("10.0.0.53");
    m->DstPort = 53;
    auto pc = Await(w_.ex(), dns_->ListenPacketContext({}, m));
    EXPECT_TRUE(pc);
    return *pc;
  }

  // Declared first and so destroyed last: the worker outlives the outbound declared after it.
  net::testing::Worker w_;
  std::shared_ptr<Dns> dns_ = NewDnsWithOption(DnsOption{.Basic = {}, .Name = "dns-out"});
  const net::Address server_ = net::Address::IP("udp", lib::netip::MustParseAddr("10.0.0.53"), 53);
};

boost::asio::awaitable<Result<size_t>> Write(std::shared_ptr<constant::PacketConn> pc,
                                             std::vector<std::byte> b, net::Address to) {
  // b is a by-value parameter, so the bytes stay in this coroutine's frame until the write has
  // finished.
  auto w = pc->WriteTo(b, to);
  co_return co_await std::move(w);
}

// n holds either the byte count or the error of the read; on an error, from is empty and id is 0.
struct Answer {
  Result<size_t> n;
  net::Address from;
  uint16_t id = 0;
};

// Reads one datagram into a buffer of room bytes. The id is taken only from the bytes that
// arrived, so a read too small for the answer can leave it at 0.
boost::asio::awaitable<Answer> Read(std::shared_ptr<constant::PacketConn> pc, size_t room = 4096) {
  std::vector<std::byte> buf(room);
  auto r = pc->ReadFrom(buf);
  auto got = co_await std::move(r);
  if (!got) co_return Answer{Fail(got.error()), {}, 0};
  co_return Answer{got->size, got->from, IdOf(std::span(buf).first(got->size))};
}

TEST_F(DnsOutbound, TypeAndUDPAddresses) {
  EXPECT_EQ(dns_->Type(), constant::AdapterType::kDns);
  EXPECT_EQ(dns_->Name(), "dns-out");
  EXPECT_TRUE(dns_->SupportUDP());
  EXPECT_FALSE(dns_->IsL3Protocol(constant::Metadata{}));

  auto named = std::make_shared<constant::Metadata>();
  named->Host = "dns.example";
  ASSERT_TRUE(Await(w_.ex(), dns_->ResolveUDP({}, named)));
  EXPECT_EQ(named->DstIP.String(), "127.0.0.2");
  auto known = std::make_shared<constant::Metadata>();
  known->DstIP = lib::netip::MustParseAddr("10.0.0.53");
  ASSERT_TRUE(Await(w_.ex(), dns_->ResolveUDP({}, known)));
  EXPECT_EQ(known->DstIP.String(), "10.0.0.53");
}

// Loops because one Read may deliver only part of buf. A stream that ends partway through gives
// that error, and an empty buf succeeds without reading.
boost::asio::awaitable<Status> ReadFull(std::shared_ptr<constant::Conn> c, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = c->Read(buf.subspan(got));
    auto n = co_await std::move(r);
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Status{};
}

boost::asio::awaitable<Status> WriteAll(std::shared_ptr<constant::Conn> c, std::vector<std::byte> b) {
  auto w = c->Write(b);
  if (auto n = co_await std::move(w); !n) co_return Fail(n.error());
  co_return Status{};
}

// Returns one entry per answer in arrival order. A read error ends the list early, and a failed
// write adds an extra entry, so a size of exactly 2 shows that both directions worked.
boost::asio::awaitable<std::vector<Result<uint16_t>>> StreamTwo(std::shared_ptr<constant::Conn> c) {
  std::vector<std::byte> frames;
  for (uint16_t id : {11, 12}) {
    auto q = Query(id);
    // Each query is preceded by its length in two bytes, high byte first: a query of 300 bytes
    // gets 0x01 0x2c.
    frames.push_back(static_cast<std::byte>(q.size() >> 8));
    frames.push_back(static_cast<std::byte>(q.size() & 0xff));
    frames.insert(frames.end(), q.begin(), q.end());
  }
  std::vector<Result<uint16_t>> out;
  // Both queries go out in one write, which the in-memory stream completes
  // only as the server reads; the answers are read meanwhile.
  auto ex = co_await boost::asio::this_coro::executor;
  auto writer = lib::runtime::SpawnFuture(ex, WriteAll(c, std::move(frames)));
  for (int i = 0; i < 2; ++i) {
    std::byte prefix[2];
    auto rp = ReadFull(c, prefix);
    if (auto st = co_await std::move(rp); !st) {
      out.push_back(Fail(st.error()));
      co_return out;
    }
    // The reverse of the framing above: 0x01 0x2c gives 1 * 256 + 44 = 300 bytes of body.
    std::vector<std::byte> body((std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]));
    auto rb = ReadFull(c, body);
    if (auto st = co_await std::move(rb); !st) {
      out.push_back(Fail(st.error()));
      co_return out;
    }
    out.push_back(IdOf(body));
  }
  auto wrote = writer.Get();
  // Two layers can fail: the future itself and the write status it carries.
  if (auto st = co_await std::move(wrote); !st || !*st) out.push_back(Fail("write failed"));
  (void)c->Close();
  co_return out;
}

TEST_F(DnsOutbound, StreamAnswersEachQueryInOrder) {
  auto c = Await(w_.ex(), dns_->DialContext({}, std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Chains().Last(), "dns-out");
  auto ids = Await(w_.ex(), StreamTwo(*c));
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(ids[0]) << ids[0].error().Message();
  ASSERT_TRUE(ids[1]) << ids[1].error().Message();
  EXPECT_EQ(*ids[0], 11);
  EXPECT_EQ(*ids[1], 12);
}

TEST_F(DnsOutbound, QuerySizeLimit) {
  auto pc = Flow();
  auto fits = Query(7, kDnsPacketSize);
  // Checks the padding first, so that a wrong length from Query isn't mistaken for a wrong limit
  // in the flow.
  ASSERT_EQ(fits.size(), kDnsPacketSize);
  EXPECT_EQ(*Await(w_.ex(), Write(pc, fits, server_)), kDnsPacketSize);
  auto a = Await(w_.ex(), Read(pc));
  ASSERT_TRUE(a.n);
  EXPECT_EQ(a.id, 7);

  // One byte more is refused, and says so, instead of vanishing unanswered.
  auto too_long = Query(8, kDnsPacketSize + 1);
  ASSERT_EQ(too_long.size(), kDnsPacketSize + 1);
  auto n = Await(w_.ex(), Write(pc, too_long, server_));
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrDnsQueryTooLong()));
  (void)pc->Close();
}

TEST_F(DnsOutbound, AnswersComeFromTheServerAddressOneAfterAnother) {
  auto pc = Flow();
  const auto other = net::Address::IP("udp", lib::netip::MustParseAddr("10.9.9.9"), 5353);
  ASSERT_TRUE(Await(w_.ex(), Write(pc, Query(1), server_)));
  ASSERT_TRUE(Await(w_.ex(), Write(pc, Query(2), other)));
  // Keyed by id because the two answers may arrive in either order.
  std::map<uint16_t, net::Address> seen;
  for (int i = 0; i < 2; ++i) {
    auto a = Await(w_.ex(), Read(pc));
    ASSERT_TRUE(a.n) << a.n.error().Message();
    seen[a.id] = a.from;
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].String(), server_.String());
  EXPECT_EQ(seen[2].String(), other.String());

  // A short read keeps what fits; the rest of that answer is gone.
  ASSERT_TRUE(Await(w_.ex(), Write(pc, Query(3), server_)));
  ASSERT_TRUE(Await(w_.ex(), Write(pc, Query(4), server_)));
  // Five bytes are less than the 12-byte DNS header, so whichever answer comes first is cut. If
  // the flow kept the remainder, the next read would return it instead of a message with id 3 or
  // 4.
  auto cut = Await(w_.ex(), Read(pc, 5));
  ASSERT_TRUE(cut.n);
  EXPECT_EQ(*cut.n, 5u);
  auto whole = Await(w_.ex(), Read(pc));
  ASSERT_TRUE(whole.n);
  EXPECT_TRUE(whole.id == 3 || whole.id == 4) << whole.id;
  (void)pc->Close();
}

// Returns how many writes were accepted before the in-flight limit refused one. Any other error is
// passed on. If nothing is refused it returns 200, which is above the caller's upper bound and
// fails the test.
boost::asio::awaitable<Result<int>> WriteUntilRefused(std::shared_ptr<constant::PacketConn> pc,
                                                      net::Address to) {
  for (int i = 0; i < 200; ++i) {
    auto q = Query(static_cast<uint16_t>(i));
    auto w = pc->WriteTo(q, to);
    auto n = co_await std::move(w);
    if (!n) {
      if (Is(n.error(), ErrDnsQueriesInFlight())) co_return i;
      co_return Fail(n.error());
    }
  }
  co_return 200;
}

TEST_F(DnsOutbound, ReaderThatStopsBoundsTheQueriesWaiting) {
  auto pc = Flow();
  auto taken = Await(w_.ex(), WriteUntilRefused(pc, server_));
  ASSERT_TRUE(taken) << taken.error().Message();
  // The answer in the queue plus those waiting in their tasks.
  EXPECT_GE(*taken, static_cast<int>(kDnsPacketsInFlight));
  // With a limit of 64, either 64 or 65 accepted writes pass.
  EXPECT_LE(*taken, static_cast<int>(kDnsPacketsInFlight) + 1);
  // Reading makes room again.
  auto a = Await(w_.ex(), Read(pc));
  ASSERT_TRUE(a.n);
  bool again = false;
  // The slot may be freed only some time after the read returns, so the write is retried, with
  // pauses that add up to about a second.
  for (int i = 0; i < 500 && !again; ++i) {
    again = Await(w_.ex(), Write(pc, Query(999), server_)).has_value();
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(again);
  (void)pc->Close();
}

boost::asio::awaitable<Answer> WriteThenCloseWhileReading(std::shared_ptr<constant::PacketConn> pc,
                                                          net::Address to) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto q = Query(5);
  auto w = pc->WriteTo(q, to);
  (void)co_await std::move(w);
  // Close from another task once the read is waiting.
  boost::asio::post(ex, [pc] { (void)pc->Close(); });
  auto r = Read(pc);
  co_return co_await std::move(r);
}

TEST_F(DnsOutbound, CloseEndsWaitingReaderAndLaterCalls) {
  // Replaces the echo service from SetUp, whose answer could otherwise complete the read before
  // the close does.
  component::resolver::DefaultService.Store(std::make_shared<SilentService>());
  auto pc = Flow();
  auto a = Await(w_.ex(), WriteThenCloseWhileReading(pc, server_));
  ASSERT_FALSE(a.n);
  EXPECT_TRUE(Is(a.n.error(), lib::runtime::ErrClosed())) << a.n.error().Message();
  // The closed state lasts: a new write and a new read both report it, rather than only the read
  // that was waiting.
  auto w = Await(w_.ex(), Write(pc, Query(6), server_));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), lib::runtime::ErrClosed()));
  auto r = Await(w_.ex(), Read(pc));
  ASSERT_FALSE(r.n);
  EXPECT_TRUE(Is(r.n.error(), lib::runtime::ErrClosed()));
}

}  // namespace
}  // namespace tarvok::adapter::outbound
