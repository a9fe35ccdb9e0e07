/*
 * Answers DNS queries given as raw bytes, either one packet at a time or as a stream of
 * length-prefixed messages on a connection. Both ways go through RelayDnsPacketLimited, which
 * parses the query, awaits ServeMsg and packs the answer. The stream loop handles one query after
 * another, so replies leave in the order the queries came.
 */
#include "component/resolver/relay.h"

#include <cstring>

#include "component/resolver/resolver.h"
#include "lib/dns/message.h"
#include "lib/dns/types.h"

namespace tarvok::component::resolver {

using lib::dns::Message;
using lib::runtime::Fail;

namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(5);

// A read that ends the stream of queries: a stream cut inside a query is
// reported, every other end or failure of the peer's side is quiet.
Status EndOfQueries(const lib::runtime::Error& err) {
  if (Is(err, lib::runtime::ErrUnexpectedEOF())) return Fail(err);
  return Status();
}

}  // namespace

boost::asio::awaitable<Result<std::vector<uint8_t>>> RelayDnsPacketLimited(
    Context ctx, std::vector<uint8_t> query, std::vector<uint8_t> out, size_t size_limit) {
  auto msg = Message::Parse(query);
  if (!msg) co_return Fail(msg.error());
  auto serve_msg = ServeMsg(std::move(ctx), *msg);
  auto reply = co_await std::move(serve_msg);
  Message answer;
  if (!reply) {
    // A failed lookup still gets an answer, so the client hears of it at once; errors are returned
    // just for a query that does not parse or an answer that cannot be truncated or packed.
    answer.SetRcode(*msg, lib::dns::kRcodeServerFailure);
  } else {
    answer = std::move(*reply);
    // Read before SetReply and put back after it, so the resolver's code survives whatever
    // SetReply writes there.
    const uint16_t rcode = answer.Rcode();
    answer.SetReply(*msg);
    answer.SetRcode(rcode);
  }
  // Zero means no limit, as the stream loop asks.
  if (size_limit > 0) {
    if (auto st = answer.Truncate(size_limit); !st) co_return Fail(st.error());
  }
  if (auto st = answer.PackTo(out); !st) co_return Fail(st.error());
  co_return std::move(out);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> RelayDnsPacket(Context ctx,
                                                                    std::vector<uint8_t> query,
                                                                    std::vector<uint8_t> out) {
  auto relay_dns_packet_limited = RelayDnsPacketLimited(std::move(ctx), std::move(query), std::move(out),
                                                        kRelayPacketLimit);
  co_return co_await std::move(relay_dns_packet_limited);
}

boost::asio::awaitable<Status> RelayDnsConn(Context ctx, std::shared_ptr<common::net::Conn> conn,
                                            std::chrono::nanoseconds read_timeout) {
  // Closes the connection on every way out of the loop, including an exception or the destruction
  // of the suspended coroutine.
  struct Closer {
    std::shared_ptr<common::net::Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  std::vector<uint8_t> query;
  std::vector<uint8_t> reply;
  std::vector<std::byte> frame;
  for (;;) {
    // Renewed for each query and shared by its prefix and body; zero or less sets no deadline
    // here.
    if (read_timeout.count() > 0) {
      (void)conn->SetReadDeadline(common::net::DeadlineClock::now() + read_timeout);
    }
    std::byte prefix[2];
    auto next_prefix = common::net::ReadFull(*conn, prefix);
    if (auto st = co_await std::move(next_prefix); !st) co_return EndOfQueries(st.error());
    // High byte first: the bytes 0x01 0x2c announce 256 + 44 = 300 bytes.
    const size_t length = (std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]);
    // Every length a prefix can announce (up to 65535) fits.
    query.resize(length);
    auto next_query = common::net::ReadRest(*conn, std::span(query));
    if (auto st = co_await std::move(next_query); !st) co_return EndOfQueries(st.error());

    // The limit covers this one exchange, while ending ctx still reaches it through sub.
    auto [sub, cancel] = lib::runtime::WithTimeout(ctx, kExchangeTimeout);
    auto relay_dns_packet_limited = RelayDnsPacketLimited(sub, std::move(query), std::move(reply), 0);
    auto packed = co_await std::move(relay_dns_packet_limited);
    cancel();
    if (!packed) co_return Fail(packed.error());
    reply = std::move(*packed);
    // Gives the moved-from vector a known state before the next resize.
    query = {};

    // Prefix and message go out in one Write: a 300-byte reply makes a 302-byte frame.
    frame.resize(reply.size() + 2);
    frame[0] = static_cast<std::byte>(reply.size() >> 8);
    frame[1] = static_cast<std::byte>(reply.size() & 0xff);
    std::memcpy(frame.data() + 2, reply.data(), reply.size());
    auto writing = conn->Write(frame);
    auto w = co_await std::move(writing);
    if (!w) co_return Fail(w.error());
  }
}

}  // namespace tarvok::component::resolver
