#include "lib/quic/stream_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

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

// Megabytes through both buffers in packet-sized pieces, the way a bulk
// transfer goes: the held bytes move down in their block and the block is
// reused many times over, and no byte may shift or go stale on the way.
TEST(QuicStreamBuffers, BulkDataSurvivesTheirBlocksBeingReused) {
  Bytes data(3 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  std::mt19937_64 rng(3);
  SendBuffer s;
  RecvBuffer r;
  size_t written = 0;
  std::vector<SendChunk> unacked;
  std::vector<std::pair<uint64_t, ByteView>> held;  // frames kept back (a hole)
  Bytes out;
  uint8_t buf[50000];
  while (out.size() < data.size()) {
    // The writer tops the send buffer up to 1 MiB in odd-sized writes.
    while (written < data.size() && s.Buffered() < (1 << 20)) {
      const size_t n = std::min<size_t>(70001, data.size() - written);
      s.Write(ByteView(data).subspan(written, n));
      written += n;
    }
    if (written == data.size() && !s.Finished()) s.Finish();
    for (int i = 0; i < 64; ++i) {
      auto c = s.Next(1400, UINT64_MAX);
      if (!c) break;
      const ByteView v = s.View(*c);
      ASSERT_TRUE(std::equal(v.begin(), v.end(), data.begin() + static_cast<ptrdiff_t>(c->offset)));
      Bytes frame(v.begin(), v.end());  // the packet's copy
      unacked.push_back(*c);
      // One frame in 40 arrives late, after those behind it.
      if (rng() % 40 == 0) {
        held.emplace_back(c->offset, ByteView(data).subspan(c->offset, c->length));
      } else {
        ASSERT_TRUE(r.Insert(c->offset, frame, c->fin));
      }
    }
    for (const auto& [off, v] : held) ASSERT_TRUE(r.Insert(off, v, off + v.size() == data.size()));
    held.clear();
    // Acknowledgements in a shuffled order, some kept for the next round.
    std::shuffle(unacked.begin(), unacked.end(), rng);
    const size_t keep = unacked.size() / 4;
    for (size_t i = keep; i < unacked.size(); ++i) s.OnAcked(unacked[i]);
    unacked.resize(keep);
    // The reader takes odd amounts, rarely all there is.
    const size_t n = r.Read(std::span<uint8_t>(buf, 1 + rng() % sizeof(buf)));
    out.insert(out.end(), buf, buf + n);
    ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  }
  for (const SendChunk& c : unacked) s.OnAcked(c);
  while (auto c = s.Next(1400, UINT64_MAX)) s.OnAcked(*c);  // a lone FIN
  EXPECT_TRUE(s.AllAcked());
  EXPECT_EQ(s.Buffered(), 0u);
  EXPECT_TRUE(r.Finished());
}

}  // namespace
}  // namespace tarvok::lib::quic
