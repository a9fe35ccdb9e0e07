// The 2022 packet codecs of both sides.
//
// AES methods: a 16-byte header (session id, packet id) encrypted as one AES
// block, identity headers, then the body sealed under the session's subkey
// with the header's last 12 plain bytes as nonce. ChaCha methods: a random
// 24-byte nonce, then ids and body sealed together under the key itself.
#include <algorithm>
#include <cstring>

#include "common/utils/random.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/secret.h"
#include "lib/runtime/error.h"
#include "transport/shadowsocks/ss2022/codec.h"
#include "transport/socks5/addr.h"

namespace tarvok::transport::shadowsocks::ss2022 {

namespace {

namespace crypto = lib::crypto;
using lib::runtime::ErrShortBuffer;
using lib::runtime::Fail;

constexpr size_t kXNonce = 24;
constexpr size_t kIds = 16;
// Bound on a whole datagram, with header, nonce and tag counted in; MaxPacketPlaintext subtracts
// those from it.
constexpr size_t kMaxPacket = 65536;

// Big-endian by shifts, so the bytes don't depend on the host: 1 becomes seven zero bytes and then
// 01. GetU64 is the inverse; both need 8 bytes at p.
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) *p++ = uint8_t(v >> (8 * i));
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

uint64_t RandomId() {
  uint8_t b[8];
  if (!crypto::RandomBytes(b)) return common::utils::FastRandomUint64();
  return GetU64(b);
}

// DNS queries are short and tell-tale: they are padded.
size_t PaddingFor(std::span<const uint8_t> plaintext) {
  // The plaintext starts with a socks5 address whose last two bytes are the port, high byte first.
  // If no address can be split off, the packet just goes unpadded.
  auto addr = socks5::SplitAddr(plaintext);
  if (addr.Empty()) return 0;
  const uint8_t* port = addr.data() + addr.size() - 2;
  if ((port[0] << 8 | port[1]) != 53) return 0;
  // Gives 1 to 900 bytes; Seal may still cut this down to the room left in its buffer.
  return 1 + common::utils::FastRandomUint64() % kMaxPadding;
}

// Size of the fields before the padding: type, timestamp, client session (replies only) and
// padding length. That makes 11 bytes for a request and 19 for a reply.
size_t BodyHeader(bool reply) { return 1 + 8 + (reply ? 8 : 0) + 2; }

// Writes type, timestamp, [client session], padding length, padding and
// the plaintext at p.
void PutBody(uint8_t* p, uint8_t type, int64_t now, const uint64_t* client_session,
             size_t padding, std::span<const uint8_t> plaintext) {
  *p++ = type;
  // The signed seconds travel as their 64-bit pattern; ParseBody casts them back, so negative
  // values survive.
  PutU64(p, uint64_t(now));
  p += 8;
  if (client_session) {
    PutU64(p, *client_session);
    p += 8;
  }
  *p++ = uint8_t(padding >> 8);
  *p++ = uint8_t(padding);
  std::memset(p, 0, padding);
  p += padding;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!plaintext.empty()) std::memcpy(p, plaintext.data(), plaintext.size());
}

// The parsed fields of an opened body. plaintext is a view into the buffer that was parsed, and
// client_session stays 0 for a request.
struct Body {
  uint8_t type = 0;
  int64_t timestamp = 0;
  uint64_t client_session = 0;
  std::span<uint8_t> plaintext;
};
Result<Body> ParseBody(std::span<uint8_t> b, bool reply) {
  // Covers the fixed fields up to and including the padding length, so the reads below need no
  // further checks.
  if (b.size() < BodyHeader(reply)) return Fail(ErrBadHeader());
  Body out;
  out.type = b[0];
  out.timestamp = int64_t(GetU64(&b[1]));
  size_t at = 9;
  if (reply) {
    out.client_session = GetU64(&b[at]);
    at += 8;
  }
  const size_t padding = size_t(b[at]) << 8 | b[at + 1];
  at += 2;
  // The padding length is the sender's claim. In a request body of 27 bytes, 16 bytes of padding
  // end exactly at the end and leave an empty plaintext, while 17 are refused.
  if (b.size() < at + padding) return Fail(ErrBadHeader());
  out.plaintext = b.subspan(at + padding);
  return out;
}

Status AesEncrypt(std::span<const uint8_t> key, std::span<uint8_t> block) {
  auto c = crypto::BlockCipher::New(crypto::BlockAlgorithm::kAes, key);
  if (!c) return Fail(c.error());
  c->Encrypt(block, block);
  return Status();
}
// A bare block has no tag, so a wrong key yields meaningless ids and no error here; it is the AEAD
// over the body that then fails to open.
Status AesDecrypt(std::span<const uint8_t> key, std::span<uint8_t> block) {
  auto c = crypto::BlockCipher::New(crypto::BlockAlgorithm::kAes, key);
  if (!c) return Fail(c.error());
  c->Decrypt(block, block);
  return Status();
}

// Seals ids + body into out. aes: ids in a block of their own and the body
// under `session` (may be null for ChaCha); chacha: under `packet` with a
// random nonce. eih: identity headers (AES only).
Result<std::span<uint8_t>> Seal(const Method& m, crypto::Aead& aead, std::span<const uint8_t> key,
                                std::span<uint8_t> out, uint64_t session, uint64_t packet_id,
                                uint8_t type, int64_t now, const uint64_t* client_session,
                                std::span<const uint8_t> plaintext, bool with_identity) {
  uint8_t ids[kIds];
  PutU64(ids, session);
  PutU64(ids + 8, packet_id);
  // The pointer doubles as the direction: only a reply names the client's session, and a reply is
  // not padded.
  const bool reply = client_session != nullptr;
  size_t padding = reply ? 0 : PaddingFor(plaintext);
  // Each key but the last gets a header naming the key after it, so three keys take two headers,
  // 32 bytes.
  const size_t eih = with_identity && m.IsAes() ? kIds * (m.Keys().size() - 1) : 0;
  const size_t front = m.IsAes() ? kIds + eih : kXNonce + kIds;
  const size_t fixed = front + BodyHeader(reply) + plaintext.size() + kTagSize;
  if (fixed > out.size()) return Fail(ErrShortBuffer());
  // Padding gives way before the plaintext does. With one AES key and 100 bytes of plaintext,
  // fixed is 16 + 11 + 100 + 16 = 143, so a 200-byte buffer leaves at most 57 bytes for padding.
  padding = std::min(padding, out.size() - fixed);
  const size_t body_len = BodyHeader(reply) + padding + plaintext.size();
  if (m.IsAes()) {
    uint8_t* body = out.data() + front;
    PutBody(body, type, now, client_session, padding, plaintext);
    // Sealed in place, with the tag landing behind the body. The nonce is the last 4 bytes of the
    // session id plus the packet id; it differs between packets of a session because the callers
    // count the packet id up.
    auto sealed = aead.Seal(out.subspan(front), std::span<const uint8_t>(ids + 4, 12),
                            std::span<const uint8_t>(body, body_len));
    if (!sealed) return Fail(sealed.error());
    if (eih) {
      auto headers = m.PacketIdentityHeaders(std::span<const uint8_t, 16>(ids, 16));
      if (!headers) return Fail(headers.error());
      std::memcpy(out.data() + kIds, headers->data(), eih);
    }
    // Only the copy in out is encrypted. ids has to stay plain, as the nonce and the identity
    // headers are both computed from it.
    std::memcpy(out.data(), ids, kIds);
    if (auto st = AesEncrypt(key, out.first(kIds)); !st) return Fail(st.error());
    return out.first(front + *sealed);
  }
  auto nonce = out.first(kXNonce);
  // All ChaCha sessions share one key, so the nonce can't be built from a per-session counter; it
  // is drawn anew for each packet and sent in clear in front.
  if (auto st = crypto::RandomBytes(nonce); !st) return Fail(st.error());
  uint8_t* body = out.data() + kXNonce;
  std::memcpy(body, ids, kIds);
  PutBody(body + kIds, type, now, client_session, padding, plaintext);
  auto sealed = aead.Seal(out.subspan(kXNonce), nonce, std::span<const uint8_t>(body, kIds + body_len));
  if (!sealed) return Fail(sealed.error());
  return out.first(kXNonce + *sealed);
}

}  // namespace

// Counts the request layout without padding. With one AES key that is 65536 - 16 - 11 - 16 = 65493
// bytes, for ChaCha 65536 - 40 - 11 - 16 = 65469; each further AES key costs another 16.
size_t MaxPacketPlaintext(const Method& m) {
  const size_t front = m.IsAes() ? kIds * m.Keys().size() : kXNonce + kIds;
  return kMaxPacket - front - BodyHeader(false) - kTagSize;
}

ClientPackets::ClientPackets(std::shared_ptr<const Method> method, Clock clock)
    : method_(std::move(method)), clock_(std::move(clock)), session_id_(RandomId()) {}

Result<std::span<uint8_t>> ClientPackets::Pack(std::span<uint8_t> out,
                                               std::span<const uint8_t> plaintext) {
  std::lock_guard lock(mu_);
  // Built on first use and kept, since the session id is fixed for the object's life. For AES it
  // holds the session's subkey; for ChaCha it holds the key itself, which is why Unpack can open
  // replies with it too.
  if (!seal_) {
    uint8_t sid[8];
    PutU64(sid, session_id_);
    auto aead = method_->IsAes() ? method_->SessionAead(method_->UserKey(), sid)
                                 : method_->PacketAead(method_->UserKey());
    if (!aead) return Fail(aead.error());
    seal_ = std::make_unique<crypto::Aead>(std::move(*aead));
  }
  // The first key encrypts the header: the first relay must read it.
  auto packed = Seal(*method_, *seal_, method_->Keys().front(), out, session_id_, packet_id_,
                     kClientType, UnixSeconds(clock_), nullptr, plaintext, true);
  // Advances only when a packet was produced, so a buffer that is too short does not use up an id.
  if (packed) ++packet_id_;
  return packed;
}

// Opens the packet in place and returns a view into it: the buffer must outlive the result, and
// the same bytes can't be unpacked twice. A server session is remembered only after its packet has
// opened and its header has passed.
Result<std::span<uint8_t>> ClientPackets::Unpack(std::span<uint8_t> packet) {
  const Method& m = *method_;
  const auto& key = m.UserKey();
  std::lock_guard lock(mu_);
  uint8_t ids[kIds];
  std::span<uint8_t> body;
  std::unique_ptr<crypto::Aead> fresh;
  crypto::Aead* aead = nullptr;
  Remote* remote = nullptr;
  if (m.IsAes()) {
    // The smallest AES reply is 16 + 19 + 16 = 51 bytes.
    if (packet.size() < kIds + BodyHeader(true) + kTagSize) return Fail(core::ErrShortPacket());
    std::memcpy(ids, packet.data(), kIds);
    if (auto st = AesDecrypt(key, ids); !st) return Fail(st.error());
    const uint64_t sid = GetU64(ids);
    // Two server sessions are kept so that packets still under way from the former one open after
    // a switch.
    if (current_.valid && current_.id == sid) {
      remote = &current_;
    } else if (previous_.valid && previous_.id == sid) {
      remote = &previous_;
    } else {
      // An unknown session's AEAD stays local for now; it moves into current_ only once the packet
      // has proved genuine.
      auto made = m.SessionAead(key, std::span<const uint8_t>(ids, 8));
      if (!made) return Fail(made.error());
      fresh = std::make_unique<crypto::Aead>(std::move(*made));
    }
    aead = remote ? remote->aead.get() : fresh.get();
    auto sealed = packet.subspan(kIds);
    auto opened = aead->Open(sealed, std::span<const uint8_t>(ids + 4, 12), sealed);
    if (!opened) return Fail(opened.error());
    body = sealed.first(*opened);
  } else {
    if (packet.size() < kXNonce + kIds + BodyHeader(true) + kTagSize) {
      return Fail(core::ErrShortPacket());
    }
    // A reply can be unpacked before anything was packed, so the AEAD may have to be made here.
    if (!seal_) {
      auto made = m.PacketAead(key);
      if (!made) return Fail(made.error());
      seal_ = std::make_unique<crypto::Aead>(std::move(*made));
    }
    auto sealed = packet.subspan(kXNonce);
    auto opened = seal_->Open(sealed, packet.first(kXNonce), sealed);
    if (!opened) return Fail(opened.error());
    std::memcpy(ids, sealed.data(), kIds);
    // Can't underflow: the length check above left room for the ids and the body header besides
    // the tag.
    body = sealed.subspan(kIds, *opened - kIds);
    const uint64_t sid = GetU64(ids);
    if (current_.valid && current_.id == sid) {
      remote = &current_;
    } else if (previous_.valid && previous_.id == sid) {
      remote = &previous_;
    }
  }
  auto parsed = ParseBody(body, true);
  if (!parsed) return Fail(parsed.error());
  if (parsed->type != kServerType) return Fail(ErrBadHeaderType());
  if (!InWindow(parsed->timestamp, UnixSeconds(clock_))) return Fail(ErrBadTimestamp());
  // A reply meant for another client with the same key opens just as well; only this id tells them
  // apart.
  if (parsed->client_session != session_id_) return Fail(ErrBadHeader());
  if (!remote) {
    // A new server session (the server restarted or moved): the oldest one
    // known is forgotten.
    previous_ = std::move(current_);
    // Starts the new session with an empty replay window instead of whatever the move left behind.
    current_ = Remote{};
    current_.valid = true;
    current_.id = GetU64(ids);
    // Null for the ChaCha methods, which open through seal_ and never read this field.
    current_.aead = std::move(fresh);
    remote = &current_;
  }
  // Comes last because Check marks the id: a packet refused earlier must not use up the id of a
  // genuine one.
  if (!remote->window.Check(GetU64(ids + 8))) return Fail(ErrReplayedPacket());
  return parsed->plaintext;
}

ServerPackets::ServerPackets(std::shared_ptr<const ServerConfig> config, size_t max_sessions)
    : config_(std::move(config)), max_sessions_(max_sessions) {}

// Like the client's Unpack it works in place and returns a view into packet. The session table is
// touched only after the body has opened and its type and timestamp have passed.
Result<ServerPackets::Received> ServerPackets::Unpack(std::span<uint8_t> packet) {
  const Method& m = *config_->method;
  const auto& own = m.UserKey();
  std::lock_guard lock(mu_);
  uint8_t ids[kIds];
  std::span<uint8_t> body;
  std::vector<uint8_t> user_key;
  std::unique_ptr<crypto::Aead> fresh;
  Session* session = nullptr;
  if (m.IsAes()) {
    // With users configured the packet must carry one identity header, which raises the minimum
    // from 43 to 59 bytes.
    const size_t eih = config_->users.empty() ? 0 : kIds;
    if (packet.size() < kIds + eih + BodyHeader(false) + kTagSize) {
      return Fail(core::ErrShortPacket());
    }
    std::memcpy(ids, packet.data(), kIds);
    if (auto st = AesDecrypt(own, ids); !st) return Fail(st.error());
    user_key = own;
    if (eih) {
      std::array<uint8_t, 16> hash;
      std::memcpy(hash.data(), packet.data() + kIds, kIds);
      if (auto st = AesDecrypt(own, hash); !st) return Fail(st.error());
      // Undoes the XOR with the plain ids that PacketIdentityHeaders applied, leaving the hash
      // under which AddUser stored the key.
      for (size_t k = 0; k < kIds; ++k) hash[k] ^= ids[k];
      auto user = config_->users.find(hash);
      if (user == config_->users.end()) return Fail(ErrUnknownIdentity());
      user_key = user->second;
    }
    const uint64_t sid = GetU64(ids);
    // The key is compared as well, because two users may pick the same session id and their
    // subkeys would differ.
    if (auto it = sessions_.find(sid); it != sessions_.end() && it->second.user_key == user_key) {
      session = &it->second;
    } else {
      auto made = m.SessionAead(user_key, std::span<const uint8_t>(ids, 8));
      if (!made) return Fail(made.error());
      fresh = std::make_unique<crypto::Aead>(std::move(*made));
    }
    crypto::Aead* aead = session ? session->open.get() : fresh.get();
    auto sealed = packet.subspan(kIds + eih);
    auto opened = aead->Open(sealed, std::span<const uint8_t>(ids + 4, 12), sealed);
    if (!opened) return Fail(opened.error());
    body = sealed.first(*opened);
  } else {
    if (packet.size() < kXNonce + kIds + BodyHeader(false) + kTagSize) {
      return Fail(core::ErrShortPacket());
    }
    auto made = m.PacketAead(own);
    if (!made) return Fail(made.error());
    auto sealed = packet.subspan(kXNonce);
    auto opened = made->Open(sealed, packet.first(kXNonce), sealed);
    if (!opened) return Fail(opened.error());
    std::memcpy(ids, sealed.data(), kIds);
    body = sealed.subspan(kIds, *opened - kIds);
    user_key = own;
    // The ChaCha clients share one key, so the session id alone selects the entry.
    if (auto it = sessions_.find(GetU64(ids)); it != sessions_.end()) session = &it->second;
  }
  auto parsed = ParseBody(body, false);
  if (!parsed) return Fail(parsed.error());
  if (parsed->type != kClientType) return Fail(ErrBadHeaderType());
  if (!InWindow(parsed->timestamp, UnixSeconds(config_->clock))) return Fail(ErrBadTimestamp());
  const uint64_t sid = GetU64(ids);
  if (!session) {
    // Makes room by dropping the session whose last accepted packet is the oldest, found by a
    // linear scan over the ticks.
    if (sessions_.size() >= max_sessions_) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      sessions_.erase(oldest);
    }
    Session s;
    s.user_key = user_key;
    s.server_id = RandomId();
    uint8_t server_sid[8];
    PutU64(server_sid, s.server_id);
    // For AES the AEAD that just opened the packet is reused; fresh is null for ChaCha, which gets
    // one under the key itself.
    auto open = fresh ? Result<crypto::Aead>(std::move(*fresh)) : m.PacketAead(user_key);
    auto seal = m.IsAes() ? m.SessionAead(user_key, server_sid) : m.PacketAead(user_key);
    if (!open) return Fail(open.error());
    if (!seal) return Fail(seal.error());
    s.open = std::make_unique<crypto::Aead>(std::move(*open));
    s.seal = std::make_unique<crypto::Aead>(std::move(*seal));
    // The id may already be present under another user's key; that entry is then replaced.
    session = &sessions_.insert_or_assign(sid, std::move(s)).first->second;
  }
  if (!session->window.Check(GetU64(ids + 8))) return Fail(ErrReplayedPacket());
  // A counter instead of the clock gives each accepted packet a distinct place in the eviction
  // order.
  session->used = ++tick_;
  return Received{sid, parsed->plaintext};
}

// Answers only sessions that Unpack has created and not evicted since. Packing does not advance
// `used`, so a session stays young only through packets it receives.
Result<std::span<uint8_t>> ServerPackets::Pack(std::span<uint8_t> out, uint64_t client_session,
                                               std::span<const uint8_t> plaintext) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(client_session);
  if (it == sessions_.end()) return Fail(ErrUnknownIdentity());
  Session& s = it->second;
  // The header is encrypted under the user's own key too, and no identity headers are added, as
  // the client reads the reply with that key.
  auto packed = Seal(*config_->method, *s.seal, s.user_key, out, s.server_id, s.next_packet,
                     kServerType, UnixSeconds(config_->clock), &client_session, plaintext, false);
  if (packed) ++s.next_packet;
  return packed;
}

}  // namespace tarvok::transport::shadowsocks::ss2022
