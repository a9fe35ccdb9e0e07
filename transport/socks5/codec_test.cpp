// The SOCKS5 codecs without sockets: every case fed in one piece and byte by
// byte must give the same output, outcome and result.
#include "transport/socks5/codec.h"

#include <gtest/gtest.h>

#include "common/testutil/alloc_count.h"
#include "common/testutil/bytes.h"

namespace tarvok::transport::socks5 {
namespace {

using common::testutil::Bytes;
using common::testutil::Cat;
using common::testutil::Str;

Bytes B(std::initializer_list<int> v) { return common::testutil::Ints(v); }
Bytes AddrBytes(std::string_view text) {
  Addr a = ParseAddr(text);
  return Bytes(a.Bytes().begin(), a.Bytes().end());
}

// What a codec did with one input.
struct Run {
  size_t taken = 0;
  Bytes out;
  bool finished = false;
  std::string err;
  std::string result;  // target/command/user or bound address
  // Compares every field, so one EXPECT_EQ on two runs covers bytes taken, output, outcome and
  // result together.
  bool operator==(const Run&) const = default;
};

// Takes the codec by value, so each run starts from a fresh handshake. describe is called only
// once the codec has finished; for a codec still waiting, err and result stay empty and finished
// tells it apart from a success.
template <typename Codec, typename Describe>
Run Drive(Codec codec, const Bytes& in, bool byte_by_byte, Describe describe) {
  Run r;
  if (byte_by_byte) {
    // Output also comes out as it would between reads.
    common::net::FeedCodec(codec, {}, &r.out);
    // Stops as soon as the codec finishes, so bytes after the handshake are never offered here. In
    // the one-piece run they are offered and the codec has to leave them, and the two counts in
    // taken must still agree.
    for (size_t i = 0; i < in.size() && !codec.Finished(); ++i) {
      r.taken += common::net::FeedCodec(codec, std::span(in).subspan(i, 1), &r.out);
    }
  } else {
    r.taken = common::net::FeedCodec(codec, in, &r.out);
  }
  r.finished = codec.Finished();
  if (r.finished) {
    auto st = codec.Outcome();
    if (!st) r.err = st.error().Message();
    r.result = describe(codec);
  }
  return r;
}

const Bytes kBound = B({1, 127, 0, 0, 1, 0x04, 0x38});

// Joins target, command and user with spaces; without a user name the text ends in a space, as in
// "example.com:443 1 ". A failed handshake gives "", even after a refused command, where the
// target would still be readable.
std::string DescribeServer(const ServerCodec& c) {
  if (!c.Outcome()) return "";
  const auto& req = c.Request();
  return req.target.String() + " " + std::to_string(req.command) + " " + req.user;
}

TEST(Socks5ServerCodec, SameResultInOnePieceAndByteByByte) {
  auto users = component::auth::NewAuthenticator({{"user", "secret"}});
  const Bytes trailing = Str("GET / HTTP/1.1\r\n");
  // In these cases a null auth stands for a server that asks for no authentication. The empty
  // domain is a boundary case: its length byte is 0, so the field is 5 + 0 + 2 = 7 bytes, the
  // address holds just the port, and it prints as ":80".
  struct Case {
    std::string name;
    Bytes in;
    std::shared_ptr<const component::auth::Authenticator> auth;
    Bytes want_out;
    std::string err;     // "" for success
    std::string result;  // on success
  } cases[] = {
      {"connect, with bytes that follow the request left alone",
       Cat({B({5, 1, 0}), B({5, 1, 0}), AddrBytes("example.com:443"), trailing}), nullptr,
       Cat({B({5, 0}), B({5, 0, 0}), kBound}), "", "example.com:443 1 "},
      {"user and password", Cat({B({5, 2, 0, 2}), B({1, 4}), Str("user"), B({6}), Str("secret"),
                                 B({5, 3, 0}), AddrBytes("[2001:db8::1]:53")}),
       users, Cat({B({5, 2}), B({1, 0}), B({5, 0, 0}), kBound}), "", "[2001:db8::1]:53 3 user"},
      {"wrong password", Cat({B({5, 1, 2}), B({1, 4}), Str("user"), B({1}), Str("x")}), users,
       Cat({B({5, 2}), B({1, 1})}), "auth failed", ""},
      {"no acceptable method", B({5, 2, 1, 3}), nullptr, B({5, 0xff}),
       "no acceptable authentication methods", ""},
      {"zero methods", B({5, 0}), users, B({5, 0xff}), "no acceptable authentication methods", ""},
      {"bind", Cat({B({5, 1, 0}), B({5, 2, 0}), AddrBytes("1.2.3.4:80")}), nullptr, B({5, 0}),
       "SOCKS error: 7", ""},
      {"address type 9", Cat({B({5, 1, 0}), B({5, 1, 0, 9})}), nullptr, B({5, 0}), "SOCKS error: 8", ""},
      {"empty domain", Cat({B({5, 1, 0}), B({5, 1, 0, 3, 0, 0, 80})}), nullptr,
       Cat({B({5, 0}), B({5, 0, 0}), kBound}), "", ":80 1 "},
      {"255-byte domain", Cat({B({5, 1, 0}), B({5, 1, 0}), AddrBytes(std::string(255, 'a') + ":1")}),
       nullptr, Cat({B({5, 0}), B({5, 0, 0}), kBound}), "", std::string(255, 'a') + ":1 1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto describe = [](const ServerCodec& s) { return DescribeServer(s); };
    auto whole = Drive(ServerCodec(c.auth, Addr::View(kBound)), c.in, false, describe);
    auto bytes = Drive(ServerCodec(c.auth, Addr::View(kBound)), c.in, true, describe);
    // Once the two runs are equal, checking the one-piece run against the expected values covers
    // both.
    EXPECT_EQ(whole, bytes);
    EXPECT_TRUE(whole.finished);
    EXPECT_EQ(whole.out, c.want_out);
    EXPECT_EQ(whole.err, c.err);
    EXPECT_EQ(whole.result, c.result);
    if (c.err.empty()) {
      // A successful handshake must take its whole input, except in the first case, which is
      // recognised by its name starting with "connect". There the input is 21 bytes of handshake
      // and 16 of HTTP, so taken must be 37 - 16 = 21. For failing cases only the agreement of the
      // two runs is checked.
      EXPECT_EQ(whole.taken, c.in.size() - (c.name.starts_with("connect") ? trailing.size() : 0));
    }
  }
}

// Cuts the 21-byte handshake at each length from 0 to 20. Whatever arrives must be taken, the
// codec must not report an end, and a buffer that isn't empty shows that it still asks for more;
// at 20 only the last port byte is lacking.
TEST(Socks5ServerCodec, TruncatedInputLeavesItWaiting) {
  const Bytes full = Cat({B({5, 1, 0}), B({5, 1, 0}), AddrBytes("example.com:443")});
  for (size_t cut = 0; cut < full.size(); ++cut) {
    ServerCodec codec(nullptr, Addr::View(kBound));
    EXPECT_EQ(common::net::FeedCodec(codec, std::span(full).first(cut)), cut);
    EXPECT_FALSE(codec.Finished()) << cut;
    EXPECT_FALSE(codec.Buffer().empty()) << cut;
  }
}

// An empty bound address matters only when the request is answered. The greeting still gets its
// {5, 0}, and that must remain the only output.
TEST(Socks5ServerCodec, NoBoundAddressFailsWithoutReply) {
  ServerCodec codec(nullptr, Addr());
  Bytes out;
  common::net::FeedCodec(codec, Cat({B({5, 1, 0}), B({5, 1, 0}), AddrBytes("1.2.3.4:80")}), &out);
  ASSERT_TRUE(codec.Finished());
  EXPECT_TRUE(Is(codec.Outcome().error(), ErrAddressNotSupported()));
  EXPECT_EQ(out, B({5, 0}));
}

TEST(Socks5ClientCodec, SameResultInOnePieceAndByteByByte) {
  // The request expected as the last message of each handshake that gets that far. It follows the
  // greeting, or the user name sub-negotiation when there is one.
  const Bytes request = Cat({B({5, 1, 0}), AddrBytes("example.com:443")});
  struct Case {
    std::string name;
    Bytes in;  // the server's bytes
    std::optional<Credentials> creds;
    // Everything the client sends, in order. Where the server's bytes end the handshake early, the
    // request is absent; with an overlong user name even the greeting is, so this is empty.
    Bytes want_out;
    std::string err;
    std::string bound;
  } cases[] = {
      {"no auth", Cat({B({5, 0}), B({5, 0, 0}), AddrBytes("10.0.0.1:1080")}), std::nullopt,
       Cat({B({5, 1, 0}), request}), "", "10.0.0.1:1080"},
      {"user and password", Cat({B({5, 2}), B({1, 0}), B({5, 0, 0}), AddrBytes("bound.example:7")}),
       Credentials{"user", "pw"}, Cat({B({5, 1, 2}), B({1, 4}), Str("user"), B({2}), Str("pw"), request}),
       "", "bound.example:7"},
      {"255-byte user and password", Cat({B({5, 2}), B({1, 0}), B({5, 0, 0}), AddrBytes("1.1.1.1:1")}),
       Credentials{std::string(255, 'u'), std::string(255, 'p')},
       Cat({B({5, 1, 2}), B({1, 255}), Str(std::string(255, 'u')), B({255}), Str(std::string(255, 'p')),
            request}),
       "", "1.1.1.1:1"},
      {"user over 255 bytes", B({5, 2}), Credentials{std::string(256, 'u'), "p"}, {},
       "socks5 user name or password longer than 255 bytes", ""},
      {"version", B({4, 0}), std::nullopt, B({5, 1, 0}), "SOCKS version error", ""},
      {"needs auth", B({5, 2}), std::nullopt, B({5, 1, 0}), "auth failed", ""},
      {"method 0xff", B({5, 0xff}), std::nullopt, B({5, 1, 0}), "SOCKS need auth", ""},
      {"rejected", Cat({B({5, 2}), B({1, 1})}), Credentials{"u", "p"},
       Cat({B({5, 1, 2}), B({1, 1}), Str("u"), B({1}), Str("p")}), "rejected username/password", ""},
      {"reply type 9", Cat({B({5, 0}), B({5, 0, 0, 9})}), std::nullopt, Cat({B({5, 1, 0}), request}),
       "SOCKS error: 8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound() is valid only after success, so a failure is described as "", which is what the
    // failing cases expect in bound.
    auto describe = [](const ClientCodec& cc) { return cc.Outcome() ? cc.Bound().String() : ""; };
    auto target = ParseAddr("example.com:443");
    auto whole = Drive(ClientCodec(target, kCmdConnect, c.creds), c.in, false, describe);
    auto bytes = Drive(ClientCodec(target, kCmdConnect, c.creds), c.in, true, describe);
    EXPECT_EQ(whole, bytes);
    EXPECT_TRUE(whole.finished);
    EXPECT_EQ(whole.out, c.want_out);
    EXPECT_EQ(whole.err, c.err);
    EXPECT_EQ(whole.result, c.bound);
  }
}

// A handshake allocates only what it hands out: the target (server) or the
// bound address (client); short user names stay inside the string.
// Checks one pair without allocating, so the count is the codec's own.
class OneUser : public component::auth::Authenticator {
 public:
  // Returns a reference to the member, so asking for the list doesn't build a new vector that
  // would be counted.
  const std::vector<std::string>& Users() const override { return users_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    return user == "user" && pass == "secret";
  }

 private:
  std::vector<std::string> users_{"user"};
};

TEST(Socks5Codec, AllocationsPerHandshake) {
  if (!common::testutil::AllocationCounter::Supported()) GTEST_SKIP() << "needs the sanitizer build";
  std::shared_ptr<const component::auth::Authenticator> users = std::make_shared<OneUser>();
  // Inputs are built ahead of each counter's scope, so that their own allocations stay out of the
  // count. The same goes for the target and the credentials further down.
  const Bytes in = Cat({B({5, 1, 2}), B({1, 4}), Str("user"), B({6}), Str("secret"), B({5, 1, 0}),
                        AddrBytes("example.com:443")});
  {
    common::testutil::AllocationCounter count;
    ServerCodec codec(users, Addr::View(kBound));
    common::net::FeedCodec(codec, in);
    ASSERT_TRUE(codec.Outcome());
    // The one allocation allowed is the storage of the request's target. "user" has to fit inside
    // the string object for this limit to hold.
    EXPECT_LE(count.Count(), 1u);
  }
  const Bytes reply = Cat({B({5, 2}), B({1, 0}), B({5, 0, 0}), AddrBytes("10.0.0.1:1080")});
  auto target = ParseAddr("example.com:443");
  std::optional<Credentials> creds = Credentials{"user", "secret"};
  {
    common::testutil::AllocationCounter count;
    ClientCodec codec(target, kCmdConnect, creds);
    common::net::FeedCodec(codec, reply);
    ASSERT_TRUE(codec.Outcome());
    EXPECT_LE(count.Count(), 1u);
  }
}

}  // namespace
}  // namespace tarvok::transport::socks5
