// Stream bookkeeping against a peer that pushes the limits.
#include "lib/quic/streams.h"

#include <gtest/gtest.h>

namespace tarvok::lib::quic {
namespace {

// Puts one frame on the highest stream the limit admits, then checks that the count covers every
// index up to it while a single Stream object is held.
TEST(QuicStreams, PeerStreamsAreCountedNotMaterialised) {
  StreamLimits limits;
  limits.max_incoming_bidi = (uint64_t{1} << 32) - 1;
  Streams server(false, limits);
  // Indexes start at 0, so a limit of 2^32-1 ends at index 2^32-2. Shifting by two leaves the low
  // id bits 00, which IsClientStream and IsBidiStream read as client and bidirectional.
  const uint64_t last = ((uint64_t{1} << 32) - 2) << 2;  // client bidi, index 2^32-2
  Bytes data = {1, 2, 3};
  ASSERT_TRUE(server.OnStream(StreamFrame{last, 0, data, false}));
  EXPECT_EQ(server.OpenCount(), 1u);
  EXPECT_EQ(server.PeerOpened(true), (uint64_t{1} << 32) - 1);
  // Lower streams exist implicitly and are handed out in order.
  EXPECT_EQ(server.Accept(true), 0u);
  EXPECT_EQ(server.Accept(true), 4u);
  // Ids of one kind are 4 apart, so last + 4 is index 2^32-1, one past the limit.
  auto over = server.OnStream(StreamFrame{last + 4, 0, data, false});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, TransportError::kStreamLimitError);
}

// The loop gives each case its own Streams, so credit used up by one case cannot cause the error
// of another.
TEST(QuicStreams, PeerViolationsAreCaught) {
  StreamLimits limits;
  limits.initial_stream_window = 1000;
  limits.initial_connection_window = 1500;
  Streams server(false, limits);
  // 1001 bytes is one past the stream window. 800 fits a single stream, but 800 on each of two
  // makes 1600, over the connection window of 1500.
  Bytes big(1001, 0), half(800, 0);
  struct Case {
    const char* name;
    std::function<TransportStatus(Streams&)> frame;
    TransportError code;
  } cases[] = {
      {"past the stream window", [&](Streams& s) { return s.OnStream(StreamFrame{0, 0, big, false}); },
       TransportError::kFlowControlError},
      {"past the connection window",
       [&](Streams& s) {
         (void)s.OnStream(StreamFrame{0, 0, half, false});
         return s.OnStream(StreamFrame{4, 0, half, false});
       },
       TransportError::kFlowControlError},
      {"data past the final size",
       [&](Streams& s) {
         (void)s.OnStream(StreamFrame{0, 0, ByteView(half).first(10), true});
         // The FIN after 10 bytes fixed the final size at 10, and this byte at offset 10 would end
         // at 11.
         return s.OnStream(StreamFrame{0, 10, ByteView(half).first(1), false});
       },
       TransportError::kFinalSizeError},
      {"reset changes the final size",
       [&](Streams& s) {
         (void)s.OnStream(StreamFrame{0, 0, ByteView(half).first(10), true});
         return s.OnResetStream(ResetStreamFrame{0, 1, 9});
       },
       TransportError::kFinalSizeError},
      {"our own stream never opened", [&](Streams& s) { return s.OnStream(StreamFrame{1, 0, half, false}); },
       TransportError::kStreamStateError},
      {"data on a stream we only send on",
       [&](Streams& s) {
         (void)s.Open(false);
         // Id 3 has both low bits set: server-initiated and unidirectional. It is open by now, so
         // the error must come from its direction, not from a missing stream.
         return s.OnStream(StreamFrame{3, 0, half, false});
       },
       TransportError::kStreamStateError},
      {"max stream data for a stream the peer only sends on",
       [&](Streams& s) { return s.OnMaxStreamData(MaxStreamDataFrame{2, 10}); }, TransportError::kStreamStateError},
  };
  for (const auto& c : cases) {
    Streams s(false, limits);
    // Open(false) in the case above needs this limit of one; without it the stream would not be
    // open and the case would test something else.
    TransportParameters peer;
    peer.initial_max_streams_uni = 1;
    s.SetPeerParameters(peer);
    auto st = c.frame(s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().code, c.code) << c.name;
  }
}

TEST(QuicStreams, SenderNeverPassesTheCredit) {
  Streams client(true, StreamLimits{});
  TransportParameters peer;
  peer.initial_max_streams_bidi = 2;
  // The peer's remote window applies to streams it did not open, so each client stream gets 3000.
  // Two could use 6000, but the connection credit stops them at 5000.
  peer.initial_max_stream_data_bidi_remote = 3000;
  peer.initial_max_data = 5000;
  client.SetPeerParameters(peer);
  auto a = client.Open(true).value(), b = client.Open(true).value();
  EXPECT_FALSE(client.Open(true)) << "beyond the stream limit";
  ASSERT_TRUE(client.Write(a, Bytes(10000, 1), false));
  ASSERT_TRUE(client.Write(b, Bytes(10000, 2), false));
  std::map<uint64_t, uint64_t> highest;
  uint64_t total = 0;
  auto drain = [&] {
    for (int i = 0; i < 50; ++i) {
      Bytes payload;
      SentFrames sent;
      client.WriteFrames(payload, 1200, sent);
      for (const auto& f : sent) {
        if (const auto* s = std::get_if<SentStream>(&f)) {
          const uint64_t end = s->chunk.offset + s->chunk.length;
          // Only bytes beyond the highest offset seen count, as connection flow control does, so
          // data sent twice would not inflate the total.
          if (end > highest[s->id]) {
            total += end - highest[s->id];
            highest[s->id] = end;
          }
        }
      }
    }
  };
  drain();
  EXPECT_LE(highest[a], 3000u);
  EXPECT_LE(highest[b], 3000u);
  EXPECT_EQ(total, 5000u) << "held at the connection limit";
  // With 8000 for the connection, the stream limits bind first: 3000 + 3000 is only 6000.
  client.OnMaxData(MaxDataFrame{8000});
  drain();
  EXPECT_EQ(highest[a], 3000u) << "at its stream limit";
  EXPECT_EQ(highest[b], 3000u) << "at its stream limit";
  (void)client.OnMaxStreamData(MaxStreamDataFrame{a, 9000});
  // Stream a may now go to 9000, but the connection has only 8000 - 6000 = 2000 left, so a stops
  // at 5000.
  drain();
  EXPECT_EQ(highest[a] + highest[b], 8000u) << "at the connection limit";
}

}  // namespace
}  // namespace tarvok::lib::quic
