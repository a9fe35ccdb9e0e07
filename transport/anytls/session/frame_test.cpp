/*
 * Checks the bytes a session puts on the wire, from single frames through the preamble and
 * settings texts to the shaping of whole writes. Frame tests compare exact bytes or decode what
 * was encoded. Shaper tests build a scheme whose ranges have equal ends, pass data to
 * WriteShaper::Plan and compare the size of each returned write with the scheme. Most of the
 * expected sizes follow from two numbers: 7 bytes for a frame header and 34 for a preamble without
 * filler.
 */
#include "transport/anytls/session/frame.h"

#include <gtest/gtest.h>

#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/preamble.h"
#include "transport/anytls/session/shaper.h"
#include "transport/anytls/util/string_map.h"

namespace tarvok::transport::anytls::session {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// Decodes every frame of a byte string; fails the test on trailing bytes.
std::vector<Frame> DecodeAll(const Bytes& in) {
  // The frames point into the byte string passed in, so it must outlive them.
  std::vector<Frame> out;
  std::span<const uint8_t> rest(in);
  while (!rest.empty()) {
    auto r = DecodeFrame(rest);
    auto* f = std::get_if<Frame>(&r);
    if (f == nullptr) {
      ADD_FAILURE() << "truncated frame, needs " << std::get<NeedMore>(r).total;
      break;
    }
    out.push_back(*f);
    rest = rest.subspan(f->consumed);
  }
  return out;
}

TEST(AnyTLSFrame, KnownAnswerLayout) {
  Bytes out;
  AppendFrame(out, CmdData, 0x01020304, std::string_view("hi"));
  AppendFrame(out, CmdOpen, 7);
  AppendPaddingFrame(out, 3);
  // 26 bytes: 9 for the data frame, 7 for the open and 10 for the padding frame with its three
  // zeros.
  EXPECT_EQ(out, B({2, 1, 2, 3, 4, 0, 2, 'h', 'i', 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
  auto frames = DecodeAll(out);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].stream, 0x01020304u);
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "hi");
  EXPECT_EQ(frames[2].cmd, CmdPadding);
  EXPECT_EQ(frames[2].payload.size(), 3u);
}

TEST(AnyTLSFrame, HeaderOnlyCommandsConsumeSevenBytesWhateverTheirLength) {
  for (int cmd : {1, 3, 8, 9, 11, 255}) {
    // Length 4 followed by what must be read as the next header.
    Bytes in = B({cmd, 0, 0, 0, 5, 0, 4, CmdData, 0, 0, 0, 5, 0, 1, 'x'});
    auto r = DecodeFrame(in);
    ASSERT_TRUE(std::holds_alternative<Frame>(r)) << cmd;
    const auto& f = std::get<Frame>(r);
    EXPECT_EQ(f.consumed, 7u) << cmd;
    EXPECT_TRUE(f.payload.empty()) << cmd;
    EXPECT_EQ(f.stream, 5u);
    // Had the stated length of 4 been honoured, decoding would resume inside the data frame's
    // header and misread what follows.
    auto next = DecodeFrame(std::span(in).subspan(7));
    ASSERT_TRUE(std::holds_alternative<Frame>(next)) << cmd;
    EXPECT_EQ(std::get<Frame>(next).cmd, CmdData);
    EXPECT_EQ(std::get<Frame>(next).consumed, 8u);
  }
}

TEST(AnyTLSFrame, NeedsMoreOnEveryShortPrefix) {
  Bytes in;
  AppendFrame(in, CmdAlert, 0, std::string_view("bye"));
  for (size_t n = 0; n < in.size(); ++n) {
    auto r = DecodeFrame(std::span(in).first(n));
    ASSERT_TRUE(std::holds_alternative<NeedMore>(r)) << n;
    // Below 7 bytes the length field is incomplete, so only the header is asked for. From 7 on the
    // full size is known: 7 + 3 = 10.
    EXPECT_EQ(std::get<NeedMore>(r).total, n < 7 ? 7u : in.size()) << n;
  }
}

TEST(AnyTLSFrame, LargeWriteIsSplitAndArrivesIntact) {
  Bytes data(100000);
  // The factor 31 is odd, so the pattern runs through all 256 byte values before it repeats, and a
  // byte lost or doubled at the split shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  Bytes out;
  AppendDataFrames(out, 9, data);
  auto frames = DecodeAll(out);
  // 100000 bytes are one full frame of 65535 and one of 34465.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload.size(), 65535u);
  Bytes got;
  for (const auto& f : frames) {
    EXPECT_EQ(f.cmd, CmdData);
    EXPECT_EQ(f.stream, 9u);
    got.insert(got.end(), f.payload.begin(), f.payload.end());
  }
  EXPECT_EQ(got, data);
  out.clear();
  AppendDataFrames(out, 9, {});
  EXPECT_TRUE(out.empty());
}

TEST(AnyTLSPreamble, LengthFollowsPacketZero) {
  auto digest = DigestPassword("secret");
  // The size is 34 plus the filler drawn for packet 0: 34 + 30 = 64 for the default scheme, and 34
  // without an entry. The last row shows that stop=0 does not switch the preamble's filler off: 34
  // + 100 = 134.
  struct Case {
    std::string_view scheme;
    size_t size;
  } cases[] = {
      {padding::kDefaultScheme, 64},
      {"stop=8\n1=5-5", 34},
      {"stop=0\n0=100-100", 134},
  };
  for (const auto& c : cases) {
    auto f = padding::NewPaddingFactory(c.scheme);
    ASSERT_NE(f, nullptr);
    Bytes p = EncodePreamble(digest, *f);
    ASSERT_EQ(p.size(), c.size) << c.scheme;
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), p.begin()));
    // The two bytes after the digest hold the filler length, high byte first.
    EXPECT_EQ(size_t(p[32]) << 8 | p[33], c.size - 34);
    EXPECT_TRUE(std::all_of(p.begin() + 34, p.end(), [](uint8_t b) { return b == 0; }));
    p.push_back(CmdData);  // session bytes after the preamble stay unread
    auto d = DecodePreamble(p);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->digest, digest);
    EXPECT_EQ(d->consumed, c.size);
    // One byte short of the stated filler already gives nothing, so a caller can tell an
    // incomplete preamble from a whole one.
    EXPECT_FALSE(DecodePreamble(std::span(p).first(c.size - 1)).has_value());
  }
  // A known digest: SHA-256 of "password".
  EXPECT_EQ(DigestPassword("password")[0], 0x5e);
  EXPECT_EQ(DigestPassword("password")[31], 0xd8);
}

TEST(AnyTLSSettings, Texts) {
  // Parsed before comparing, so the order of the lines is left open.
  auto client = util::StringMapFromBytes(ClientSettingsText(padding::kDefaultSchemeMd5));
  EXPECT_EQ(client, (util::StringMap{{"v", "2"},
                                     {"client", "tarvok/1.10.0"},
                                     {"padding-md5", std::string(padding::kDefaultSchemeMd5)}}));
  EXPECT_EQ(ServerSettingsText(), "v=2");
}

// The first frames a client sends: settings, open and the destination.
Bytes FirstFrames(size_t destination_size) {
  Bytes out;
  AppendFrame(out, CmdClientSettings, 0, ClientSettingsText(padding::kDefaultSchemeMd5));
  AppendFrame(out, CmdOpen, 1);
  AppendDataFrames(out, 1, Bytes(destination_size, 0xab));
  return out;
}

TEST(AnyTLSShaper, FirstWriteIsHeldThenPaddedToTheDrawnSize) {
  Bytes first = FirstFrames(10);
  // A padding frame costs 7 header bytes and is added only when at least one filler byte fits. A
  // size 8 above the data gives one filler byte; a size 7 above would give an empty frame, so the
  // write goes out as it is.
  struct Case {
    size_t drawn;
    size_t want;  // bytes on the wire
  } cases[] = {
      {first.size() + 100, first.size() + 100},  // padded
      {first.size() + 8, first.size() + 8},      // one filler byte
      {first.size() + 7, first.size()},          // short by 7: unpadded
      {first.size() + 1, first.size()},
      {first.size(), first.size()},
  };
  for (const auto& c : cases) {
    auto f = padding::NewPaddingFactory("stop=3\n1=" + std::to_string(c.drawn) + "-" +
                                        std::to_string(c.drawn));
    ASSERT_NE(f, nullptr);
    WriteShaper w(true);
    w.Hold();
    // The last 17 bytes are the data frame, 7 + 10. The 8 before them are the open frame and the
    // last byte of the settings, so this cut falls inside a frame and the held pieces must be
    // joined as plain bytes.
    Bytes settings(first.begin(), first.begin() + first.size() - 17 - 8);
    // Held calls return no writes and must not use up packet number 1, or the only entry of the
    // scheme would no longer apply to the joined write.
    EXPECT_TRUE(w.Plan(settings, f.get()).empty());
    EXPECT_TRUE(w.Plan(Bytes(first.begin() + settings.size(), first.end() - 17), f.get()).empty());
    w.Release();
    auto writes = w.Plan(Bytes(first.end() - 17, first.end()), f.get());
    ASSERT_EQ(writes.size(), 1u) << c.drawn;
    EXPECT_EQ(writes[0].size(), c.want) << c.drawn;
    auto frames = DecodeAll(writes[0]);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].cmd, CmdClientSettings);
    EXPECT_EQ(frames[1].cmd, CmdOpen);
    EXPECT_EQ(frames[2].cmd, CmdData);
    // The held bytes come out first and in their order, with any padding behind them.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), writes[0].begin()));
    if (c.want > first.size()) { EXPECT_EQ(frames.back().cmd, CmdPadding); }
  }
}

TEST(AnyTLSShaper, SizesCheckMarksAndPaddingOnlyFrames) {
  // With 15 bytes and "10-10,c,20-20", the first write takes 10 and the mark lets the rest pass
  // because 5 remain; these 5, a 7-byte header and 8 filler bytes make 20. With "10-10,30-30" the
  // filler is 30 - 5 - 7 = 18. A size that meets no data at all is counted without the header, so
  // 20 gives 27 bytes.
  struct Case {
    std::string_view entry;
    size_t data;
    std::vector<size_t> writes;
  } cases[] = {
      // Cut into the drawn sizes, the rest in one write.
      {"10-10,20-20", 50, {10, 20, 20}},
      // Nothing left for a size: a padding-only frame of s + 7 bytes.
      {"10-10,20-20", 10, {10, 27}},
      // A check mark stops once everything is sent.
      {"10-10,c,20-20", 10, {10}},
      {"10-10,c,20-20", 15, {10, 20}},
      // Last piece short by more than 7: padded up to the size.
      {"10-10,30-30", 15, {10, 30}},
  };
  for (const auto& c : cases) {
    auto f = padding::NewPaddingFactory("stop=3\n1=" + std::string(c.entry));
    ASSERT_NE(f, nullptr);
    WriteShaper w(true);
    // These bytes form no valid frames and need not: Plan cuts by size and does not look at frame
    // borders.
    Bytes data(c.data, 0x5a);
    auto writes = w.Plan(data, f.get());
    std::vector<size_t> sizes;
    Bytes carried;
    for (const auto& wr : writes) sizes.push_back(wr.size());
    EXPECT_EQ(sizes, c.writes) << c.entry << " " << c.data;
    // The data bytes come first and intact; only padding frames follow.
    for (const auto& wr : writes) carried.insert(carried.end(), wr.begin(), wr.end());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), carried.begin()));
  }
}

TEST(AnyTLSShaper, UnshapedFromStopOnAndOnServers) {
  auto f = padding::NewPaddingFactory(padding::kDefaultScheme);
  WriteShaper w(true);
  // The default Stop is 8, so packets 1 to 7 are shaped. Their random sizes are covered elsewhere;
  // here only the count matters.
  for (uint32_t p = 1; p < 8; ++p) {
    EXPECT_TRUE(w.shaping());
    w.Plan(Bytes(3000, 1), f.get());
  }
  // The write that reaches Stop goes out whole, and shaping is off once it has been planned.
  auto eighth = w.Plan(Bytes(3000, 1), f.get());
  EXPECT_FALSE(w.shaping());
  ASSERT_EQ(eighth.size(), 1u);
  EXPECT_EQ(eighth[0].size(), 3000u);
  EXPECT_EQ(w.packets(), 8u);
  EXPECT_EQ(w.Plan(Bytes(1, 1), f.get()).at(0).size(), 1u);

  WriteShaper server(false);
  auto writes = server.Plan(Bytes(5, 1), f.get());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].size(), 5u);
  // A server shapes nothing, so its writes are not counted either.
  EXPECT_EQ(server.packets(), 0u);

  // Numbering starts at 1, so with a stop of 0 the first write is already past the shaped range.
  // The packet-0 entry concerns the preamble and must not touch it.
  auto none = padding::NewPaddingFactory("stop=0\n0=30-30");
  WriteShaper zero(true);
  EXPECT_EQ(zero.Plan(Bytes(5, 1), none.get()).at(0).size(), 5u);
  EXPECT_FALSE(zero.shaping());
}

TEST(AnyTLSShaper, LargestSchemeSizesStayInOnePaddingFrame) {
  auto f = padding::NewPaddingFactory("stop=3\n1=9223372036854775807-9223372036854775807");
  ASSERT_NE(f, nullptr);
  WriteShaper w(true);
  Bytes data;
  AppendDataFrames(data, 1, Bytes(10, 1));
  auto writes = w.Plan(data, f.get());
  ASSERT_EQ(writes.size(), 1u);
  // The drawn size is capped to 65535 for the whole write: 17 bytes of data frame, 7 of padding
  // header and 65511 of filler, which the 16-bit length can state.
  EXPECT_EQ(writes[0].size(), 65535u);
  auto frames = DecodeAll(writes[0]);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].cmd, CmdPadding);
  EXPECT_EQ(frames[1].payload.size(), 65535u - 17 - 7);
}

}  // namespace
}  // namespace tarvok::transport::anytls::session
