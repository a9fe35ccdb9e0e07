/*
 * Exercises the packet wrappers over two UDP sockets on the loopback address, where peer sends to
 * udp and the wrapper under test reads from udp. The helper coroutines each do one read of one
 * kind and return its data or its error as text. The tests cover the choice of wrapper, datagrams
 * that arrive after a timeout, and a deadline set during a direct read.
 */
#include "common/net/deadline/packet_conn.h"

#include "common/net/tcp.h"
#include "common/net/testing.h"

namespace tarvok::common::net::deadline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lib::runtime::ErrTimeout;
using testing::Await;
using testing::Bytes;
using testing::Text;
using testing::Worker;

asio::awaitable<std::string> ReadFromOnce(std::shared_ptr<PacketConn> c, size_t n) {
  std::vector<std::byte> buf(n);
  auto reading = c->ReadFrom(buf);
  auto r = co_await std::move(reading);
  if (!r) co_return "<" + r.error().Message() + ">";
  co_return Text(std::span(buf).first(r->size));
}

asio::awaitable<std::string> LendOnce(std::shared_ptr<packet::EnhancePacketConn> c) {
  auto wait_read_from = c->WaitReadFrom();
  auto r = co_await std::move(wait_read_from);
  if (!r) co_return "<" + r.error().Message() + ">";
  co_return Text(r->Data());
}

asio::awaitable<std::string> ReadPacketOnce(std::shared_ptr<PacketConn> c, size_t cap) {
  auto b = buf::Buffer::New(cap);
  // New may give more room than asked for, so the surplus is set aside as trailer and exactly cap
  // bytes stay free. The cut in the kept-datagram test depends on this.
  b.ReserveTrailer(b.FreeLen() - cap);
  auto read_packet = c->ReadPacket(&b);
  auto r = co_await std::move(read_packet);
  if (!r) co_return "<" + r.error().Message() + ">";
  co_return Text(b.Bytes());
}

asio::awaitable<void> SendTo(std::shared_ptr<PacketConn> c, std::string s, Address to) {
  auto sending = c->WriteTo(Bytes(s), to);
  auto sent = co_await std::move(sending);
  EXPECT_TRUE(sent.has_value());

}

struct Rig {
  // Destroyed after the sockets, which were opened on its executor.
  Worker w;
  std::shared_ptr<PacketConn> peer, udp;
  Rig() {
    // Port 0 lets the system pick a free port; PeerSends therefore asks udp for its real address.
    peer = *ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
    udp = *ListenUDP(w.ex(), Address::IP("udp", "127.0.0.1", 0));
  }
  void PeerSends(std::string s) { Await(w.ex(), SendTo(peer, std::move(s), udp->LocalAddr())); }
};

const std::string kTimeout = "<i/o timeout>";

TEST(PacketDeadline, ChoosesTheWrapperByWhatTheConnectionOffers) {
  Rig r;
  auto plain = NewNetPacketConn(r.udp);
  EXPECT_EQ(std::dynamic_pointer_cast<packet::EnhancePacketConn>(plain), nullptr);
  EXPECT_EQ(plain->Upstream(), r.udp.get());
  // The same socket in a lending adapter must come back as a lending wrapper, although the static
  // type is still PacketConn.
  auto lending = NewNetPacketConn(packet::NewEnhancePacketConn(r.udp));
  EXPECT_NE(std::dynamic_pointer_cast<packet::EnhancePacketConn>(lending), nullptr);
  EXPECT_NE(dynamic_cast<OwnDeadlines*>(lending.get()), nullptr);
}

TEST(PacketDeadline, LateDatagramIsCutForASmallerBuffer) {
  Rig r;
  auto c = NewNetPacketConn(r.udp);
  ASSERT_TRUE(c->SetReadDeadline(DeadlineClock::now() + 20ms).has_value());
  EXPECT_EQ(Await(r.w.ex(), ReadFromOnce(c, 100)), kTimeout);
  // The timed-out read left its background read running, and a reader put in place of the wrapper
  // would miss the datagram that this read takes.
  EXPECT_FALSE(c->ReaderReplaceable());
  r.PeerSends(std::string(100, 'd'));
  // Removing the deadline must not bypass the kept datagram: the next read still has to get it
  // before any new one.
  ASSERT_TRUE(c->SetReadDeadline(kNoDeadline).has_value());
  EXPECT_EQ(Await(r.w.ex(), ReadFromOnce(c, 30)), std::string(30, 'd'));
  // The rest of that datagram is gone; the next read gets the next one.
  r.PeerSends("next");
  EXPECT_EQ(Await(r.w.ex(), ReadFromOnce(c, 100)), "next");
  EXPECT_TRUE(c->ReaderReplaceable());
}

TEST(PacketDeadline, KeptDatagramServesAnyKindOfRead) {
  Rig r;
  auto c = std::dynamic_pointer_cast<packet::EnhancePacketConn>(
      NewNetPacketConn(packet::NewEnhancePacketConn(r.udp)));
  ASSERT_NE(c, nullptr);
  // A lending read times out; a copying read takes its datagram later.
  ASSERT_TRUE(c->SetReadDeadline(DeadlineClock::now() + 20ms).has_value());
  EXPECT_EQ(Await(r.w.ex(), LendOnce(c)), kTimeout);
  r.PeerSends("lent late");
  ASSERT_TRUE(c->SetReadDeadline(DeadlineClock::now() + 1h).has_value());
  // Four free bytes take only the first four of "lent late"; the rest is dropped.
  EXPECT_EQ(Await(r.w.ex(), ReadPacketOnce(c, 4)), "lent");
  // And the other way round.
  ASSERT_TRUE(c->SetReadDeadline(kDeadlinePassed).has_value());
  // The deadline has already passed, so this read fails without waiting for a datagram.
  EXPECT_EQ(Await(r.w.ex(), ReadFromOnce(c, 64)), kTimeout);
  ASSERT_TRUE(c->SetReadDeadline(kNoDeadline).has_value());
  r.PeerSends("plain");
  // Gets the datagram whole through the lending call, although the read that timed out before it
  // was a copying one.
  EXPECT_EQ(Await(r.w.ex(), LendOnce(c)), "plain");
}

TEST(PacketDeadline, DeadlineDuringDirectReadGoesToTheConnection) {
  Rig r;
  auto c = NewNetPacketConn(r.udp);
  auto pending = asio::co_spawn(r.w.ex(), ReadFromOnce(c, 64), asio::use_future);
  // An empty coroutine run to its end on the worker gives the spawned read its turn to block in
  // the socket before the deadline is set.
  Await(r.w.ex(), []() -> asio::awaitable<void> { co_return; }());
  ASSERT_TRUE(c->SetReadDeadline(kDeadlinePassed).has_value());
  auto got = pending.get();
  EXPECT_NE(got.find("i/o timeout"), std::string::npos) << got;
  EXPECT_TRUE(c->ReaderReplaceable());  // switched off for good
}

}  // namespace
}  // namespace tarvok::common::net::deadline
