// The frame codec: every frame round-trips, and hostile encodings fail with
// FRAME_ENCODING_ERROR instead of reading past the payload.
#include "lib/quic/frames.h"

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::quic {
namespace {

using crypto::testing::Hex;

Bytes Encode(const Frame& f) {
  Bytes out;
  WriteFrame(out, f);
  return out;
}

// Compares encodings, not structs, since the frame structs define no equality: encode, parse,
// encode again, and expect the same bytes.
TEST(QuicFrames, EveryFrameRoundTrips) {
  Bytes data = {1, 2, 3, 4, 5};
  NewConnectionIDFrame ncid{7, 3, ConnectionID(Hex("0102030405")), {}};
  ncid.reset_token[0] = 0xee;
  // Several frames hold views into data, which therefore has to outlive the array. The values
  // cover both ends of some fields: an ACK range ending at packet 0, a zero and a non-zero stream
  // offset, and the largest varint as an error code.
  const Frame frames[] = {
      PaddingFrame{3},
      PingFrame{},
      AckFrame{10, {{90, 100}, {50, 80}, {0, 0}}, false, 0, 0, 0},
      AckFrame{1, {{5, 5}}, true, 1, 2, 3},
      ResetStreamFrame{4, 0x2a, 1000},
      StopSendingFrame{8, kMaxVarint},
      CryptoFrame{1200, data},
      NewTokenFrame{data},
      StreamFrame{3, 0, data, true},
      StreamFrame{(uint64_t{1} << 34) - 1, 1 << 20, data, false},
      MaxDataFrame{1 << 30},
      MaxStreamDataFrame{6, 77},
      MaxStreamsFrame{false, (uint64_t{1} << 32) - 1},
      DataBlockedFrame{9},
      StreamDataBlockedFrame{2, 3},
      StreamsBlockedFrame{true, 100},
      ncid,
      RetireConnectionIDFrame{5},
      PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
      PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}},
      ConnectionCloseFrame{false, 0x0a, 0x08, "bad stream"},
      ConnectionCloseFrame{true, (uint64_t{1} << 62) - 1, 0, "bye"},
      HandshakeDoneFrame{},
      DatagramFrame{data},
  };
  for (const Frame& f : frames) {
    // Shows the position in the variant, not in the array, so both ACK entries report 2.
    SCOPED_TRACE(f.index());
    Bytes enc = Encode(f);
    Reader r(enc);
    uint64_t type = 0;
    auto got = ParseFrame(r, &type);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(r.Empty());
    // Holds because Encode writes the forms that TypeOf names, with a length for STREAM and
    // DATAGRAM.
    EXPECT_EQ(type, TypeOf(f));
    EXPECT_EQ(Encode(*got), enc) << "re-encoding differs";
    // Every cut fails (padding and a length-less tail excepted).
    if (std::holds_alternative<PaddingFrame>(f)) continue;
    // Starts at 0, so an empty payload must fail too. This relies on the written lengths: a frame
    // whose data simply ran to the end would still parse after a cut.
    for (size_t n = 0; n < enc.size(); ++n) {
      Reader cut(ByteView(enc).first(n));
      EXPECT_FALSE(ParseFrame(cut, &type)) << "cut at " << n;
    }
  }
}

TEST(QuicFrames, StreamFrameWithoutLengthTakesTheRest) {
  Bytes out;
  Bytes data = {9, 8, 7};
  WriteStreamFrame(out, 4, 100, data, true, false);
  Reader r(out);
  uint64_t type;
  auto f = ParseFrame(r, &type);
  ASSERT_TRUE(f);
  const auto& s = std::get<StreamFrame>(*f);
  EXPECT_EQ(s.stream_id, 4u);
  EXPECT_EQ(s.offset, 100u);
  EXPECT_TRUE(s.fin);
  EXPECT_EQ(Bytes(s.data.begin(), s.data.end()), data);
  // The overhead counts a length field this frame lacks: 5 + 3 = 8 against 7 bytes written.
  EXPECT_EQ(StreamFrameOverhead(4, 100, 3) + 3, out.size() + 1);  // + the length byte left out
}

TEST(QuicFrames, RefusesValuesBeyondTheirLimits) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"ack first range above largest", "02050006"},
      {"ack gap below zero", "020a000105 0800"},
      {"ack range count larger than the payload", "020a007fff00"},
      {"stream data past 2^62-1", "0e00ffffffffffffffff0101"},
      {"crypto data past 2^62-1", "06ffffffffffffffff0101"},
      {"max streams above 2^60", "12d000000000000001"},
      {"streams blocked above 2^60", "17d000000000000001"},
      {"new connection id of length 0", "180100" "00" "00000000000000000000000000000000"},
      {"new connection id of length 21", "18010015"},
      {"retire prior to above sequence", "18010205aabbccddee00000000000000000000000000000000"},
      {"empty new token", "0700"},
      {"reason longer than the frame", "1c000005616263"},
      {"datagram length past the end", "3105aa"},
      {"unknown frame type", "21"},
      {"unknown two-byte frame type", "4100"},
  };
  // Only the shared error can be checked, so the name in the message is what tells which limit
  // went unenforced.
  for (const auto& c : cases) {
    Bytes b = Hex(c.hex);
    Reader r(b);
    uint64_t type = 0;
    auto got = ParseFrame(r, &type);
    // Has to stop the test on failure, as error() below needs a result without a value.
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), ErrFrameEncoding())) << c.name;
  }
}

TEST(QuicFrames, WhereFramesMayAppear) {
  namespace ft = frame_type;
  EXPECT_TRUE(FrameAllowedIn(ft::kCrypto, PacketType::kInitial));
  EXPECT_TRUE(FrameAllowedIn(ft::kAck, PacketType::kHandshake));
  // The flag bits matter here: the check sees the full type number, not just the base of the
  // STREAM range.
  EXPECT_FALSE(FrameAllowedIn(ft::kStream | 2, PacketType::kInitial));
  // Handshake packets admit the transport close but not the application one.
  EXPECT_FALSE(FrameAllowedIn(ft::kApplicationClose, PacketType::kHandshake));
  EXPECT_FALSE(FrameAllowedIn(ft::kAck, PacketType::kZeroRTT));
  EXPECT_FALSE(FrameAllowedIn(ft::kHandshakeDone, PacketType::kZeroRTT));
  // Passes because 0-RTT names only the types it refuses, and DATAGRAM is not among them.
  EXPECT_TRUE(FrameAllowedIn(ft::kDatagram, PacketType::kZeroRTT));
  EXPECT_TRUE(FrameAllowedIn(ft::kHandshakeDone, PacketType::kOneRTT));
  EXPECT_FALSE(AckEliciting(ft::kAck));
  EXPECT_FALSE(AckEliciting(ft::kPadding));
  EXPECT_FALSE(AckEliciting(ft::kConnectionClose));
  EXPECT_TRUE(AckEliciting(ft::kPing));
  EXPECT_TRUE(AckEliciting(ft::kDatagram));
}

TEST(QuicFrames, AckFrameDropsOldRangesToFit) {
  std::vector<AckRange> ranges;
  // Two-packet ranges ten apart: 10000 to 10001, then 9990 to 9991, and so on down. Each further
  // one costs two bytes, a gap of 10000 - 9991 - 2 = 7 and a length of 1.
  for (uint64_t i = 0; i < 100; ++i) ranges.push_back({10000 - i * 10, 10000 - i * 10 + 1});
  Bytes out;
  // The fixed part is 1 + 3 + 2 + 1 = 7 bytes, which leaves room for 26 further ranges at 7 + 52 =
  // 59. The count then takes one byte instead of two, so 58 bytes are written.
  ASSERT_TRUE(WriteAckFrame(out, ranges, 0, 60));
  EXPECT_LE(out.size(), 60u);
  Reader r(out);
  uint64_t type;
  auto f = ParseFrame(r, &type);
  ASSERT_TRUE(f);
  const auto& ack = std::get<AckFrame>(*f);
  EXPECT_EQ(ack.Largest(), 10001u);
  ASSERT_GT(ack.ranges.size(), 10u);
  EXPECT_LT(ack.ranges.size(), 100u);
  // The kept ranges must be the first ones of the input, in order, which shows that only the
  // oldest were dropped.
  for (size_t i = 0; i < ack.ranges.size(); ++i) {
    EXPECT_EQ(ack.ranges[i].smallest, ranges[i].smallest);
    EXPECT_EQ(ack.ranges[i].largest, ranges[i].largest);
  }
  Bytes tiny;
  // Three bytes are below the fixed 7, so not even the first range fits.
  EXPECT_FALSE(WriteAckFrame(tiny, ranges, 0, 3));
}

}  // namespace
}  // namespace tarvok::lib::quic
