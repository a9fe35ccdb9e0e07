#include "lib/quic/stream_buffer.h"

#include <gtest/gtest.h>

#include <random>

namespace tarvok::lib::quic {
namespace {

TEST(QuicRecvBuffer, ReassemblesAnyOrderAndOverlap) {
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    std::mt19937_64 rng(seed);
    RecvBuffer r;
    Bytes out;
    // Random pieces, overlapping and repeated, until all has arrived.
    for (int i = 0; i < 400 && !r.AllReceived(); ++i) {
      const size_t off = rng() % data.size();
      const size_t len = std::min<size_t>(1 + rng() % 300, data.size() - off);
      const bool fin = off + len == data.size();
      ASSERT_TRUE(r.Insert(off, ByteView(data).subspan(off, len), fin));
      uint8_t buf[700];
      size_t n;
      while ((n = r.Read(buf)) > 0) out.insert(out.end(), buf, buf + n);
    }
    ASSERT_TRUE(r.Insert(0, data, true));
    uint8_t buf[6000];
    size_t n = r.Read(buf);
    out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(out, data) << seed;
    EXPECT_TRUE(r.Finished());
  }
}

TEST(QuicRecvBuffer, BoundsGapsAndFinalSize) {
  RecvBuffer r;
  Bytes one = {1};
  Status st;
  for (uint64_t i = 0; i < RecvBuffer::kMaxGaps + 10 && st; ++i) st = r.Insert(2 * i + 2, one, false);
  EXPECT_FALSE(st) << "tiny pieces far apart must not grow without bound";
  // One hole, then far more in-order frames behind it than kMaxGaps: one
  // piece, and everything arrives once the hole is filled.
  RecvBuffer h;
  const size_t frames = RecvBuffer::kMaxGaps * 2;
  for (size_t i = 1; i <= frames; ++i) ASSERT_TRUE(h.Insert(i * 100, Bytes(100, static_cast<uint8_t>(i)), false)) << i;
  ASSERT_TRUE(h.Insert(0, Bytes(100, 0), false));
  EXPECT_EQ(h.Readable(), (frames + 1) * 100);
  Bytes all((frames + 1) * 100);
  ASSERT_EQ(h.Read(all), all.size());
  for (size_t i = 0; i <= frames; ++i) ASSERT_EQ(all[i * 100 + 99], static_cast<uint8_t>(i)) << i;
  RecvBuffer f;
  ASSERT_TRUE(f.Insert(0, Bytes(10), true));
  EXPECT_FALSE(f.Insert(5, Bytes(6), false));
  EXPECT_FALSE(f.Insert(0, Bytes(9), true));
  EXPECT_TRUE(f.Insert(0, Bytes(10), true));
  RecvBuffer g;
  ASSERT_TRUE(g.Insert(0, Bytes(10), false));
  EXPECT_FALSE(g.Insert(0, Bytes(5), true)) << "final size below data received";
}

TEST(QuicSendBuffer, LostDataGoesFirstAndAckedDataIsFreed) {
  SendBuffer s;
  Bytes data(3000, 7);
  s.Write(data);
  s.Finish();
  auto a = s.Next(1000, UINT64_MAX), b = s.Next(1000, UINT64_MAX), c = s.Next(5000, 2500);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(c->length, 500u) << "held at the credit limit";
  EXPECT_FALSE(c->fin);
  EXPECT_FALSE(s.HasPending(2500));
  s.OnLost(*b);
  auto again = s.Next(400, 2500);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 1000u);
  EXPECT_EQ(again->length, 400u);
  s.OnAcked(*a);
  EXPECT_EQ(s.Buffered(), 2000u);
  // The first copy of b arrives after all: only its unsent rest stays lost.
  s.OnAcked(*b);
  EXPECT_EQ(s.Buffered(), 500u + 500u);
  auto rest = s.Next(5000, UINT64_MAX);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->offset, 2500u);
  EXPECT_TRUE(rest->fin);
  s.OnAcked(*again);
  s.OnAcked(*c);
  EXPECT_FALSE(s.AllAcked());
  s.OnLost(*rest);
  auto last = s.Next(5000, UINT64_MAX);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->fin);
  s.OnAcked(*last);
  EXPECT_TRUE(s.AllAcked());
  EXPECT_EQ(s.Buffered(), 0u);
}

}  // namespace
}  // namespace tarvok::lib::quic
