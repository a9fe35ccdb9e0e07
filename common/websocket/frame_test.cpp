/*
 * Checks frame encoding and decoding, early data, and the handshake values against known bytes.
 * Literal headers pin the wire format, while longer streams are built with EncodeFrame and read
 * back through FrameDecoder. The decoding loops share one pattern: advance by consumed, call
 * again, and stop at kNeedMore or an error. Trace turns the decoder's steps into text that does
 * not depend on how the input was cut, so one expected string serves all piece sizes.
 */
#include "common/websocket/frame.h"

#include <gtest/gtest.h>

#include "common/websocket/handshake.h"

namespace tarvok::common::websocket {
namespace {

std::vector<uint8_t> V(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The sizes stand on both sides of each change of length form, 125/126 and 65535/65536. No payload
// is needed, since the header depends on the declared size alone. The first byte 0x82 is fin
// (0x80) with the binary opcode (2).
TEST(WebSocketFrame, HeaderSizesAtTheLengthBoundaries) {
  struct Case {
    uint64_t size;
    size_t plain;
    std::vector<uint8_t> head;  // server form
  } cases[] = {
      {0, 2, {0x82, 0}},
      {125, 2, {0x82, 125}},
      {126, 4, {0x82, 126, 0, 126}},
      {65535, 4, {0x82, 126, 0xFF, 0xFF}},
      {65536, 10, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  const MaskKey key = {1, 2, 3, 4};
  for (const auto& c : cases) {
    EXPECT_EQ(HeaderSize(c.size, false), c.plain) << c.size;
    EXPECT_EQ(HeaderSize(c.size, true), c.plain + 4) << c.size;
    uint8_t out[kMaxHeaderSize];
    size_t n = PutHeader(out, Opcode::kBinary, true, c.size, std::nullopt);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.head) << c.size;
    n = PutHeader(out, Opcode::kBinary, true, c.size, key);
    // The masked header differs from the plain one only in the top bit of the second byte and the
    // four key bytes at the end, so it is derived from the same table entry.
    auto masked = c.head;
    masked[1] |= 0x80;
    masked.insert(masked.end(), key.begin(), key.end());
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), masked) << c.size;
  }
}

TEST(WebSocketFrame, ClientCloseCarries1000Masked) {
  const MaskKey key = {0x11, 0x22, 0x33, 0x44};
  auto payload = ClosePayload(kCloseNormal);
  EXPECT_EQ(payload, (std::vector<uint8_t>{0x03, 0xE8}));
  auto frame = EncodeFrame(Opcode::kClose, true, payload, key);
  // 0x88 is fin with the close opcode, and 0x82 is the mask bit with length 2. The code 1000 is
  // 0x03E8, and its two bytes meet the first two key bytes.
  EXPECT_EQ(frame,
            (std::vector<uint8_t>{0x88, 0x82, 0x11, 0x22, 0x33, 0x44, 0x03 ^ 0x11, 0xE8 ^ 0x22}));
  FrameDecoder d;
  auto step = d.Next(frame);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(step->kind, FrameDecoder::Kind::kControl);
  // The whole frame, six header bytes and two of payload, is taken in a single step, because
  // control frames are not reported piece by piece.
  EXPECT_EQ(step->consumed, frame.size());
  auto status = ParseClosePayload(d.data());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, kCloseNormal);
  EXPECT_EQ(ParseClosePayload({})->code, kCloseNoStatus);
  const uint8_t one[] = {3};
  EXPECT_FALSE(ParseClosePayload(one).has_value());
  // Two bytes of code leave room for 123 of the 300 reason bytes.
  EXPECT_EQ(ClosePayload(1001, std::string(300, 'r')).size(), kMaxControlPayload);
}

// What a decoder reports for a byte stream, as text, whatever the pieces.
std::string Trace(std::vector<uint8_t> stream, size_t piece) {
  FrameDecoder d;
  std::string out;
  size_t pos = 0;
  // Payload pieces gather here until kDataEnd, so the number of kData steps, which varies with the
  // piece size, does not show in the output.
  std::string data;
  while (pos < stream.size()) {
    size_t end = std::min(stream.size(), pos + piece);
    // Next unmasks data payloads in place, here in Trace's own copy of the stream, so the caller
    // can pass the same vector again with another piece size.
    auto chunk = std::span(stream).subspan(pos, end - pos);
    size_t used = 0;
    for (;;) {
      auto step = d.Next(chunk.subspan(used));
      if (!step) return out + "error: " + step.error().Message();
      used += step->consumed;
      using K = FrameDecoder::Kind;
      // The chunk being used up is not a reason to stop by itself: kDataEnd may still be due and
      // is reported on the empty rest.
      if (step->kind == K::kNeedMore) break;
      if (step->kind == K::kDataHeader) {
        out += "data(" + std::to_string(d.header().opcode) + (d.header().fin ? ",fin" : "") + ")";
      } else if (step->kind == K::kData) {
        data.append(d.data().begin(), d.data().end());
      } else if (step->kind == K::kDataEnd) {
        out += "[" + data + "]";
        data.clear();
      } else {
        out += "control(" + std::to_string(d.header().opcode) + ":" +
               std::string(d.data().begin(), d.data().end()) + ")";
      }
    }
    pos = end;
  }
  return out;
}

// One text message in three pieces has a ping and a pong between them, and masked and unmasked
// frames alternate because the decoder goes by each frame's own mask bit. Continuations are
// reported with opcode 0, not with the opcode of the message they belong to.
TEST(WebSocketFrame, FragmentedMessagesWithControlFramesBetween) {
  const MaskKey key = {9, 8, 7, 6};
  std::vector<uint8_t> stream;
  auto add = [&stream](std::vector<uint8_t> f) { stream.insert(stream.end(), f.begin(), f.end()); };
  add(EncodeFrame(Opcode::kText, false, V("hel"), key));
  add(EncodeFrame(Opcode::kPing, true, V("p1"), key));
  add(EncodeFrame(Opcode::kContinuation, false, V("lo "), std::nullopt));
  add(EncodeFrame(Opcode::kPong, true, {}, std::nullopt));
  add(EncodeFrame(Opcode::kContinuation, true, V("world"), key));
  // An empty payload must still give a header and an end, seen as "[]". The 300-byte frame after
  // it uses the two-byte length form.
  add(EncodeFrame(Opcode::kBinary, true, {}, key));
  add(EncodeFrame(Opcode::kBinary, true, std::vector<uint8_t>(300, 'x'), key));
  const std::string want =
      "data(1)[hel]control(9:p1)data(0)[lo ]control(10:)data(0,fin)[world]"
      "data(2,fin)[]data(2,fin)[" +
      std::string(300, 'x') + "]";
  // Single bytes cut the stream at every possible place, inside lengths and keys too; 7 and 64 put
  // the cuts at shifting places in headers and payloads.
  for (size_t piece : {stream.size(), size_t(1), size_t(7), size_t(64)}) {
    EXPECT_EQ(Trace(stream, piece), want) << "pieces of " << piece;
  }
}

TEST(WebSocketFrame, ControlFramesAreHeldToTheirLimitByTheHeaderAlone) {
  // A ping that declares 126 bytes is refused before any payload arrives.
  std::vector<uint8_t> long_ping = {0x89, 126, 0x00, 126};
  FrameDecoder d;
  auto r = d.Next(long_ping);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "websocket: control frame too long");
  // ... and afterwards the decoder stays failed.
  EXPECT_FALSE(d.Next({}).has_value());

  // The length of 0 passes the size check, so the missing fin bit is what fails.
  std::vector<uint8_t> fragmented_close = {0x08, 0x00};
  FrameDecoder f;
  EXPECT_EQ(f.Next(fragmented_close).error().Message(), "websocket: fragmented control frame");

  // The first of the eight length bytes is 0x80, which sets the top bit of the 64-bit length.
  std::vector<uint8_t> huge = {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0};
  FrameDecoder h;
  EXPECT_EQ(h.Next(huge).error().Message(), "websocket: frame too long");
}

// Without a negotiated extension every RSV bit must be clear, only the six
// defined opcodes exist, and continuations belong to a fragmented message
// (RFC 6455 5.2, 5.4). The error comes at the header, whatever came before.
TEST(WebSocketFrame, FramesTheStandardForbidsFailTheDecoder) {
  // Only the first byte is replaced, so length and payload stay valid and the error can come only
  // from the flags and the opcode. For example 0xC2 is fin, RSV1 and binary, and 0x01 is a text
  // frame without fin.
  auto frame = [](uint8_t first) {
    auto f = EncodeFrame(Opcode::kBinary, true, V("ab"), std::nullopt);
    f[0] = first;
    return f;
  };
  auto join = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::string error;
  } cases[] = {
      {"RSV1", frame(0xC2), "websocket: reserved bits set"},
      {"RSV2 on a ping", frame(0xA9), "websocket: reserved bits set"},
      {"RSV3 on a continuation", join({frame(0x02), frame(0x90)}), "websocket: reserved bits set"},
      {"opcode 3", frame(0x83), "websocket: reserved opcode 3"},
      {"opcode 7", frame(0x87), "websocket: reserved opcode 7"},
      {"opcode 0xB", frame(0x8B), "websocket: reserved opcode 11"},
      {"opcode 0xF", frame(0x8F), "websocket: reserved opcode 15"},
      {"continuation first", frame(0x80), "websocket: continuation frame without a start"},
      {"continuation after a whole message", join({frame(0x82), frame(0x80)}),
       "websocket: continuation frame without a start"},
      {"continuation after the last piece", join({frame(0x01), frame(0x80), frame(0x00)}),
       "websocket: continuation frame without a start"},
      {"binary inside a text message", join({frame(0x01), frame(0x82)}),
       "websocket: new message inside a fragmented one"},
  };
  for (const auto& c : cases) {
    FrameDecoder d;
    // Next wants writable bytes, but these frames are unmasked, so nothing is written through the
    // cast.
    std::span<uint8_t> rest(const_cast<uint8_t*>(c.stream.data()), c.stream.size());
    std::string error;
    while (error.empty()) {
      auto step = d.Next(rest);
      if (!step) {
        error = step.error().Message();
        break;
      }
      rest = rest.subspan(step->consumed);
      // If a stream is wrongly accepted, the loop ends here with an empty error and the comparison
      // below reports it.
      if (step->kind == FrameDecoder::Kind::kNeedMore) break;
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(d.Next({}).has_value()) << c.name;
  }
}

TEST(WebSocketFrame, MaskingInPiecesEqualsMaskingWhole) {
  const MaskKey key = {0xA1, 0xB2, 0xC3, 0xD4};
  auto whole = V("the quick brown fox");
  auto pieces = whole;
  MaskInPlace(whole, key, 0);
  MaskInPlace(std::span(pieces).first(5), key, 0);
  // The second piece starts at payload byte 5, so its first byte must meet key[1]; with offset 0
  // it would meet key[0] and differ from the whole.
  MaskInPlace(std::span(pieces).subspan(5), key, 5);
  EXPECT_EQ(whole, pieces);
  MaskInPlace(whole, key, 0);
  EXPECT_EQ(whole, V("the quick brown fox"));
}

// Compares the word-wise masking with a plain loop over the key. Lengths up to 45 cover five full
// words and a tail, the eight start offsets go through each key phase twice, and every cut splits
// the run into two calls.
TEST(WebSocketFrame, MaskingMatchesTheKeyByteByByteAtAnyOffsetAndCut) {
  const MaskKey key = {0xA1, 0xB2, 0xC3, 0xD4};
  std::vector<uint8_t> plain(45);
  // The factor 7 is odd, so all 45 values differ even after wrapping at 256, and a byte put in the
  // wrong place would show.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 1);
  for (size_t len = 0; len <= plain.size(); ++len) {
    for (uint64_t start = 0; start < 8; ++start) {
      std::vector<uint8_t> want(plain.begin(), plain.begin() + len);
      for (size_t i = 0; i < len; ++i) want[i] ^= key[(start + i) % 4];
      for (size_t cut = 0; cut <= len; ++cut) {
        std::vector<uint8_t> got(plain.begin(), plain.begin() + len);
        MaskInPlace(std::span(got).first(cut), key, start);
        MaskInPlace(std::span(got).subspan(cut), key, start + cut);
        ASSERT_EQ(got, want) << "length " << len << " offset " << start << " cut " << cut;
      }
    }
  }
}

TEST(WebSocketEarlyData, EveryBase64FormDecodesAlike) {
  // The first three bytes encode to "-__-", or "+//+" in the standard alphabet, so both characters
  // that differ between the alphabets occur. Ten bytes give 14 characters, and the standard form
  // needs two more for padding.
  const std::string bytes = "\xfb\xff\xfe early?";
  const auto raw =
      EncodeEarlyData(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(raw.find_first_of("+/="), std::string::npos);
  // The same bytes as padded standard base64.
  std::string std_form;
  for (char c : raw) std_form += c == '-' ? '+' : c == '_' ? '/' : c;
  while (std_form.size() % 4) std_form += '=';
  EXPECT_EQ(DecodeEarlyData(raw), bytes);
  EXPECT_EQ(DecodeEarlyData(std_form), bytes);
  EXPECT_EQ(DecodeEarlyData(""), std::nullopt);
  EXPECT_EQ(DecodeEarlyData("not base64!"), std::nullopt);
  EXPECT_EQ(DecodeEarlyData("ab\r\ncd"), std::nullopt);
}

TEST(WebSocketHandshake, KeyAndAcceptKnownAnswers) {
  // The sample of RFC 6455 section 1.3: the nonce "the sample nonce".
  std::array<uint8_t, 16> nonce;
  const std::string sample = "the sample nonce";
  std::copy(sample.begin(), sample.end(), nonce.begin());
  EXPECT_EQ(SecKey(nonce), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(SecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // An accept value is the base64 of a 20-byte SHA-1 digest, so it has 28 characters for any key,
  // even an empty one.
  EXPECT_EQ(SecAccept("").size(), 28u);
}

}  // namespace
}  // namespace tarvok::common::websocket
