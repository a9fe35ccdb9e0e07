/*
 * Checks ServerCodec on complete and refused requests, each fed once in one piece and once byte by
 * byte. Both results must be equal before they are compared with the expected reply, error,
 * address and user.
 */
#include "transport/socks4/codec.h"

#include <gtest/gtest.h>

namespace tarvok::transport::socks4 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The defaulted comparison includes taken, so the two ways of feeding must also consume the same
// number of bytes.
struct Run {
  size_t taken = 0;
  Bytes out;
  bool finished = false;
  std::string err, addr, user;
  bool operator==(const Run&) const = default;
};

Run Drive(const Bytes& in, std::shared_ptr<const component::auth::Authenticator> auth, bool bytewise) {
  ServerCodec codec(std::move(auth));
  Run r;
  if (bytewise) {
    // Feeding stops as soon as the codec is finished, so the bytes after the request are not even
    // offered here. Only the run in one piece tests that they are left alone.
    for (size_t i = 0; i < in.size() && !codec.Finished(); ++i) {
      r.taken += common::net::FeedCodec(codec, std::span(in).subspan(i, 1), &r.out);
    }
  } else {
    r.taken = common::net::FeedCodec(codec, in, &r.out);
  }
  r.finished = codec.Finished();
  if (auto st = codec.Outcome(); !st) r.err = st.error().Message();
  r.addr = codec.Request().addr;
  r.user = codec.Request().user;
  return r;
}

TEST(Socks4ServerCodec, SameResultInOnePieceAndByteByByte) {
  auto only_alice = component::auth::NewAuthenticator({{"alice", ""}});
  const std::string after = "hello";
  // Requests contain NULs, hence the explicit lengths: 8 + "bob" + NUL is 12. The literal is split
  // before "bob" and "eve" because b and e are hex digits and would be drawn into the \x01 escape.
  // In the last case 1025 letters are sent and 1024 remain in user.
  struct Case {
    std::string in;
    std::shared_ptr<const component::auth::Authenticator> auth;
    std::string out, err, addr, user;
  } cases[] = {
      {std::string("\x04\x01\x01\xbb\x0a\x00\x00\x01" "bob\0", 12) + after, nullptr,
       std::string("\x00\x5a\x01\xbb\x0a\x00\x00\x01", 8), "", "10.0.0.1:443", "bob"},
      {std::string("\x04\x01\x00\x50\x00\x00\x00\x07\0example.com\0", 21) + after, nullptr,
       std::string("\x00\x5a\x00\x50\x00\x00\x00\x07", 8), "", "example.com:80", ""},
      {std::string("\x04\x01\x00\x50\x0a\x00\x00\x01" "eve\0", 12), only_alice,
       std::string("\x00\x5d\x00\x50\x0a\x00\x00\x01", 8),
       "request rejected because the client program and identd report different user-ids",
       "10.0.0.1:80", "eve"},
      {std::string("\x04\x02\x00\x50\x0a\x00\x00\x01", 8), nullptr, "", "command not supported", "", ""},
      {std::string("\x05\x01\x00\x50\x0a\x00\x00\x01", 8), nullptr, "", "version code mismatched", "", ""},
      {std::string("\x04\x01\x00\x50\x0a\x00\x00\x01", 8) + std::string(kMaxFieldLen + 1, 'u'), nullptr,
       "", "socks4 field too long", "", std::string(kMaxFieldLen, 'u')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto whole = Drive(S(c.in), c.auth, false);
    auto bytes = Drive(S(c.in), c.auth, true);
    EXPECT_EQ(whole, bytes);
    EXPECT_TRUE(whole.finished);
    EXPECT_EQ(whole.out, S(c.out));
    EXPECT_EQ(whole.err, c.err);
    EXPECT_EQ(whole.addr, c.addr);
    EXPECT_EQ(whole.user, c.user);
    // Bytes after the request are never taken.
    if (c.in.ends_with(after)) {
      EXPECT_EQ(whole.taken, c.in.size() - after.size());
    }
  }
}

}  // namespace
}  // namespace tarvok::transport::socks4
