/*
 * Plays the client on one end of a connected pipe while the handler's coroutine runs on the other,
 * then compares the bytes that come back with what the dispatcher was given. RecordingTunnel takes
 * the dispatcher's place: it stores a clone of the metadata first and acts second, so a client
 * that has seen the stream end or an answer arrive can already find the record. The coroutine
 * helpers run on a Worker through Await, and the gtest assertions on their results stay in the
 * test bodies. BrokenStream replaces the pipe where a read error other than end of stream is
 * needed.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "common/net/deadline/pipe.h"
#include "common/net/testing.h"
#include "lib/mieru/mieru.h"
#include "lib/runtime/channel.h"
#include "listener/mieru/mieru.h"
#include "transport/socks5/addr.h"

namespace tarvok::listener::mieru {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
namespace socks5 = transport::socks5;
using net::testing::Await;
using net::testing::Worker;

// Records what reaches the dispatcher; every datagram is answered at once
// from 9.9.9.9:53 with its payload behind "re:".
class RecordingTunnel final : public constant::Tunnel {
 public:
  asio::awaitable<void> HandleTCPConn(std::shared_ptr<net::Conn> conn,
                                      std::shared_ptr<constant::Metadata> m) override {
    // Recorded before the close, because the test takes the end of the stream as its cue to look
    // at Records().
    Record(m);
    (void)conn->Close();
    co_return;
  }
  void HandleUDPPacket(std::shared_ptr<constant::UDPPacket> packet,
                       std::shared_ptr<constant::Metadata> m) override {
    Record(m);
    // This method is no coroutine and cannot await the write, so the answer runs as its own task.
    // The shared pointer passed along keeps the packet alive until that task is done.
    lib::runtime::Spawn(lib::runtime::Runtime::Default().Next(), Answer(packet));
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
  std::vector<std::shared_ptr<constant::Metadata>> Records() {
    // Records are added from runtime threads while the test thread reads them, so the vector is
    // copied under the lock and the caller iterates over its own copy.
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  static asio::awaitable<void> Answer(std::shared_ptr<constant::UDPPacket> packet) {
    std::string reply = "re:";
    for (std::byte b : packet->Data()) reply += static_cast<char>(b);
    // The payload has been copied into reply by now, so nothing reads the packet's data after
    // Drop.
    packet->Drop();
    // The span points into reply, which lives in this coroutine's frame and so stays valid until
    // the awaited write finishes.
    auto writing = packet->WriteBack(std::as_bytes(std::span(reply)),
                                     net::Address::IP("udp", "9.9.9.9", 53));
    (void)co_await std::move(writing);
  }
  void Record(const std::shared_ptr<constant::Metadata>& m) {
    std::lock_guard lock(mu_);
    records_.push_back(m->Clone());
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<constant::Metadata>> records_;
};

// Gathers up to `want` bytes over as many reads as it takes. A failed read, end of stream
// included, ends the loop and returns what came so far, so callers detect a closed stream by a
// short or empty result.
asio::awaitable<std::vector<uint8_t>> ReadSome(std::shared_ptr<net::Conn> c, size_t want) {
  std::vector<uint8_t> out;
  std::vector<std::byte> buf(4096);
  while (out.size() < want) {
    // Asks for no more than is still missing, so bytes that belong to the next message stay in the
    // stream for the next call.
    auto reading = c->Read(std::span(buf).first(std::min(buf.size(), want - out.size())));
    auto n = co_await std::move(reading);
    if (!n) break;
    auto p = reinterpret_cast<const uint8_t*>(buf.data());
    out.insert(out.end(), p, p + *n);
  }
  co_return out;
}

const std::vector<uint8_t> kReply = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// Commands 1, 2 and 9 all take the TCP path, since UDP handling is tied to command 3. The cases
// cover a name, an address and neither; even the last is answered with success and handed over
// once.
TEST(MieruHandler, TCPRequestsAnswerAndHandOver) {
  struct Case {
    uint8_t command;
    std::string fqdn;
    std::vector<uint8_t> ip;
    std::string host, dst_ip;
  } cases[] = {
      {1, "example.com", {}, "example.com", "invalid IP"},
      {2, "", {10, 0, 0, 7}, "", "10.0.0.7"},
      {9, "", {}, "", "invalid IP"},  // no destination: the dispatcher refuses it
  };
  Worker w;
  for (const Case& c : cases) {
    auto tunnel = std::make_shared<RecordingTunnel>();
    auto [client, server] = net::deadline::Pipe(w.ex());
    // Spawned and not awaited, so that the test can read the reply from the other end while the
    // handler is still running.
    lib::runtime::Spawn(w.ex(), Handle(server, tunnel, Request{c.command, c.fqdn, c.ip, 8080},
                                       {adapter::inbound::WithInName("mieru-in")}));
    auto got = Await(w.ex(), ReadSome(client, kReply.size()));
    EXPECT_EQ(got, kReply);
    auto eof = Await(w.ex(), ReadSome(client, 1));  // the recording tunnel closes it
    EXPECT_TRUE(eof.empty());
    auto records = tunnel->Records();
    // An ASSERT, because records[0] is dereferenced next and must exist.
    ASSERT_EQ(records.size(), 1u);
    const auto& m = *records[0];
    EXPECT_EQ(m.NetWork, constant::NetWork::kTCP) << int(c.command);
    EXPECT_EQ(m.Type, constant::Type::kMIERU);
    EXPECT_EQ(m.Host, c.host);
    // An unset address is mapped to a fixed text here, so one string column can cover both the
    // valid and the absent case.
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "invalid IP", c.dst_ip);
    EXPECT_EQ(m.DstPort, 8080);
    EXPECT_EQ(m.InName, "mieru-in");
  }
}

// Wraps the payload twice: first in a SOCKS5 UDP header naming the destination, then in the
// framing that marks datagram boundaries on the stream.
std::vector<std::byte> Datagram(std::string_view to, std::string_view payload) {
  auto d = socks5::EncodeUDPPacket(socks5::ParseAddr(to),
                                   std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  auto framed = lib::mieru::EncodePacket(*d);
  auto b = std::as_bytes(std::span(framed));
  return {b.begin(), b.end()};
}

// Sends a datagram, waits for its answer and only then sends the next, which fixes the order of
// the tunnel's records. Any step that fails returns the list as it stands, so its length shows how
// far the exchange got.
asio::awaitable<std::vector<std::string>> TwoDatagrams(std::shared_ptr<net::Conn> client) {
  std::vector<std::string> out;
  auto head = ReadSome(client, kReply.size());
  auto reply = co_await std::move(head);
  if (reply != kReply) co_return out;
  // Both payloads have three letters and both answers come from an IPv4 source, so both frames are
  // 3 + 10 + 3 + 3 + 1 = 20 bytes long, even though the second destination is a name.
  for (auto [to, payload] : {std::pair{"1.1.1.1:53", "one"}, std::pair{"dns.test:5353", "two"}}) {
    auto d = Datagram(to, payload);
    auto writing = client->Write(d);
    (void)co_await std::move(writing);
    // 00 | length | 00 00 00 01 9.9.9.9 0035 | "re:" payload | ff
    auto reading = ReadSome(client, 3 + 10 + 3 + 3 + 1);
    auto framed = co_await std::move(reading);
    lib::mieru::PacketDecoder dec;
    dec.Feed(framed);
    auto p = dec.Next();
    if (!p || !*p) co_return out;
    auto u = socks5::DecodeUDPPacket(**p);
    if (!u) co_return out;
    out.push_back(u->addr.String() + " " +
                  std::string(u->payload.begin(), u->payload.end()));
  }
  // A datagram that does not decode ends the association.
  std::vector<uint8_t> bad = lib::mieru::EncodePacket(std::vector<uint8_t>{0, 0, 0, 9});
  // The framing around these four bytes is valid; what fails is the SOCKS5 header inside, whose
  // address type 9 is none of 1, 3 and 4.
  auto writing = client->Write(std::as_bytes(std::span(bad)));
  (void)co_await std::move(writing);
  // Asks for a single byte: an empty result means the handler closed its end, while one stray byte
  // would give "open".
  auto rest = ReadSome(client, 1);
  auto after = co_await std::move(rest);
  out.push_back(after.empty() ? "closed" : "open");
  co_return out;
}

TEST(MieruHandler, UDPDatagramsNameTheirOwnDestinations) {
  Worker w;
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto [client, server] = net::deadline::Pipe(w.ex());
  // The name and port in this request must show up in no record: for an association the
  // destinations come from the datagrams themselves.
  lib::runtime::Spawn(w.ex(), Handle(server, tunnel, Request{3, "ignored.test", {}, 1}, {}));
  auto got = Await(w.ex(), TwoDatagrams(client));
  EXPECT_EQ(got, (std::vector<std::string>{"9.9.9.9:53 re:one", "9.9.9.9:53 re:two", "closed"}));
  auto records = tunnel->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(records[0]->DstIP.String(), "1.1.1.1");
  EXPECT_EQ(records[0]->DstPort, 53);
  EXPECT_EQ(records[1]->Host, "dns.test");
  EXPECT_EQ(records[1]->DstPort, 5353);
  EXPECT_EQ(records[0]->Type, constant::Type::kMIERU);
}

// Closes the client's end once the reply has arrived and returns when the handler's coroutine has
// finished, which proves that a closed peer does not leave it waiting.
asio::awaitable<bool> PeerCloses(std::shared_ptr<net::Conn> client, std::shared_ptr<net::Conn> server,
                                 std::shared_ptr<RecordingTunnel> tunnel) {
  auto ex = co_await asio::this_coro::executor;
  // Room for one value lets TrySend succeed even when the handler finishes before this coroutine
  // has reached Receive.
  lib::runtime::Channel<int> ended(1);
  asio::co_spawn(ex, Handle(server, tunnel, Request{3, "", {}, 0}, {}),
                 [ended](std::exception_ptr) { ended.TrySend(1); });
  auto head = ReadSome(client, kReply.size());
  (void)co_await std::move(head);
  (void)client->Close();
  auto waiting = ended.Receive();
  auto r = co_await std::move(waiting);
  co_return r.has_value();
}

TEST(MieruHandler, PeerCloseEndsTheAssociation) {
  Worker w;
  auto [client, server] = net::deadline::Pipe(w.ex());
  EXPECT_TRUE(Await(w.ex(), PeerCloses(client, server, std::make_shared<RecordingTunnel>())));
}

// A stream whose every read fails with an error that is not an end of
// stream: the association must end after one read instead of spinning.
class BrokenStream final : public net::Conn {
 public:
  explicit BrokenStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte>) override {
    // A bound for a handler that retries: it then ends at the EOF and the
    // count shows the spin.
    if (++reads > 1000) co_return Fail(lib::runtime::ErrEOF());
    co_return Fail("connection reset by peer");
  }
  // Reports the whole buffer as written, so the handler's reply succeeds and it goes on to the
  // read under test.
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Status Close() override {
    ++closes;
    return {};
  }
  net::Address LocalAddr() const override { return net::Address::IP("tcp", "127.0.0.1", 1); }
  net::Address RemoteAddr() const override { return net::Address::IP("tcp", "127.0.0.1", 2); }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  // Atomic because the handler changes them on the worker's thread while the test thread reads
  // them.
  std::atomic<int> reads{0}, closes{0};

 private:
  asio::any_io_executor ex_;
};

TEST(MieruHandler, BrokenStreamEndsAfterOneRead) {
  Worker w;
  auto broken = std::make_shared<BrokenStream>(w.ex());
  auto tunnel = std::make_shared<RecordingTunnel>();
  // Awaited directly, so the counters are final afterwards. A handler that kept retrying would
  // stop at read 1001 and fail the count below.
  Await(w.ex(), Handle(broken, tunnel, Request{3, "", {}, 0}, {}));
  EXPECT_EQ(broken->reads.load(), 1);
  // At least one close is required; repeated closes are accepted.
  EXPECT_GE(broken->closes.load(), 1);
  EXPECT_TRUE(tunnel->Records().empty());
}

}  // namespace
}  // namespace tarvok::listener::mieru
