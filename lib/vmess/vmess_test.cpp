/*
 * Checks the protocol from its key derivation up to whole sessions, without a network. Fixed
 * inputs and a counting random source pin the exact bytes of keys, a request and a response. Round
 * trips then run a client session against a server session over in-memory buffers, one byte at a
 * time, for combinations of security, header form, options and command. The remaining tests alter
 * headers and chunks to see which error comes back, and probe body sealing at its size limits.
 */
#include "lib/vmess/vmess.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/crypto/test_hex.h"

namespace tarvok::lib::vmess {
namespace {

using crypto::testing::Hex;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
template <size_t N>
std::vector<uint8_t> Vec(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// 0, 1, 2, ... across calls: fixed output for known answers.
RandomFn Counting() {
  // The counter sits behind a shared pointer, so copies of the function continue one sequence
  // instead of each starting again at 0. It wraps after 255.
  auto next = std::make_shared<uint8_t>(0);
  return [next](std::span<uint8_t> out) {
    for (auto& b : out) b = (*next)++;
  };
}

// The expected bytes in the known-answer tests depend on this id; changing it means computing them
// anew.
constexpr std::string_view kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The expected bytes come from an independent implementation of the
// published construction (Python's hmac, hashlib and AES-GCM); the peer
// tests check the same code against a deployed server.
TEST(VmessKeys, MatchKnownAnswers) {
  Uuid id = *ParseUuid(kId);
  EXPECT_EQ(Vec(CmdKey(id)), Hex("b50d916ac0cec067981af8e5f38a758f"));
  auto k0 = Kdf(Bytes("key"), {});
  EXPECT_EQ(Vec(k0),
            Hex("385e28ac08671660f62ac976f5e64a31827aea172eff77cb2b046c52de9c08b0"));
  // Two path entries of different lengths exercise the path handling that the empty list above
  // leaves out.
  auto a = Bytes("a");
  auto bc = Bytes("bc");
  auto k2 = Kdf(Bytes("key"), {a, bc});
  EXPECT_EQ(Vec(k2),
            Hex("fbd9423b8aef7fe4596aed50393d6305e5a2618e24b6ed37ef513d2d025a59bc"));
  auto alter = AlterIds(id, 2);
  ASSERT_EQ(alter.size(), 2u);
  EXPECT_EQ(Vec(alter[0]), Hex("5a07183412d5980a72ac845d5568d17d"));
  // Only the first alternate id is pinned to known bytes. For the second it is enough here that
  // the derivation moves on rather than repeating itself.
  EXPECT_NE(alter[1], alter[0]);
  auto legacy = LegacyAuthHash(id, 1700000000);
  EXPECT_EQ(Vec(legacy), Hex("cb4c98431253a6f41d16adc57e6d3550"));
}

TEST(VmessKeys, UserIdTexts) {
  struct Case {
    std::string_view text;
    std::string_view id;
  } cases[] = {
      {kId, kId},
      {"B831381D-6324-4D53-AD4F-8CDA48B30811", kId},
      {"b831381d63244d53ad4f8cda48b30811", kId},
      {"{b831381d-6324-4d53-ad4f-8cda48b30811}", kId},
      {"urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811", kId},
      // Not a UUID: the name-based UUID of the text (uuid5 of the nil UUID).
      {"example", "feb54431-301b-52bb-a6dd-e1e93e81bb9e"},
      {"b831381d-6324-4d53-ad4f-8cda48b3081x", ""},
  };
  for (const auto& c : cases) {
    // An empty id marks a text that is almost a UUID: here a final x in place of a hex digit.
    // Parsing has to refuse it, and UserId has to fall back to the name-based form, recognised by
    // the version in the high half of byte 6. In the "example" row that byte is 0x52, and 0x52 >>
    // 4 is 5.
    if (c.id.empty()) {
      EXPECT_FALSE(ParseUuid(c.text)) << c.text;
      EXPECT_EQ(UserId(c.text)[6] >> 4, 5) << c.text;
      continue;
    }
    EXPECT_EQ(FormatUuid(UserId(c.text)), c.id) << c.text;
  }
}

TEST(VmessSecurity, NamesAreCaseInsensitiveAndUnknownOnesNamed) {
  struct Case {
    std::string_view name;
    // nullopt marks a name that has to be refused.
    std::optional<SecurityName> want;
  } cases[] = {
      {"auto", SecurityName::kAuto},
      {"AES-128-GCM", SecurityName::kAes128Gcm},
      {"ChaCha20-Poly1305", SecurityName::kChaCha20Poly1305},
      {"aes-128-cfb", SecurityName::kAes128Cfb},
      {"NONE", SecurityName::kNone},
      {"zero", SecurityName::kZero},
      {"Rc4-MD5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseSecurity(c.name);
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.name;
      // The message carries the lower-cased name, so "Rc4-MD5" is reported as "rc4-md5". For the
      // empty name the message simply ends after the colon and space.
      std::string lower(c.name);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(got.error().Message(), "vmess: unsupported security type: " + lower);
    }
  }
  // Client::New hands on the parser's error unchanged.
  EXPECT_EQ(Client::New(kId, "Rc4-MD5", 0).error().Message(), "vmess: unsupported security type: rc4-md5");
}

TEST(VmessClient, SealsTheKnownRequestAndReadsTheKnownResponse) {
  auto client = Client::New(kId, "aes-128-gcm", 0);
  ASSERT_TRUE(client);
  // With the counting source the session draws 0 to 32 first, so its response byte is 32. The
  // canned response below has to echo that value to be accepted.
  auto s = client->NewSession(Command::kTcp, Address::FromHost("example.com", 443), 1700000000, Counting());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Header().option, kOptionChunkStream | kOptionChunkMasking);
  EXPECT_EQ(s->RequestHeaderBytes(),
            Hex("8f8afda89e24398fabe358f58c915616bda4cb9f75bb92550e4670400bbfffbda2c32728292a2b2c2d2e3b5003686a5620ee8"
                "b35e4cbe7a171392c9a607fc430f9ca4d72bcd7dd618e03e41265de1ebbc6687e2e00588812af0fe30ba9a22aeb649fe33c1"
                "b5b0d2f98c0101b9dcd61e7a2c3ddb6"));
  std::vector<uint8_t> chunk;
  ASSERT_TRUE(s->RequestBody().Seal(Bytes("hello"), chunk));
  // 23 bytes: a 2-byte masked length, the 5 bytes of "hello" and a 16-byte tag.
  EXPECT_EQ(chunk, Hex("fc84a316c4d586054e854b4a74fc9040de5bd5eb74d177"));

  auto resp = Hex("936c422a7a3f0c4835561f50648898c4d6e3d010e4a65c871aac250792ebd1349d3f7436638a");
  // Each pass asks for a piece before feeding the next byte, so 0 to 37 of the 38 header bytes are
  // seen as incomplete. This crosses the point at 18 bytes where the length can be opened but the
  // header itself is still missing.
  for (size_t i = 0; i < resp.size(); ++i) {
    EXPECT_FALSE(s->ResponseHeaderDone());
    auto none = s->NextResponse();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    s->FeedResponse(std::span(resp).subspan(i, 1));
  }
  // The last byte was fed but not yet looked at; this call completes the header. No body follows,
  // so there is still no piece, and only ResponseHeaderDone shows the progress.
  auto piece = s->NextResponse();
  ASSERT_TRUE(piece);
  EXPECT_FALSE(*piece);
  EXPECT_TRUE(s->ResponseHeaderDone());

  // The server side opens the same bytes.
  UserKey user(*ParseUuid(kId));
  std::span<const uint8_t, 16> auth(s->RequestHeaderBytes().data(), 16);
  EXPECT_EQ(user.DecodeAuthId(auth), 1700000000);
  auto opened = OpenAeadRequest(user.Cmd(), auth, std::span(s->RequestHeaderBytes()).subspan(16));
  ASSERT_TRUE(opened && *opened);
  // The reported size leaves out the 16-byte auth id, which is passed separately. Callers add it
  // back to find where the body starts.
  EXPECT_EQ((*opened)->size, s->RequestHeaderBytes().size() - 16);
  EXPECT_EQ((*opened)->header.address.domain, "example.com");
  EXPECT_EQ((*opened)->header.address.port, 443);
}

// Client and server sessions back to back, fed one byte at a time.
struct RoundTrip {
  std::string_view security;
  // 0 selects the AEAD header; a positive count selects the legacy one.
  int alter_id;
  ClientOptions options;
  Command command;
};

// Returns void because the fatal assertions need it. A failed one ends only this exchange, and the
// trace tells which combination it was while the others still run.
void Exchange(const RoundTrip& c) {
  SCOPED_TRACE(testing::Message() << c.security << " alter " << c.alter_id << " padding "
                                  << c.options.global_padding << " authlen " << c.options.authenticated_length
                                  << " cmd " << static_cast<int>(c.command));
  auto client = Client::New(kId, c.security, c.alter_id, c.options);
  ASSERT_TRUE(client);
  const int64_t now = 1700000000;
  auto dest = Address::FromHost("2001:db8::1", 53);
  // Uses the system's random source, so the wire bytes differ from run to run and only what is
  // opened can be compared.
  auto s = client->NewSession(c.command, dest, now);
  ASSERT_TRUE(s);

  std::vector<uint8_t> wire = s->RequestHeaderBytes();
  std::vector<std::string> sent = {"first", std::string(40000, 'x'), "third"};
  // Appends to the same buffer as the header, giving one continuous stream as a receiver would see
  // it.
  for (const auto& m : sent) ASSERT_TRUE(s->RequestBody().Seal(Bytes(m), wire));
  ASSERT_TRUE(s->RequestBody().SealEnd(wire));

  Uuid id = *ParseUuid(kId);
  std::optional<ServerSession> server;
  size_t header_size = 0;
  if (c.alter_id == 0) {
    UserKey user(id);
    std::span<const uint8_t, 16> auth(wire.data(), 16);
    ASSERT_EQ(user.DecodeAuthId(auth), now);
    auto opened = OpenAeadRequest(user.Cmd(), auth, std::span(wire).subspan(16));
    ASSERT_TRUE(opened && *opened);
    header_size = 16 + (*opened)->size;
    server.emplace((*opened)->header, false);
  } else {
    // A server looks the hash up among every id and second of its window.
    std::optional<int64_t> when;
    for (const auto& alter : AlterIds(id, c.alter_id)) {
      // The range equals the client's jitter of 30 seconds either way. Four alternate ids over 61
      // seconds make 244 hashes to compare.
      for (int64_t t = now - 30; t <= now + 30; ++t) {
        auto hash = LegacyAuthHash(alter, t);
        if (std::equal(hash.begin(), hash.end(), wire.begin())) when = t;
      }
    }
    ASSERT_TRUE(when);
    // The hash comes from an alternate id, but the header opens with the primary id's key. The
    // matched time is needed too, since the iv is derived from it.
    auto opened = OpenLegacyRequest(CmdKey(id), *when, std::span(wire).subspan(16));
    ASSERT_TRUE(opened && *opened);
    header_size = 16 + (*opened)->size;
    server.emplace((*opened)->header, true);
  }
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Request().address.ip.String(), "2001:db8::1");
  EXPECT_EQ(server->Request().command, c.command);

  std::vector<std::string> got;
  bool ended = false;
  // Starts at the first body byte. Feeding single bytes makes the opener stop and resume inside
  // lengths, payloads, tags and padding.
  for (size_t i = header_size; i < wire.size(); ++i) {
    server->RequestBody().Feed(std::span(wire).subspan(i, 1));
    // Drains whatever the last byte completed. nullopt means more input is needed, while an end
    // piece is noted and not collected as data.
    for (;;) {
      auto piece = server->RequestBody().Next();
      ASSERT_TRUE(piece) << piece.error().Message();
      if (!*piece) break;
      if ((*piece)->end) {
        ended = true;
        break;
      }
      got.push_back(Text((*piece)->data));
    }
  }
  // Mirrors the choice in NewSession: "zero" over TCP is the one combination without chunks.
  bool chunked = c.security != "zero" || c.command == Command::kUdp;
  if (chunked) {
    EXPECT_TRUE(ended);
    // Datagrams have to come out one for one. A stream promises only its byte order, so its pieces
    // are joined before comparing.
    if (c.command == Command::kUdp) {
      EXPECT_EQ(got, sent);
    } else {
      std::string joined;
      for (auto& g : got) joined += g;
      EXPECT_EQ(joined, sent[0] + sent[1] + sent[2]);
    }
  } else {
    // A raw stream has no chunk to mark its end, so ended is not checked here.
    std::string joined;
    for (auto& g : got) joined += g;
    EXPECT_EQ(joined, sent[0] + sent[1] + sent[2]);
  }

  // And back.
  std::vector<uint8_t> back = server->SealResponseHeader();
  ASSERT_TRUE(server->ResponseBody().Seal(Bytes("reply"), back));
  ASSERT_TRUE(server->ResponseBody().SealEnd(back));
  std::string reply;
  bool reply_ended = false;
  // Starts at 0, unlike the request direction, because the client session reads the response
  // header itself before giving out body pieces.
  for (size_t i = 0; i < back.size(); ++i) {
    s->FeedResponse(std::span(back).subspan(i, 1));
    for (;;) {
      auto piece = s->NextResponse();
      ASSERT_TRUE(piece) << piece.error().Message();
      if (!*piece) break;
      if ((*piece)->end) {
        reply_ended = true;
        break;
      }
      reply += Text((*piece)->data);
    }
  }
  EXPECT_EQ(reply, "reply");
  // The end marker travels as a chunk, so the client sees it exactly when the body is chunked.
  EXPECT_EQ(reply_ended, chunked);
}

TEST(VmessSession, EverySecurityRoundTrips) {
  // Six securities, two header forms, two commands and four option pairs give 96 exchanges. Where
  // the security is not an AEAD one the client leaves both options out, and the exchange still has
  // to work.
  for (std::string_view sec : {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb", "auto"}) {
    for (int alter : {0, 4}) {
      for (Command cmd : {Command::kTcp, Command::kUdp}) {
        Exchange({sec, alter, {}, cmd});
        Exchange({sec, alter, {true, false}, cmd});
        Exchange({sec, alter, {false, true}, cmd});
        Exchange({sec, alter, {true, true}, cmd});
      }
    }
  }
}

TEST(VmessServer, RefusesChangedAndMalformedHeaders) {
  auto client = Client::New(kId, "aes-128-gcm", 0);
  auto s = client->NewSession(Command::kTcp, Address::FromHost("1.2.3.4", 80), 1700000000);
  UserKey user(*ParseUuid(kId));
  std::vector<uint8_t> wire = s->RequestHeaderBytes();
  // Every byte after the auth id is covered by one of the two tags.
  for (size_t i = 16; i < wire.size(); i += 7) {
    auto changed = wire;
    changed[i] ^= 0x40;
    auto opened = OpenAeadRequest(user.Cmd(), std::span<const uint8_t, 16>(changed.data(), 16),
                                  std::span(changed).subspan(16));
    EXPECT_FALSE(opened) << i;
  }
  // Another user's key opens nothing, and the auth id's checksum fails.
  UserKey other(UserId("someone else"));
  EXPECT_FALSE(other.DecodeAuthId(std::span<const uint8_t, 16>(wire.data(), 16)));
  // Opening with the wrong key is refused even when the auth id check is skipped.
  EXPECT_FALSE(OpenAeadRequest(other.Cmd(), std::span<const uint8_t, 16>(wire.data(), 16),
                               std::span(wire).subspan(16)));
  // Every prefix is "need more", never an error.
  for (size_t n = 0; n + 16 < wire.size(); ++n) {
    auto opened = OpenAeadRequest(user.Cmd(), std::span<const uint8_t, 16>(wire.data(), 16),
                                  std::span(wire).subspan(16, n));
    ASSERT_TRUE(opened) << n;
    EXPECT_FALSE(*opened) << n;
  }
}

TEST(VmessServer, ChecksPlaintextFields) {
  RequestHeader h;
  h.security = Security::kAes128Gcm;
  h.option = kOptionChunkStream;
  h.address = Address::FromHost("example.com", 80);
  auto good = EncodeRequestHeader(h, SystemRandom()).value();
  auto parsed = ParseRequestHeader(good);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->size, good.size());

  // Offsets follow the plaintext layout: version 0, option 34, padding and security 35, command
  // 37, address type 40, and the domain text from 42. Offset 45 is therefore the "m" of "example".
  struct Case {
    size_t at;
    uint8_t value;
    std::string_view error;
  } cases[] = {
      {0, 2, "vmess: invalid version 2"},
      {37, 9, "vmess: invalid command 9"},
      {40, 7, "vmess: invalid address type 7"},
      {34, kOptionChunkStream | kOptionGlobalPadding, "vmess: global padding without chunk masking"},
      {45, 'X', "vmess: invalid header checksum"},
  };
  // The checksum is not recomputed after a change, yet the field errors are expected. The field
  // checks thus have to run before the checksum; the altered domain letter is valid as a field, so
  // only the checksum catches it.
  for (const auto& c : cases) {
    auto bad = good;
    bad[c.at] = c.value;
    auto r = ParseRequestHeader(bad);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto bad = good;
  // Security shares its byte with the padding length. The high half is kept, so the padding stays
  // as encoded and only the security value changes.
  bad[35] = static_cast<uint8_t>((bad[35] & 0xf0) | 2);
  EXPECT_EQ(ParseRequestHeader(bad).error().Message(), "vmess: invalid security 2");
  // One byte more than the 255 a domain may have.
  h.address.domain = std::string(256, 'a');
  EXPECT_FALSE(EncodeRequestHeader(h, SystemRandom()));
}

TEST(VmessBody, ChangedChunkFailsAndStaysFailed) {
  BodyLayout l;
  l.security = Security::kChaCha20Poly1305;
  l.option = kOptionChunkStream | kOptionChunkMasking;
  l.key.fill(1);
  l.iv.fill(2);
  BodySealer sealer(l);
  std::vector<uint8_t> wire;
  ASSERT_TRUE(sealer.Seal(Bytes("payload"), wire));
  // Bytes 0 and 1 hold the masked length, so this flips a bit in the sealed payload. The chunk
  // keeps its size and fails at its tag instead of waiting for more input.
  wire[5] ^= 1;
  BodyOpener opener(l);
  opener.Feed(wire);
  auto r = opener.Next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "vmess: chunk authentication failed");
  // An error is final for the opener: feeding further bytes must not bring it back to life.
  opener.Feed(Bytes("more"));
  EXPECT_FALSE(opener.Next());
}

// Sealing into caller memory: the bound holds for every shape at chunk
// boundaries, one byte less is refused, and the chunks open to the payload.
TEST(VmessBody, SealToFitsItsBoundAndOpensBack) {
  struct Case {
    const char* name;
    Security security;
    uint8_t option;
    Transfer transfer;
  } cases[] = {
      {"gcm masked", Security::kAes128Gcm, kOptionChunkStream | kOptionChunkMasking, Transfer::kStream},
      {"gcm padded, sealed lengths", Security::kAes128Gcm,
       kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding | kOptionAuthenticatedLength,
       Transfer::kStream},
      {"chacha padded", Security::kChaCha20Poly1305,
       kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding, Transfer::kStream},
      {"cfb", Security::kAes128Cfb, kOptionChunkStream, Transfer::kStream},
      {"none chunked", Security::kNone, kOptionChunkStream | kOptionChunkMasking, Transfer::kStream},
      {"raw", Security::kNone, 0, Transfer::kStream},
      {"datagram", Security::kAes128Gcm, kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding,
       Transfer::kPacket},
  };
  // Covers an empty payload, both sides of one full chunk, and five full chunks with 7 bytes over.
  const size_t sizes[] = {0, 1, kMaxChunkPayload - 1, kMaxChunkPayload, kMaxChunkPayload + 1,
                          5 * kMaxChunkPayload + 7, 40000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyLayout l;
    l.security = c.security;
    l.option = c.option;
    l.transfer = c.transfer;
    l.key.fill(3);
    l.iv.fill(4);
    l.request_key.fill(5);
    l.request_iv.fill(6);
    // One sealer and one opener serve all the sizes of a case, so state kept from chunk to chunk
    // is tested as well. The calls meant to fail go to a second sealer, which leaves the first
    // one's sequence undisturbed.
    BodySealer sealer(l), refused(l);
    BodyOpener opener(l);
    std::vector<uint8_t> sent, got;
    for (size_t n : sizes) {
      SCOPED_TRACE(n);
      std::vector<uint8_t> payload(n);
      // The pattern depends on position and size, so bytes that are shifted or taken from another
      // payload show up in the final comparison.
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7 + n);
      const size_t bound = sealer.SealBound(n);
      // A bound of 0 has no smaller buffer to try.
      if (bound > 0) {
        std::vector<uint8_t> small(bound - 1);
        auto r = refused.SealTo(payload, small);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "vmess: seal buffer too small");
      }
      // Exactly the bound, so a write past it is a heap overflow.
      auto room = std::make_unique<uint8_t[]>(bound);
      auto sealed = sealer.SealTo(payload, std::span(room.get(), bound));
      ASSERT_TRUE(sealed) << sealed.error().Message();
      // The bound is an upper limit, not the exact size, so only the returned count is fed to the
      // opener.
      ASSERT_LE(*sealed, bound);
      opener.Feed(std::span(room.get(), *sealed));
      sent.insert(sent.end(), payload.begin(), payload.end());
      for (;;) {
        auto piece = opener.Next();
        ASSERT_TRUE(piece) << piece.error().Message();
        if (!*piece) break;
        // The list of sizes includes 0, and sealing an empty payload must not look like the end of
        // the body to the opener.
        ASSERT_FALSE((*piece)->end);
        got.insert(got.end(), (*piece)->data.begin(), (*piece)->data.end());
      }
    }
    EXPECT_EQ(got, sent);
  }
}

TEST(VmessBody, DatagramsKeepTheirBoundariesAndLimits) {
  BodyLayout l;
  l.security = Security::kAes128Gcm;
  l.option = kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding;
  l.transfer = Transfer::kPacket;
  BodySealer sealer(l);
  std::vector<uint8_t> wire;
  // The largest payload one datagram may carry; it has to come back below as a single piece.
  ASSERT_TRUE(sealer.Seal(std::vector<uint8_t>(kMaxPacketPayload, 7), wire));
  // An empty datagram would read as the end of the body: it is not sent.
  size_t before = wire.size();
  ASSERT_TRUE(sealer.Seal({}, wire));
  EXPECT_EQ(wire.size(), before);
  // One byte over the limit is an error: splitting it as a stream would be split would lose the
  // datagram's boundary.
  EXPECT_EQ(sealer.Seal(std::vector<uint8_t>(kMaxPacketPayload + 1), wire).error().Message(),
            "vmess: packet too large");
  BodyOpener opener(l);
  opener.Feed(wire);
  auto piece = opener.Next();
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ((*piece)->data.size(), kMaxPacketPayload);
}

}  // namespace
}  // namespace tarvok::lib::vmess
