/*
 * Turns a proxy's key and parameter into one shared, constant state, from which each connection
 * gets a codec and each datagram its keys. A codec's first write sends an authentication header,
 * and the hashes made for it start two independent frame chains, one per direction. From then on
 * writes are cut into frames and reads are joined back from them. Both ends compute padding from
 * the previous tag instead of sending its length, so the order of the generator draws is part of
 * the wire format.
 */
#include "transport/ssr/protocol/auth_chain.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "lib/crypto/secret.h"
#include "transport/shadowsocks/core/cipher.h"

namespace tarvok::transport::ssr::protocol {

namespace {

namespace net = common::net;
namespace crypto = lib::crypto;
using lib::runtime::Fail;
using lib::runtime::Result;
using lib::runtime::Status;

// The client's frames carry at most this much.
constexpr size_t kMaxFramePayload = 2800;

// Longer payloads get less padding, and the bounds are strict: 400 bytes can get up to 1020, 401
// only up to 520.
uint64_t Tail(size_t n, tools::XorShift128Plus& g) {
  const uint64_t v = g.Next();
  if (n > 1300) return v % 31;
  if (n > 900) return v % 127;
  if (n > 400) return v % 521;
  return v % 1021;
}

// The frame number follows the key in little-endian order, so the same bytes at another place in
// the stream get another tag.
std::vector<uint8_t> FrameKey(const std::vector<uint8_t>& user_key, uint32_t id) {
  std::vector<uint8_t> key = user_key;
  for (int i = 0; i < 4; ++i) key.push_back(uint8_t(id >> (8 * i)));
  return key;
}

Result<crypto::StreamCipher> NewRC4(std::span<const uint8_t> user_key, std::span<const uint8_t> hash) {
  return crypto::StreamCipher::New(crypto::StreamAlgorithm::kRc4, ChainRC4Key(user_key, hash), {});
}

// NewAuthChain fills this once and the codecs then share it as const. Each ChainFrames keeps a
// bare pointer to padding, so this object has to outlive them.
struct Shared {
  Shared(const Base& base, bool chain_b) : padding(chain_b, base.Key, base.Overhead) {}
  std::vector<uint8_t> key;
  int overhead = 0;
  std::string salt;
  UserData user;
  Random rand;
  std::shared_ptr<AuthData> auth;
  ChainPadding padding;
};

// The datagram padding length, from the datagram's own auth hash.
size_t PacketPadding(std::span<const uint8_t> md5data) {
  tools::XorShift128Plus g;
  g.InitFromBin(md5data);
  return g.Next() % 127;
}

// The datagram is the enciphered payload, r bytes of padding, 3 auth bytes, the masked user id and
// one tag byte: 4 bytes with r = 10 make 22. The auth bytes are hashed with the proxy key, the tag
// with the user key.
Status EncodePacket(const Shared& s, std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  std::array<uint8_t, 3> auth{};
  if (auto st = crypto::RandomBytes(auth); !st) return st;
  const auto md5data = tools::HmacMD5(s.key, auth);
  const size_t r = PacketPadding(md5data);
  auto rc4 = NewRC4(s.user.key, md5data);
  if (!rc4) return Fail(rc4.error());
  // The buffer may already hold other data, so the cipher and the tag cover only what is added
  // from here.
  const size_t start = out.size();
  out.insert(out.end(), b.begin(), b.end());
  if (auto st = rc4->Process(std::span(out).subspan(start), std::span(out).subspan(start)); !st) {
    return st;
  }
  tools::AppendRandBytes(out, r);
  out.insert(out.end(), auth.begin(), auth.end());
  for (int i = 0; i < 4; ++i) out.push_back(s.user.id[i] ^ md5data[i]);
  out.push_back(tools::HmacMD5(s.user.key, std::span(out).subspan(start))[0]);
  return Status();
}

// The incoming form has 7 auth bytes and a tag, 8 in all, where the outgoing form has 3 and the
// id. The tag is checked before anything is derived or deciphered, so b is unchanged when the
// length or the tag is refused.
Result<size_t> DecodePacket(const Shared& s, std::span<uint8_t> b) {
  if (b.size() < 9) return Fail("auth_chain decode data wrong length");
  if (tools::HmacMD5(s.user.key, b.first(b.size() - 1))[0] != b.back()) {
    return Fail("auth_chain decode data wrong checksum");
  }
  const auto md5data = tools::HmacMD5(s.key, b.subspan(b.size() - 8, 7));
  const size_t r = PacketPadding(md5data);
  // Padding longer than the datagram leaves no payload to take.
  if (b.size() < 8 + r) return Fail("auth_chain decode data wrong length");
  // 20 bytes with r = 10 leave a payload of 2. Without the check above, the unsigned subtraction
  // would wrap around.
  const size_t n = b.size() - 8 - r;
  auto rc4 = NewRC4(s.user.key, md5data);
  if (!rc4) return Fail(rc4.error());
  if (auto st = rc4->Process(b.first(n), b.first(n)); !st) return Fail(st.error());
  return n;
}

// An empty send_ means that the first packet is still to be written. Holding s_ keeps the padding
// rule alive for both chains.
class ChainCodec final : public Codec {
 public:
  ChainCodec(std::shared_ptr<const Shared> s, std::vector<uint8_t> iv, AuthData::Copy auth)
      : s_(std::move(s)), iv_(std::move(iv)), auth_(auth) {}

  Status Encode(std::vector<uint8_t>& out, std::span<const uint8_t> b) override {
    if (!send_) {
      // Part of the first write travels with the header and the rest follows as ordinary frames.
      // If PackAuth fails, send_ stays empty and the next Encode starts over with a new header.
      const size_t h = GetDataLength(b, s_->rand);
      if (auto st = PackAuth(out, b.first(h)); !st) return st;
      b = b.subspan(h);
    }
    while (!b.empty()) {
      const size_t n = std::min(b.size(), kMaxFramePayload);
      send_->Pack(out, b.first(n));
      b = b.subspan(n);
    }
    return Status();
  }

  Status Decode(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) override {
    // The receive keys come with the first packet, which the client always
    // writes before it reads.
    if (!recv_) return Fail("auth_chain decode before the first packet");
    return recv_->Unpack(dst, src);
  }

 private:
  // From start the header holds 4 random bytes, 8 bytes of client_hash, the masked id, the 16-byte
  // identity block and 4 bytes of server_hash; the first frame follows at offset 36.
  Status PackAuth(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
    std::array<uint8_t, 4> head{};
    if (auto st = crypto::RandomBytes(head); !st) return st;
    std::vector<uint8_t> check_key = iv_;
    check_key.insert(check_key.end(), s_->key.begin(), s_->key.end());
    const auto client_hash = tools::HmacMD5(check_key, head);
    // Both directions use the same RC4 key but need a cipher each, since each stream advances at
    // its own pace. They are made before out is touched, so a failure here adds nothing.
    auto send_rc4 = NewRC4(s_->user.key, client_hash);
    if (!send_rc4) return Fail(send_rc4.error());
    auto recv_rc4 = NewRC4(s_->user.key, client_hash);
    if (!recv_rc4) return Fail(recv_rc4.error());
    const size_t start = out.size();
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), client_hash.begin(), client_hash.begin() + 8);
    for (int i = 0; i < 4; ++i) out.push_back(s_->user.id[i] ^ client_hash[8 + i]);
    if (auto st = PutEncryptedData(out, auth_, s_->user.key, s_->salt, uint16_t(s_->overhead), 0);
        !st) {
      out.resize(start);
      return st;
    }
    // The hash covers the masked id and the identity block, offsets 12 to 31, so it has to wait
    // until both are written.
    const auto server_hash = tools::HmacMD5(s_->user.key, std::span(out).subspan(start + 12, 20));
    out.insert(out.end(), server_hash.begin(), server_hash.begin() + 4);
    send_.emplace(s_->user.key, client_hash, std::move(*send_rc4), &s_->padding, 0);
    recv_.emplace(s_->user.key, server_hash, std::move(*recv_rc4), &s_->padding, 2);
    send_->Pack(out, data);
    return Status();
  }

  std::shared_ptr<const Shared> s_;
  std::vector<uint8_t> iv_;
  AuthData::Copy auth_;
  std::optional<ChainFrames> send_;
  std::optional<ChainFrames> recv_;
};

using AuthChain = FramedProtocol<Shared, ChainCodec, EncodePacket, DecodePacket>;

// The cast is unchecked: p must come from NewAuthChain, or the behaviour is undefined.
const Shared& SharedOf(const Protocol& p) { return static_cast<const AuthChain&>(p).shared(); }

}  // namespace

ChainPadding::ChainPadding(bool b, std::span<const uint8_t> key, int o) : chain_b(b), overhead(o) {
  if (!chain_b) return;
  tools::XorShift128Plus g;
  g.InitFromBin(key);
  auto fill = [&g](std::vector<uint16_t>& list, uint64_t count) {
    // The three remainders can't be merged into one: 2200 gives 160 here, while 2200 % 1440 is
    // 760.
    for (uint64_t i = 0; i < count; ++i) list.push_back(uint16_t(g.Next() % 2340 % 2040 % 1440));
    std::sort(list.begin(), list.end());
  };
  // One generator serves both lists, each count drawn before its entries, so swapping these calls
  // would change every size and break agreement with the peer.
  fill(sizes, g.Next() % 8 + 4);
  fill(sizes2, g.Next() % 16 + 8);
}

size_t ChainPadding::Length(size_t n, std::span<const uint8_t, 16> hash,
                            tools::XorShift128Plus& g) const {
  if (!chain_b) {
    if (n > 1440) return 0;
    g.InitFromBinAndLength(hash, n);
    return Tail(n, g);
  }
  if (n >= 1440) return 0;
  g.InitFromBinAndLength(hash, n);
  // A negative overhead counts as 0; converted to size_t it would become a huge length.
  const size_t want = n + size_t(std::max(overhead, 0));
  // Picks a listed size that is at least want. With sizes 200, 500, 900, 1300 and want 604, p1 is
  // 2: a draw of 1 selects 1300 and gives 696, a draw of 2 runs off the list and moves on to
  // sizes2.
  const size_t p1 = std::lower_bound(sizes.begin(), sizes.end(), want) - sizes.begin();
  const size_t f1 = p1 + g.Next() % sizes.size();
  if (f1 < sizes.size()) return sizes[f1] - want;
  const size_t p2 = std::lower_bound(sizes2.begin(), sizes2.end(), want) - sizes2.begin();
  const size_t f2 = p2 + g.Next() % sizes2.size();
  if (f2 < sizes2.size()) return sizes2[f2] - want;
  // Past the end of the list, only the highest possible draw goes on to Tail. With 8 sizes, draws
  // 0 to 6 give no padding and 7 does.
  if (f2 < p2 + sizes2.size() - 1) return 0;
  return Tail(n, g);
}

// r must not be 0. The result is at most r - 1, so at least one byte of padding follows the
// payload.
size_t ChainPadding::StartPos(size_t r, tools::XorShift128Plus& g) {
  return size_t(g.Next() % 8589934609ull % r);
}

ChainFrames::ChainFrames(std::vector<uint8_t> user_key, std::array<uint8_t, 16> hash,
                         crypto::StreamCipher rc4, const ChainPadding* padding, size_t skip_first)
    : user_key_(std::move(user_key)),
      hash_(hash),
      rc4_(std::move(rc4)),
      padding_(padding),
      skip_first_(skip_first) {}

void ChainFrames::Pack(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  std::vector<uint8_t> enc(data.begin(), data.end());
  // RC4 has no block counter to run out of.
  (void)rc4_.Process(enc, enc);
  const auto key = FrameKey(user_key_, id_++);
  const size_t start = out.size();
  // The mask is the last two bytes of the previous tag: 7 bytes under a mask of 0x1234 give
  // 0x1233, sent as 33 12.
  const uint16_t len = uint16_t(data.size()) ^ uint16_t(hash_[14] | (hash_[15] << 8));
  out.push_back(uint8_t(len));
  out.push_back(uint8_t(len >> 8));
  const size_t r = padding_->Length(data.size(), hash_, g_);
  if (data.empty()) {
    tools::AppendRandBytes(out, r);
  } else if (r == 0) {
    out.insert(out.end(), enc.begin(), enc.end());
  } else {
    const size_t p = ChainPadding::StartPos(r, g_);
    tools::AppendRandBytes(out, p);
    out.insert(out.end(), enc.begin(), enc.end());
    tools::AppendRandBytes(out, r - p);
  }
  // All 16 bytes are kept for the next frame although only 2 are sent. This must come after the
  // mask and the padding, which use the old hash.
  hash_ = tools::HmacMD5(key, std::span(out).subspan(start));
  out.insert(out.end(), hash_.begin(), hash_.begin() + 2);
}

Status ChainFrames::Unpack(std::vector<uint8_t>& dst, std::vector<uint8_t>& src) {
  if (failed_) return Fail(failed_);
  size_t at = 0;
  while (src.size() - at > 4) {
    const uint8_t* f = src.data() + at;
    const size_t d = size_t((f[0] | (f[1] << 8)) ^ (hash_[14] | (hash_[15] << 8)));
    // An unfinished frame comes through here again on the next call with the same result, because
    // hash_, id_ and rc4_ change only once the tag has matched.
    const size_t r = padding_->Length(d, hash_, g_);
    // Refusing the length now, before the frame is complete, keeps a garbled one from making the
    // caller buffer without end. 4095 still passes.
    if (d + r >= 4096) return Failed(src, "auth_chain decode data wrong length");
    if (src.size() - at < d + r + 4) break;
    const auto tag = tools::HmacMD5(FrameKey(user_key_, id_), std::span(f, d + r + 2));
    if (std::memcmp(tag.data(), f + d + r + 2, 2) != 0) {
      return Failed(src, "auth_chain decode data wrong checksum");
    }
    const size_t skip = id_ == 1 ? skip_first_ : 0;
    // A first frame too short for its leading bytes is as broken as a bad
    // tag.
    if (d < skip) return Failed(src, "auth_chain decode data wrong length");
    hash_ = tag;
    size_t p = 2;
    if (d > 0 && r > 0) p += ChainPadding::StartPos(r, g_);
    std::vector<uint8_t> payload(f + p, f + p + d);
    (void)rc4_.Process(payload, payload);
    // The skipped bytes are deciphered too, otherwise the RC4 stream would fall out of step for
    // the rest of the connection.
    dst.insert(dst.end(), payload.begin() + skip, payload.end());
    ++id_;
    at += d + r + 4;
  }
  src.erase(src.begin(), src.begin() + at);
  return Status();
}

// Frames accepted earlier in the same call stay in dst; only the unread input is dropped.
Status ChainFrames::Failed(std::vector<uint8_t>& src, const char* text) {
  // Later bytes are never handed out unchecked: the error stays.
  failed_ = lib::runtime::Error::New(text);
  src.clear();
  return Fail(failed_);
}

std::vector<uint8_t> ChainRC4Key(std::span<const uint8_t> user_key, std::span<const uint8_t> hash) {
  return shadowsocks::core::Kdf(Base64Std(user_key) + Base64Std(hash), 16);
}

std::shared_ptr<const Protocol> NewAuthChain(const Base& base, bool chain_b, Random rand) {
  if (!rand) rand = &tools::FastRandom;
  auto s = std::make_shared<Shared>(base, chain_b);
  s->key = base.Key;
  s->overhead = base.Overhead;
  // The name goes into the key of the identity block, so the two protocols can't read each other's
  // headers.
  s->salt = chain_b ? "auth_chain_b" : "auth_chain_a";
  // auth_chain takes the key text as it stands.
  s->user = InitUserData(base, s->salt, [](std::span<const uint8_t> piece) {
    return std::vector<uint8_t>(piece.begin(), piece.end());
  });
  s->rand = rand;
  s->auth = std::make_shared<AuthData>(rand);
  return std::make_shared<const AuthChain>(std::move(s));
}

std::unique_ptr<Codec> NewAuthChainCodec(const Protocol& p, std::vector<uint8_t> iv) {
  return static_cast<const AuthChain&>(p).NewCodec(std::move(iv));
}

const UserData& AuthChainUser(const Protocol& p) { return SharedOf(p).user; }

const ChainPadding& AuthChainPadding(const Protocol& p) { return SharedOf(p).padding; }

Status EncodeChainPacket(const Protocol& p, std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  return EncodePacket(SharedOf(p), out, b);
}

Result<size_t> DecodeChainPacket(const Protocol& p, std::span<uint8_t> b) {
  return DecodePacket(SharedOf(p), b);
}

}  // namespace tarvok::transport::ssr::protocol
