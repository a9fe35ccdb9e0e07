/*
 * Drives the KCP endpoint and its segment header code with no sockets and no real clock, so runs
 * repeat exactly. The loss tests couple two endpoints that share a conversation id, move each
 * side's output into the other's input and advance a fake time. The other tests hand-build
 * segments or inspect the packets of a single endpoint.
 */
#include "lib/kcp/kcp.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::kcp {
namespace {

using lib::crypto::testing::Hex;

TEST(KcpSegment, HeaderIsLittleEndian) {
  SegmentHeader h{0x01020304, kCmdPush, 0, 0x0506, 0x0708090a, 0x11121314, 0x21222324, 3};
  uint8_t buf[kOverhead];
  EncodeSegmentHeader(h, buf);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + kOverhead),
            Hex("04030201 51 00 0605 0a090807 14131211 24232221 03000000"));
  auto back = DecodeSegmentHeader(std::span<const uint8_t>(buf, kOverhead));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sn, 0x11121314u);
  EXPECT_EQ(back->wnd, 0x0506);
  // One byte short of the 24-byte header must give nothing, not a partly filled header.
  EXPECT_FALSE(DecodeSegmentHeader(std::span<const uint8_t>(buf, kOverhead - 1)));
}

// Two endpoints over a link that drops packets chosen by `drop` (its
// argument counts every packet sent either way), driven by a fake clock.
struct Pair {
  Kcp a, b;
  uint32_t now = 0;
  uint64_t sent = 0;
  std::function<bool(uint64_t)> drop = [](uint64_t) { return false; };

  uint32_t reserved;
  Pair(const Settings& s) : a(7, s), b(7, s), reserved(s.reserved) {}

  void Step() {
    a.Update(now);
    b.Update(now);
    for (auto& p : a.TakeOutput()) {
      // The counter advances for lost packets too, so drop sees every index once. The reserved
      // front bytes are cut off because Input expects a segment header at the first byte.
      if (!drop(sent++)) b.Input(std::span<const uint8_t>(p).subspan(reserved), now);
    }
    for (auto& p : b.TakeOutput()) {
      if (!drop(sent++)) a.Input(std::span<const uint8_t>(p).subspan(reserved), now);
    }
    // Ten milliseconds is the smallest interval the settings allow, so no configured interval is
    // shorter than a step.
    now += 10;
  }
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The i / 251 term breaks the 256-byte period: byte 0 is 0 but byte 256 is 1, so a block
  // delivered at the wrong offset shows up.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return v;
}

TEST(Kcp, DeliversAStreamInOrderThroughLossAcrossSettings) {
  struct Case {
    const char* name;
    Settings s;
    int drop_every;  // 0: no loss
  } cases[] = {
      {"normal, clean", {1350, 0, 128, 512, 0, 40, 2, true, 20}, 0},
      {"fast3, every 5th lost", {1350, 28, 128, 512, 1, 10, 2, true, 1000}, 5},
      {"congestion on, every 3rd lost", {600, 20, 32, 32, 0, 30, 0, false, 1000}, 3},
  };
  for (const auto& c : cases) {
    Pair pair(c.s);
    // With n = 5 the packets 4, 9, 14 and so on are lost. The count covers both directions, so
    // acknowledgements can be lost as well as data.
    if (c.drop_every > 0) pair.drop = [n = uint64_t(c.drop_every)](uint64_t i) { return i % n == n - 1; };
    auto data = Pattern(300000);
    // Written in uneven pieces, so stream mode must join them.
    for (size_t off = 0; off < data.size();) {
      // The pieces start at 777, 1554 and 1108 bytes, so their borders do not follow segment
      // borders.
      size_t n = std::min<size_t>(data.size() - off, 777 + off % 1000);
      pair.a.Send(std::span<const uint8_t>(data).subspan(off, n));
      off += n;
    }
    std::vector<uint8_t> got;
    uint8_t buf[3000];
    // The cap is 2,000 seconds of fake time; a stalled transfer then fails the comparison below
    // instead of hanging.
    for (int i = 0; i < 200000 && got.size() < data.size(); ++i) {
      pair.Step();
      while (size_t n = pair.b.Recv(buf)) got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, data) << c.name;
    EXPECT_FALSE(pair.a.Dead()) << c.name;
    for (auto& p : pair.a.TakeOutput()) EXPECT_LE(p.size(), c.s.mtu) << c.name;
  }
}

TEST(Kcp, PacketsKeepTheReservedRoomAndTheMtu) {
  Settings s;
  s.mtu = 200;
  s.reserved = 28;
  Kcp k(1, s);
  // That leaves 148 bytes of data per segment, so the 1000 bytes below need seven segments.
  EXPECT_EQ(k.Mss(), 200u - 24 - 28);
  k.Send(Pattern(1000));
  k.Update(0);  // the congestion window opens at the end of the first flush
  k.Update(100);
  auto out = k.TakeOutput();
  ASSERT_FALSE(out.empty());
  for (const auto& p : out) {
    EXPECT_LE(p.size(), 200u);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 28), std::vector<uint8_t>(28, 0));
    EXPECT_EQ(PacketConv(std::span<const uint8_t>(p).subspan(28)), 1u);
  }
}

TEST(Kcp, RefusesForeignAndMalformedPackets) {
  Settings s;
  Kcp k(5, s);
  uint8_t seg[kOverhead + 2];
  EncodeSegmentHeader({6, kCmdPush, 0, 32, 0, 0, 0, 2}, seg);
  EXPECT_FALSE(k.Input(seg, 0));  // another conversation
  EncodeSegmentHeader({5, kCmdPush, 0, 32, 0, 0, 0, 3}, seg);
  EXPECT_FALSE(k.Input(seg, 0));  // length past the end
  EncodeSegmentHeader({5, 99, 0, 32, 0, 0, 0, 2}, seg);
  EXPECT_FALSE(k.Input(seg, 0));  // unknown command
  EncodeSegmentHeader({5, kCmdPush, 0, 32, 0, 0, 0, 2}, seg);
  seg[kOverhead] = 'o';
  seg[kOverhead + 1] = 'k';
  EXPECT_TRUE(k.Input(seg, 0));
  // The refused segments also carried sn 0, so this shows they did not use up that number.
  EXPECT_EQ(k.Readable(), 2u);
  EXPECT_TRUE(k.HasPendingAcks());
}

TEST(Kcp, ReceiveWindowBoundsWhatIsHeld) {
  // Segments far beyond the window are dropped, not stored.
  Settings s;
  s.rcv_wnd = 32;
  Kcp k(5, s);
  uint8_t seg[kOverhead + 1] = {};
  // Starting at sn 1 leaves a gap at 0, so nothing becomes readable and the window cannot move
  // while the flood arrives. Sending sn 0 afterwards releases the held run at once.
  for (uint32_t sn = 1; sn < 5000; ++sn) {
    EncodeSegmentHeader({5, kCmdPush, 0, 32, 0, sn, 0, 1}, seg);
    k.Input(seg, 0);
  }
  EncodeSegmentHeader({5, kCmdPush, 0, 32, 0, 0, 0, 1}, seg);
  k.Input(seg, 0);
  EXPECT_EQ(k.Readable(), 32u);  // sn 0..31: the window, nothing past it
}

TEST(Kcp, ALinkThatDropsEverythingTurnsDead) {
  Settings s;
  s.dead_link = 5;
  Pair pair(s);
  pair.drop = [](uint64_t) { return true; };
  pair.a.Send(Pattern(10));
  // Nothing is ever acknowledged, so the same segment is sent again until it reaches the limit of
  // 5; the loop bound only stops a run in which that never happens.
  for (int i = 0; i < 100000 && !pair.a.Dead(); ++i) pair.Step();
  EXPECT_TRUE(pair.a.Dead());
}

}  // namespace
}  // namespace tarvok::lib::kcp
