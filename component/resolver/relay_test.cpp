/*
 * Tests the DNS relay on single packets and on a length-prefixed stream, using a service whose
 * answer is too big for the packet limit. The packet tests call the relay directly and parse the
 * bytes it returns. The stream tests spawn the relay on one end of an in-memory pipe, act as the
 * client on the other, and close the client end before waiting for the relay's final status. The
 * service is installed in the process-wide DefaultService, so the fixture clears it after each
 * test.
 */
#include "component/resolver/relay.h"

#include <cstring>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "component/resolver/resolver.h"
#include "lib/dns/types.h"
#include "lib/runtime/future.h"
#include "lib/runtime/test_util.h"

namespace tarvok::component::resolver {
namespace {

using lib::dns::Message;
using lib::dns::Record;
using lib::runtime::testing::RunOn;
using lib::runtime::testing::SharedRuntime;

// Answers every A question with `count` addresses.
class BigService : public Service {
 public:
  explicit BigService(int count) : count_(count) {}
  Awaitable<Result<Message>> ServeMsg(Context, Message request) override {
    Message reply;
    reply.SetReply(request);
    for (int i = 0; i < count_; ++i) {
      // The index is split over the last two bytes so that addresses stay distinct beyond 256: i =
      // 299 gives 299 / 256 = 1 and 299 % 256 = 43, so 10.0.1.43.
      reply.Answer().push_back(*Record::A(
          request.Questions()[0].name, 60,
          lib::netip::Addr::From4({10, 0, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256)})));
    }
    co_return reply;
  }

 private:
  int count_;
};

class Relay : public ::testing::Test {
 protected:
  // DefaultService outlives a single test. Without this reset, the test that expects no service
  // would depend on the order in which tests run.
  void TearDown() override { DefaultService.Store(nullptr); }
  std::vector<uint8_t> Query(uint16_t id, size_t padding = 0) {
    Message q = Message::NewQuery("big.example.", lib::dns::kTypeA, id);
    if (padding > 0) {
      q.Additional().push_back(Record::TXT("pad.example.", 0, {std::string(padding, 'p')}));
    }
    return *q.Pack();
  }
};

TEST_F(Relay, PacketIsCutTo2048) {
  // An A record takes at least 16 bytes on the wire even with a compressed name, so 300 of them
  // need at least 4800 bytes and cannot fit in 2048.
  DefaultService.Store(std::make_shared<BigService>(300));
  auto out = RunOn(SharedRuntime().Next(), RelayDnsPacket({}, Query(0x1234)));
  ASSERT_TRUE(out);
  EXPECT_LE(out->size(), kRelayPacketLimit);
  auto reply = Message::Parse(*out);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Id(), 0x1234);
  EXPECT_TRUE(reply->Truncated());
  EXPECT_LT(reply->Answer().size(), 300u);
}

TEST_F(Relay, NoServiceGivesServfailWithId) {
  // No service is stored here, so the lookup fails inside the relay. The client must still get a
  // reply it can match, with its own id and question.
  auto out = RunOn(SharedRuntime().Next(), RelayDnsPacket({}, Query(0x4321)));
  ASSERT_TRUE(out);
  auto reply = Message::Parse(*out);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Id(), 0x4321);
  EXPECT_EQ(reply->Rcode(), lib::dns::kRcodeServerFailure);
  ASSERT_EQ(reply->Questions().size(), 1u);
  EXPECT_EQ(reply->Questions()[0].name, "big.example.");

  // Three bytes are shorter than the 12-byte DNS header. Nothing can be parsed to build a reply
  // from, so the call itself fails instead of giving a SERVFAIL.
  auto bad = RunOn(SharedRuntime().Next(), RelayDnsPacket({}, std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(bad);
}

Awaitable<Result<Message>> StreamExchange(std::shared_ptr<common::net::Conn> c,
                                          std::vector<uint8_t> query) {
  std::vector<std::byte> frame(query.size() + 2);
  // The length goes out high byte first: 20000 is 0x4e20, sent as 4e 20.
  frame[0] = static_cast<std::byte>(query.size() >> 8);
  frame[1] = static_cast<std::byte>(query.size() & 0xff);
  std::memcpy(frame.data() + 2, query.data(), query.size());
  auto writing = c->Write(frame);
  if (auto w = co_await std::move(writing); !w) co_return lib::runtime::Fail(w.error());
  std::byte prefix[2];
  auto reading_prefix = common::net::ReadFull(*c, prefix);
  if (auto st = co_await std::move(reading_prefix); !st) co_return lib::runtime::Fail(st.error());
  std::vector<uint8_t> body((std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]));
  auto reading_body = common::net::ReadRest(*c, std::span(body));
  if (auto st = co_await std::move(reading_body); !st) co_return lib::runtime::Fail(st.error());
  co_return Message::Parse(body);
}

Awaitable<void> ServeThenCheck(std::shared_ptr<common::net::Conn> server,
                               std::shared_ptr<common::net::Conn> client,
                               std::vector<std::vector<uint8_t>> queries,
                               std::vector<Result<Message>>* replies, Status* served) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The relay runs as its own task, because it has to read and answer while this coroutine plays
  // the client.
  auto serve = lib::runtime::SpawnFuture(ex, RelayDnsConn({}, server, std::chrono::seconds(5)));
  for (auto& q : queries) {
    auto exchange = StreamExchange(client, std::move(q));
    auto reply = co_await std::move(exchange);
    replies->push_back(std::move(reply));
  }
  (void)client->Close();
  // The client is closed before this wait; otherwise the relay would sit waiting for another query
  // until its five-second read timeout.
  auto getting = serve.Get();
  auto st = co_await std::move(getting);
  *served = st ? *st : Status(lib::runtime::Fail(st.error()));
}

TEST_F(Relay, StreamAnswersWholeAndTakesLongQueries) {
  DefaultService.Store(std::make_shared<BigService>(300));
  auto ex = SharedRuntime().Next();
  auto [server, client] = common::net::deadline::Pipe(ex);
  std::vector<Result<Message>> replies;
  Status served;
  // The second query is 20000 bytes long: beyond a 16 KiB buffer, well
  // within what the length prefix can announce.
  RunOn(ex, ServeThenCheck(server, client, {Query(1), Query(2, 20000)}, &replies, &served));
  ASSERT_EQ(replies.size(), 2u);
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i]) << i << ": " << replies[i].error().Message();
    EXPECT_EQ(replies[i]->Id(), i + 1);
    EXPECT_EQ(replies[i]->Answer().size(), 300u);
    EXPECT_FALSE(replies[i]->Truncated());
  }
  EXPECT_TRUE(served);
}


// A stream that ends inside a query (in its length or in its body) was cut:
// the relay reports that instead of ending as after a whole query.
Awaitable<Status> ServeCut(std::shared_ptr<common::net::Conn> server,
                           std::shared_ptr<common::net::Conn> client, std::vector<std::byte> sent) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto serve = lib::runtime::SpawnFuture(ex, RelayDnsConn({}, server, std::chrono::seconds(5)));
  auto writing = client->Write(sent);
  if (auto w = co_await std::move(writing); !w) co_return lib::runtime::Fail(w.error());
  (void)client->Close();
  auto served = serve.Get();
  auto st = co_await std::move(served);
  // Two results are nested: the outer one tells whether the spawned task delivered a value, the
  // inner one is the relay's own status.
  if (!st) co_return lib::runtime::Fail(st.error());
  co_return *st;
}

TEST_F(Relay, StreamCutInsideAQueryIsAnError) {
  auto query = Query(7);
  std::vector<std::byte> whole(query.size() + 2);
  whole[0] = static_cast<std::byte>(query.size() >> 8);
  whole[1] = static_cast<std::byte>(query.size() & 0xff);
  std::memcpy(whole.data() + 2, query.data(), query.size());
  // The cuts fall inside the length prefix, right after it, and halfway through the body; for a
  // 29-byte query the last is 2 + 14 = 16 of 31 bytes. A cut at 0 is left out because a stream
  // ending between queries ends quietly.
  const size_t cuts[] = {1, 2, 2 + query.size() / 2};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    // Each cut needs a new pipe, since both ends are closed by the end of a run.
    auto ex = SharedRuntime().Next();
    auto [server, client] = common::net::deadline::Pipe(ex);
    auto st = RunOn(ex, ServeCut(server, client, std::vector<std::byte>(whole.begin(), whole.begin() + cut)));
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), lib::runtime::ErrUnexpectedEOF())) << st.error().Message();
  }
}

}  // namespace
}  // namespace tarvok::component::resolver
