#include "lib/http3/priority_filter.h"

#include <vector>

#include <gtest/gtest.h>

namespace tarvok::lib::http3 {
namespace {

using Bytes = std::vector<uint8_t>;

// Feeds `in` in pieces of `piece` bytes (0: whole) and returns what passes.
Bytes Feed(PriorityUpdateFilter& f, int64_t stream, const Bytes& in, size_t piece) {
  Bytes out, scratch;
  for (size_t at = 0; at < in.size();) {
    const size_t n = piece ? std::min(piece, in.size() - at) : in.size();
    auto pass = f.Filter(stream, std::span(in).subspan(at, n), scratch);
    out.insert(out.end(), pass.begin(), pass.end());
    at += n;
  }
  return out;
}

TEST(PriorityUpdateFilter, DropsOnlyPriorityUpdatesOfTheControlStream) {
  const Bytes settings = {0x04, 0x02, 0x06, 0x40};  // SETTINGS
  const Bytes update = {0x80, 0x0f, 0x07, 0x00, 0x04,
                        0x00, 'u',  '=',  '1'};                          // request PRIORITY_UPDATE
  const Bytes push_update = {0x80, 0x0f, 0x07, 0x01, 0x40, 0x01, 0x00};  // push, two-byte length
  const Bytes unknown = {0x21, 0x03, 0x80, 0x0f, 0x07};  // payload looks like a type
  const Bytes goaway = {0x07, 0x01, 0x00};
  Bytes control = {0x00};
  for (const Bytes* b : {&settings, &update, &unknown, &push_update, &goaway})
    control.insert(control.end(), b->begin(), b->end());
  Bytes want = {0x00};
  for (const Bytes* b : {&settings, &unknown, &goaway})
    want.insert(want.end(), b->begin(), b->end());
  // A QPACK encoder stream (type 2) carrying the same bytes is not touched.
  Bytes encoder = control;
  encoder[0] = 0x02;
  for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
    SCOPED_TRACE(piece);
    PriorityUpdateFilter f;
    // The encoder stream opens first (stream 6 before 2): order does not matter.
    EXPECT_EQ(Feed(f, 6, encoder, piece), encoder);
    EXPECT_EQ(Feed(f, 2, control, piece), want);
    // Request streams and a later uni stream pass as they are.
    EXPECT_EQ(Feed(f, 0, control, piece), control);
    Bytes second_control = control;
    EXPECT_EQ(Feed(f, 10, second_control, piece), second_control);
  }
}

TEST(PriorityUpdateFilter, AStreamTypeCutAcrossReadsIsHeldUntilWhole) {
  PriorityUpdateFilter f;
  Bytes scratch;
  // A two-byte stream type (0x4021, unknown): nothing passes until whole.
  const Bytes first = {0x40}, rest = {0x21, 0x99};
  EXPECT_TRUE(f.Filter(2, first, scratch).empty());
  auto pass = f.Filter(2, rest, scratch);
  EXPECT_EQ(Bytes(pass.begin(), pass.end()), (Bytes{0x40, 0x21, 0x99}));
  // Known from then on: later bytes go straight through.
  const Bytes more = {0x80, 0x0f, 0x07, 0x00};
  EXPECT_EQ(f.Filter(2, more, scratch).data(), more.data());
}

}  // namespace
}  // namespace tarvok::lib::http3
