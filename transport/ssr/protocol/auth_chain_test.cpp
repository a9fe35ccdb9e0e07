/*
 * Checks auth_chain from the server's side, which the tests play themselves. They recompute the
 * two hashes from the client's first packet and start ChainFrames objects from them, to read what
 * the client wrote or to write what it must read. Zero fixes the choices drawn through Random, but
 * the header and the datagrams still hold fresh random bytes, so expected values are derived from
 * the output instead of being written down. Padding rules, parameter parsing and datagrams are
 * tested apart from the connection codec.
 */
#include "transport/ssr/protocol/auth_chain.h"

#include <gtest/gtest.h>

#include "transport/shadowsocks/core/cipher.h"

namespace tarvok::transport::ssr::protocol {
namespace {

namespace crypto = lib::crypto;

uint64_t Zero(uint64_t) { return 0; }

const std::vector<uint8_t> kKey(16, 0x42);
const std::vector<uint8_t> kIV(16, 7);
const std::vector<uint8_t> kAddr = {1, 127, 0, 0, 1, 0, 80};

// The overhead of 4 comes back in the identity block and in the padding totals that the tests
// below check.
std::shared_ptr<const Protocol> Make(bool chain_b, std::string param = "9:user-key") {
  Base base;
  base.Key = kKey;
  base.Overhead = 4;
  base.Param = std::move(param);
  return NewAuthChain(base, chain_b, &Zero);
}

// Each call starts the key stream from its beginning, so one object has to be kept for as long as
// a stream is followed.
crypto::StreamCipher RC4(std::span<const uint8_t> user_key, std::span<const uint8_t> hash) {
  return std::move(*crypto::StreamCipher::New(crypto::StreamAlgorithm::kRc4,
                                              ChainRC4Key(user_key, hash), {}));
}

// What a server learns from the client's first packet: the two hashes
// that start the chains of both directions.
struct FirstPacket {
  std::array<uint8_t, 16> client_hash, server_hash;
};
// The codec must have been made with kIV, which is half of the check key. Bytes 0 to 3 are the
// random head; bytes 12 to 31 are the masked id and the identity block. The wire must hold at
// least 32 bytes.
FirstPacket ReadFirstPacket(const Protocol& p, std::span<const uint8_t> wire) {
  const auto& user = AuthChainUser(p);
  std::vector<uint8_t> check_key = kIV;
  check_key.insert(check_key.end(), kKey.begin(), kKey.end());
  FirstPacket f;
  f.client_hash = tools::HmacMD5(check_key, wire.first(4));
  f.server_hash = tools::HmacMD5(user.key, wire.subspan(12, 20));
  return f;
}

TEST(AuthChain, PaddingLengths) {
  const std::array<uint8_t, 16> hash = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ChainPadding a(false, kKey, 4);
  struct Case {
    size_t n;
    uint64_t mod;  // 0: no padding
  };
  // Each threshold is tried on both sides, since an off-by-one there would make the two ends
  // disagree on the padding and lose the frame boundaries.
  for (const Case& c : {Case{1441, 0}, Case{1440, 31}, Case{1301, 31}, Case{1300, 127},
                        Case{901, 127}, Case{900, 521}, Case{401, 521}, Case{400, 1021},
                        Case{0, 1021}}) {
    tools::XorShift128Plus g, expect;
    expect.InitFromBinAndLength(hash, c.n);
    // Length has to seed g by itself and use its first draw, so an untouched generator passed in
    // must match one seeded by hand.
    EXPECT_EQ(a.Length(c.n, hash, g), c.mod ? expect.Next() % c.mod : 0) << c.n;
  }

  // auth_chain_b: the lists come from the key alone.
  ChainPadding b(true, kKey, 4), again(true, kKey, 4), other(true, std::vector<uint8_t>(16, 1), 4);
  EXPECT_EQ(b.sizes, again.sizes);
  EXPECT_EQ(b.sizes2, again.sizes2);
  EXPECT_NE(b.sizes, other.sizes);
  for (const auto* p : {&b, &other}) {
    // The counts are a remainder plus a base: % 8 + 4 gives 4 to 11 and % 16 + 8 gives 8 to 23.
    EXPECT_GE(p->sizes.size(), 4u);
    EXPECT_LE(p->sizes.size(), 11u);
    EXPECT_GE(p->sizes2.size(), 8u);
    EXPECT_LE(p->sizes2.size(), 23u);
    EXPECT_TRUE(std::is_sorted(p->sizes.begin(), p->sizes.end()));
    EXPECT_TRUE(std::is_sorted(p->sizes2.begin(), p->sizes2.end()));
    EXPECT_LT(p->sizes.back(), 1440);
    EXPECT_LT(p->sizes2.back(), 1440);
  }
  tools::XorShift128Plus g;
  // auth_chain_b stops padding at 1440 itself, where auth_chain_a still pads.
  EXPECT_EQ(b.Length(1440, hash, g), 0u);
  // Every length either fills up to a listed size, or is 0, or comes from
  // the auth_chain_a rule: never negative, never past 1440 in all.
  std::array<uint8_t, 16> h = hash;
  for (size_t n : {size_t(0), size_t(100), size_t(700), size_t(1200), size_t(1439)}) {
    for (int i = 0; i < 200; ++i) {
      // Another hash byte means another seed, so the 200 rounds can reach different branches of
      // the rule.
      h[0] = uint8_t(i);
      const size_t r = b.Length(n, h, g);
      // The listed sizes include the overhead, here 4: 100 bytes padded up to a size of 500 get
      // 396.
      const size_t total = n + 4 + r;
      const bool listed = std::count(b.sizes.begin(), b.sizes.end(), total) +
                              std::count(b.sizes2.begin(), b.sizes2.end(), total) >
                          0;
      EXPECT_TRUE(listed || r < 1021) << n << " " << r;
    }
  }
}

TEST(AuthChain, ProtocolParam) {
  struct Case {
    std::string param;
    std::vector<uint8_t> key;
    std::array<uint8_t, 4> id;  // all 0xFF: random
  };
  const std::array<uint8_t, 4> random = {0xFF, 0xFF, 0xFF, 0xFF};
  // An empty key piece falls back to the proxy key, and so does an id that is not a number. The
  // key k stays a single raw byte instead of being hashed.
  for (const Case& c : {Case{"1000:", kKey, random}, Case{"5:k:extra", {'k'}, {5, 0, 0, 0}},
                        Case{"x:k", kKey, random}}) {
    auto p = Make(false, c.param);
    EXPECT_EQ(AuthChainUser(*p).key, c.key) << c.param;
    if (c.id != random) {
      EXPECT_EQ(AuthChainUser(*p).id, c.id) << c.param;
    }
  }
}

TEST(AuthChain, FirstPacketAndClientFrames) {
  for (bool chain_b : {false, true}) {
    SCOPED_TRACE(chain_b);
    auto p = Make(chain_b);
    const auto& user = AuthChainUser(*p);
    auto codec = NewAuthChainCodec(*p, kIV);
    std::vector<uint8_t> wire;
    ASSERT_TRUE(codec->Encode(wire, kAddr));
    const auto first = ReadFirstPacket(*p, wire);
    EXPECT_TRUE(std::equal(wire.begin() + 4, wire.begin() + 12, first.client_hash.begin()));
    // The id is masked with hash bytes 8 to 11, which are not sent, so only someone who can
    // compute client_hash can read it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(wire[12 + i] ^ first.client_hash[8 + i], user.id[i]);
    EXPECT_TRUE(std::equal(wire.begin() + 32, wire.begin() + 36, first.server_hash.begin()));
    // The identity block: the total overhead and 0 after the identity.
    auto aes_key = shadowsocks::core::Kdf(Base64Std(user.key) + (chain_b ? "auth_chain_b" : "auth_chain_a"), 16);
    auto aes = crypto::BlockCipher::New(crypto::BlockAlgorithm::kAes, aes_key);
    ASSERT_TRUE(aes);
    std::array<uint8_t, 16> block{};
    // The block's key mixes the user key with the protocol name. Only its last four bytes are
    // checked, as two little-endian numbers.
    aes->Decrypt(block, std::span(wire).subspan(16, 16));
    EXPECT_EQ(block[12] | (block[13] << 8), 4);
    EXPECT_EQ(block[14] | (block[15] << 8), 0);

    // 6000 bytes go out as 2800, 2800 and 400; the server's decoder sees
    // each frame complete only once its last byte is in.
    std::vector<uint8_t> payload(6000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    // Encode appends, so wire now holds the header, the address frame and the payload frames in
    // one run.
    ASSERT_TRUE(codec->Encode(wire, payload));
    const auto& padding = AuthChainPadding(*p);
    // Nothing is skipped in this direction; the two leading bytes belong to the server's first
    // frame.
    ChainFrames server(user.key, first.client_hash, RC4(user.key, first.client_hash), &padding, 0);
    std::vector<uint8_t> src, dst;
    std::vector<size_t> grew;
    // The frames start at 36, right behind the header. One byte per call makes the reader meet
    // each possible cut between reads.
    for (size_t at = 36; at < wire.size(); ++at) {
      const size_t before = dst.size();
      src.push_back(wire[at]);
      ASSERT_TRUE(server.Unpack(dst, src));
      if (dst.size() != before) grew.push_back(dst.size() - before);
    }
    EXPECT_TRUE(src.empty());
    // The 7 is the address, which went out whole in the frame behind the header.
    EXPECT_EQ(grew, (std::vector<size_t>{7, 2800, 2800, 400}));
    std::vector<uint8_t> all = kAddr;
    all.insert(all.end(), payload.begin(), payload.end());
    EXPECT_EQ(dst, all);
  }
}

// The client's reader against frames a server builds: split and joined
// reads, the first frame's two leading bytes, empty frames, the length
// bound and the final errors.
TEST(AuthChain, DecodesServerFrames) {
  for (bool chain_b : {false, true}) {
    SCOPED_TRACE(chain_b);
    auto p = Make(chain_b);
    const auto& user = AuthChainUser(*p);
    const auto& padding = AuthChainPadding(*p);
    // A client that has sent its first packet, paired with the writer of the server's direction.
    struct Server {
      std::unique_ptr<Codec> client;
      ChainFrames frames;
    };
    // Tags, frame numbers and the RC4 stream all carry state from frame to frame, so each run
    // needs a new pair. The client has to encode first, because its receive chain doesn't exist
    // before that.
    auto open = [&] {
      auto client = NewAuthChainCodec(*p, kIV);
      std::vector<uint8_t> wire;
      EXPECT_TRUE(client->Encode(wire, kAddr));
      const auto first = ReadFirstPacket(*p, wire);
      // The server's chain starts from server_hash, but its RC4 key comes from client_hash as in
      // the other direction.
      return Server{std::move(client), ChainFrames(user.key, first.server_hash,
                                                   RC4(user.key, first.client_hash), &padding, 0)};
    };
    auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };

    for (size_t piece : {size_t(1), size_t(5), size_t(100000)}) {
      auto s = open();
      std::vector<uint8_t> wire;
      // The two dots stand for the leading bytes and must not show up in the result.
      s.frames.Pack(wire, bytes("..hello"));
      // An empty frame delivers nothing, yet it moves the hash and the frame number on. A reader
      // that passed over it would reject the next frame.
      s.frames.Pack(wire, {});
      // This is more than the client puts in one frame; the reader's own limit is 4095 bytes with
      // padding.
      s.frames.Pack(wire, std::vector<uint8_t>(3000, 'z'));
      s.frames.Pack(wire, bytes(" world"));
      std::vector<uint8_t> src, dst;
      for (size_t at = 0; at < wire.size(); at += piece) {
        src.insert(src.end(), wire.begin() + at, wire.begin() + std::min(wire.size(), at + piece));
        ASSERT_TRUE(s.client->Decode(dst, src)) << piece;
      }
      std::vector<uint8_t> want = bytes("hello");
      want.insert(want.end(), 3000, 'z');
      for (char c : std::string(" world")) want.push_back(uint8_t(c));
      EXPECT_EQ(dst, want) << piece;
      EXPECT_TRUE(src.empty());
    }

    struct Case {
      std::string name;
      size_t first_len;
      size_t second_len;
      size_t flip;  // a byte of the second frame to break, 0: none
      std::string err;
    };
    // Above 1440 bytes there is no padding, so the second lengths of 4095 and 4096 hit the bound
    // exactly. Byte 3 lies behind the two length bytes, so breaking it leaves the length readable
    // and only the tag fails.
    const std::vector<Case> cases = {
        {"d + r 4095", 2, 4095, 0, ""},
        {"d + r 4096", 2, 4096, 0, "auth_chain decode data wrong length"},
        {"tag", 2, 10, 3, "auth_chain decode data wrong checksum"},
        {"first frame of 1", 1, 0, 0, "auth_chain decode data wrong length"},
        {"first frame of 0", 0, 0, 0, "auth_chain decode data wrong length"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto s = open();
      std::vector<uint8_t> wire;
      s.frames.Pack(wire, std::vector<uint8_t>(c.first_len, 'a'));
      const size_t second_at = wire.size();
      // A first frame shorter than 2 bytes already ends the stream, so no second one is needed.
      if (c.first_len >= 2) s.frames.Pack(wire, std::vector<uint8_t>(c.second_len, 'b'));
      if (c.flip) wire[second_at + c.flip] ^= 1;
      std::vector<uint8_t> src = wire, dst;
      auto st = s.client->Decode(dst, src);
      if (c.err.empty()) {
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(dst.size(), c.first_len - 2 + c.second_len);
        continue;
      }
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
      EXPECT_TRUE(src.empty());
      // Whatever comes later is never handed out.
      const size_t delivered = dst.size();
      // The failed call emptied src, so the same bytes are offered again. The answer has to be the
      // stored error, with dst unchanged.
      src = wire;
      auto later = s.client->Decode(dst, src);
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().Message(), c.err);
      EXPECT_EQ(dst.size(), delivered);
    }
  }
}

// The two directions use different trailers, so the encoder's output can't be fed to the decoder.
// The encoder's result is taken apart by hand, and the decoder gets datagrams built here.
TEST(AuthChain, Datagrams) {
  auto p = Make(false);
  const auto& user = AuthChainUser(*p);
  // The client's form: payload, padding, 3 auth bytes, the user id and a
  // one-byte tag.
  std::vector<uint8_t> out;
  const std::vector<uint8_t> payload = {'d', 'n', 's', '?'};
  ASSERT_TRUE(EncodeChainPacket(*p, out, payload));
  EXPECT_EQ(tools::HmacMD5(user.key, std::span(out).first(out.size() - 1))[0], out.back());
  // Behind the padding come 3 auth bytes, 4 id bytes and the tag, so the auth bytes begin 8 from
  // the end.
  const auto md5data = tools::HmacMD5(kKey, std::span(out).subspan(out.size() - 8, 3));
  tools::XorShift128Plus g;
  g.InitFromBin(md5data);
  EXPECT_EQ(out.size(), payload.size() + g.Next() % 127 + 8);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[out.size() - 5 + i] ^ md5data[i], user.id[i]);
  std::vector<uint8_t> plain(out.begin(), out.begin() + 4);
  ASSERT_TRUE(RC4(user.key, md5data).Process(plain, plain));
  EXPECT_EQ(plain, payload);

  // The server's form: payload, padding, 7 auth bytes and a tag.
  auto server_datagram = [&](std::vector<uint8_t> body, std::array<uint8_t, 7> auth) {
    const auto h = tools::HmacMD5(kKey, auth);
    tools::XorShift128Plus pad;
    pad.InitFromBin(h);
    const size_t r = pad.Next() % 127;
    EXPECT_TRUE(RC4(user.key, h).Process(body, body));
    // The content of the padding doesn't matter to the decoder, only its length and its share in
    // the tag.
    body.insert(body.end(), r, 0);
    body.insert(body.end(), auth.begin(), auth.end());
    body.push_back(tools::HmacMD5(user.key, body)[0]);
    return std::pair(body, r);
  };
  // Auth bytes whose padding is 0, and bytes whose padding is not.
  std::array<uint8_t, 7> no_pad{}, padded{};
  // The key is fixed, so the search stops at the same byte in every run.
  for (uint8_t i = 0;; ++i) {
    no_pad[0] = i;
    tools::XorShift128Plus pad;
    pad.InitFromBin(tools::HmacMD5(kKey, no_pad));
    if (pad.Next() % 127 == 0) break;
  }
  for (uint8_t i = 0;; ++i) {
    padded[0] = i;
    tools::XorShift128Plus pad;
    pad.InitFromBin(tools::HmacMD5(kKey, padded));
    // More than 10 bytes leaves enough padding to cut away for the short datagram below.
    if (pad.Next() % 127 > 10) break;
  }
  auto [one, r0] = server_datagram({'x'}, no_pad);
  // One payload byte, no padding, 7 auth bytes and the tag: the shortest datagram the decoder
  // accepts.
  ASSERT_EQ(one.size(), 9u);
  // The copy is taken before decoding, which overwrites the payload in place.
  auto bad_tag = one;
  bad_tag[0] ^= 1;
  auto got = DecodeChainPacket(*p, one);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(*got, 1u);
  EXPECT_EQ(one[0], 'x');

  auto [short_one, r] = server_datagram({}, padded);
  // Cut the padding short and tag it again: it passes the tag but has no
  // room for its padding.
  short_one.erase(short_one.begin() + 1, short_one.begin() + 1 + (r - 1));
  short_one.back() = tools::HmacMD5(user.key, std::span(short_one).first(short_one.size() - 1))[0];
  struct Case {
    std::vector<uint8_t> datagram;
    std::string err;
  };
  // Eight bytes is one below the minimum. Each case is copied because the decoder needs a buffer
  // it can write to.
  for (auto c : {Case{std::vector<uint8_t>(8, 0), "auth_chain decode data wrong length"},
                 Case{bad_tag, "auth_chain decode data wrong checksum"},
                 Case{short_one, "auth_chain decode data wrong length"}}) {
    auto res = DecodeChainPacket(*p, c.datagram);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace tarvok::transport::ssr::protocol
