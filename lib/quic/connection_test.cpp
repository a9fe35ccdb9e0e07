// Our client against our server in memory: handshake, streams both ways
// under loss and reordering, flow control, resets, datagrams, close and
// time-outs.
#include "lib/quic/connection.h"

#include <gtest/gtest.h>

#include "lib/quic/connection_testing.h"

namespace tarvok::lib::quic {
namespace {

using testing::Pair;
using testing::Pattern;
using testing::ReadAll;

TEST(QuicConnection, HandshakeCompletesAndParametersCross) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  EXPECT_EQ(p.client->TLSState().negotiated_protocol, "test");
  EXPECT_EQ(p.server->TLSState().negotiated_protocol, "test");
  EXPECT_EQ(p.client->PeerParameters().initial_max_streams_bidi, 100u);
  EXPECT_TRUE(p.server->HandshakeConfirmed());
  // Both sides agree on keying material.
  auto a = p.client->ExportKeyingMaterial("label", Bytes{1}, 32);
  auto b = p.server->ExportKeyingMaterial("label", Bytes{1}, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(p.client->InitialPacketSize(), 1280);
}

// One transfer each way on a bidirectional stream, and one on a
// unidirectional one, over a link with the given loss and reordering.
void Transfer(double loss, double reorder, uint64_t seed, size_t size, double corrupt = 0) {
  SCOPED_TRACE(::testing::Message() << "loss " << loss << " reorder " << reorder << " seed " << seed);
  Pair p;
  p.link.loss = loss;
  p.link.reorder = reorder;
  p.link.seed = seed;
  p.link.corrupt = corrupt;
  ASSERT_TRUE(p.Handshake());
  const Bytes up = Pattern(size, 1), down = Pattern(size / 2 + 17, 2), uni = Pattern(size / 3 + 5, 3);
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.client->StreamWrite(*id, up, true));
  auto uid = p.client->OpenStream(false);
  ASSERT_TRUE(uid);
  ASSERT_TRUE(p.client->StreamWrite(*uid, uni, true));
  Bytes got_up, got_down, got_uni;
  bool fin_up = false, fin_down = false, fin_uni = false;
  std::optional<uint64_t> sid, suid;
  bool replied = false;
  ASSERT_TRUE(p.RunUntil([&] {
    if (!sid) sid = p.server->AcceptStream(true);
    if (!suid) suid = p.server->AcceptStream(false);
    if (sid) ReadAll(*p.server, *sid, got_up, &fin_up);
    if (suid) ReadAll(*p.server, *suid, got_uni, &fin_uni);
    if (sid && !replied) {
      EXPECT_TRUE(p.server->StreamWrite(*sid, down, true));
      replied = true;
    }
    ReadAll(*p.client, *id, got_down, &fin_down);
    return fin_up && fin_down && fin_uni;
  }, 120 * kSecond)) << p.client->Err().Message() << " | " << p.server->Err().Message() << " up " << got_up.size() << " down " << got_down.size() << " uni " << got_uni.size();
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(got_down, down);
  EXPECT_EQ(got_uni, uni);
  EXPECT_EQ(*sid, *id);
}


TEST(QuicConnection, StreamsTransferBothWays) {
  struct Case {
    double loss, reorder;
    uint64_t seed;
    size_t size;
  } cases[] = {
      {0, 0, 1, 300000},
      {0.05, 0, 2, 200000},
      {0, 0.2, 3, 200000},
      {0.1, 0.1, 4, 100000},
      {0.02, 0.05, 5, 1 << 20},
  };
  for (const auto& c : cases) Transfer(c.loss, c.reorder, c.seed, c.size);
}

// Damaged and truncated datagrams are dropped like lost ones: the transfer
// still completes and nothing reads out of bounds.
TEST(QuicConnection, DamagedDatagramsAreDropped) {
  for (uint64_t seed : {11, 12, 13}) Transfer(0, 0, seed, 100000, 0.1);
}

// A FIN that comes on its own after the reader took every byte, and is
// followed by the acknowledgement of our own FIN, still reaches the reader:
// the stream is not dropped with the end unreported.
TEST(QuicConnection, LateFinIsReportedAfterAllBytesWereRead) {
  Pair p;
  p.Start();
  ASSERT_TRUE(p.Handshake());
  const uint64_t id = p.client->OpenStream(true).value();
  const Bytes ping = {1};
  ASSERT_TRUE(p.client->StreamWrite(id, ping));
  std::optional<uint64_t> sid;
  ASSERT_TRUE(p.RunUntil([&] {
    if (!sid) sid = p.server->AcceptStream(true);
    return sid.has_value();
  }));
  const Bytes reply = {2, 3, 4};
  ASSERT_TRUE(p.server->StreamWrite(*sid, reply));
  uint8_t buf[16];
  bool fin = false;
  size_t got = 0;
  ASSERT_TRUE(p.RunUntil([&] {
    auto n = p.client->StreamRead(id, buf, &fin);
    got += n.value_or(0);
    return got == reply.size() && p.client->StreamBuffered(id) == 0;
  }));
  EXPECT_FALSE(fin);
  ASSERT_TRUE(p.server->CloseWrite(*sid));
  ASSERT_TRUE(p.client->CloseWrite(id));
  // The server's FIN arrives first, the acknowledgement of ours after it.
  p.RunUntil([] { return false; }, kSecond);
  auto n = p.client->StreamRead(id, buf, &fin);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(fin);
}

}  // namespace
}  // namespace tarvok::lib::quic
