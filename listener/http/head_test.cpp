/*
 * Feeds HeadCodec the same input whole, byte by byte and in sevens, and expects an equal outcome,
 * head and error each time. Drive stops feeding once the codec finishes and gathers what it
 * reports into a HeadRun. A last check starts a codec from leftover bytes alone.
 */
#include "listener/http/head.h"

#include <gtest/gtest.h>

namespace tarvok::listener::http {
namespace {

struct HeadRun {
  bool finished = false;
  std::string err, head, rest;
  bool operator==(const HeadRun&) const = default;
};

HeadRun Drive(const std::string& in, size_t piece) {
  HeadCodec codec;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  for (size_t i = 0; i < in.size() && !codec.Finished(); i += piece) {
    common::net::FeedCodec(codec, bytes.subspan(i, std::min(piece, in.size() - i)));
  }
  HeadRun r;
  r.finished = codec.Finished();
  // Unfinished input is no error: the case lacking its final LF leaves err empty.
  if (auto st = codec.Outcome(); !st) r.err = st.error().Message();
  r.head = codec.TakeHead();
  r.rest = codec.TakeRest();
  return r;
}

TEST(HeadCodec, SameResultInAnySplit) {
  const std::string head = "POST http://a/ HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  struct Case {
    std::string in;
    HeadRun want;
  } cases[] = {
      {head + "bodyGET ", {true, "", head, "bodyGET "}},
      {"\r\n\r\n" + head, {true, "", head, ""}},
      {head.substr(0, head.size() - 1), {false, "", "", ""}},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'x'), {true, "header too large", "", ""}},
  };
  for (const auto& c : cases) {
    // Single bytes split the blank line itself. In sevens, the 46-byte head ends within the
    // seventh piece, bytes 42 to 48, so "bod" arrives with it.
    for (size_t piece : {c.in.size(), size_t(1), size_t(7)}) {
      SCOPED_TRACE(piece);
      auto got = Drive(c.in, piece);
      EXPECT_EQ(got.finished, c.want.finished);
      EXPECT_EQ(got.err, c.want.err);
      EXPECT_EQ(got.head, c.want.head);
      // Fed in pieces, the codec takes no piece after the one that ends
      // the head: only whole input leaves all of the rest with it.
      if (c.want.err.empty() && c.want.finished && piece == c.in.size()) {
        EXPECT_EQ(got.rest, c.want.rest);
      }
    }
  }
  // Bytes kept from before are scanned first.
  HeadCodec leftover(head + "x");
  EXPECT_TRUE(leftover.Finished());
  EXPECT_EQ(leftover.TakeHead(), head);
  EXPECT_EQ(leftover.TakeRest(), "x");
}

}  // namespace
}  // namespace tarvok::listener::http
