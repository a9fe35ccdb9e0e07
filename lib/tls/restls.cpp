/*
 * Carries a password-keyed proof in the session ID of a TLS hello, and data in records that look
 * like TLS application data. All hashes are BLAKE3 keyed with RestlsTrafficKey's result, so both
 * ends need the same password. The Stamp functions write the proof into a finished hello and the
 * Check functions recompute it, with separate versions for TLS 1.2 and 1.3. RestlsSeal and
 * RestlsOpen mirror each other and keep no state: the caller supplies the server random, direction
 * and record number, and both ends must agree on them.
 */
#include "lib/tls/restls.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "lib/crypto/blake3.h"
#include "lib/crypto/secret.h"
#include "lib/tls/messages.h"
#include "lib/tls/types.h"

namespace tarvok::lib::tls {

namespace {

constexpr size_t kHeader = 5;
constexpr size_t kAuthSize = 8;
constexpr size_t kRestlsHeader = kAuthSize + 4;  // AUTH, masked length, masked command
constexpr size_t kNonceSize = 8;
constexpr size_t kIDSize = 32;
constexpr size_t kProofSize = 16;
constexpr std::string_view kClientMagic = "client-to-server";
constexpr std::string_view kServerMagic = "server-to-client";

// A view, not a copy: it is valid only as long as the characters behind s.
ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

crypto::Blake3 Keyed(const RestlsKey& key) { return crypto::Blake3::Keyed(std::span<const uint8_t, 32>(key)); }

// Gives a value from 0 to bound - 1, and 0 for a bound of 0, which would otherwise divide by zero.
uint32_t Uniform(uint32_t bound) {
  if (bound == 0) return 0;
  uint32_t r = 0;
  (void)crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
  return r % bound;
}

// The whole text must be one decimal number that fits in 32 bits: an empty text, "12x" and "-1"
// are all errors.
Result<uint32_t> Number(std::string_view text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(std::string("restls: bad script number \"") + std::string(text) + "\"");
  }
  return v;
}

// B(dir, n) = random || magic || n, the start of every per-record hash.
crypto::Blake3 RecordHash(const RestlsKey& key, const Random& sr, RestlsDirection dir, uint64_t n) {
  auto h = Keyed(key);
  h.Update(sr);
  h.Update(AsBytes(dir == RestlsDirection::kClientToServer ? kClientMagic : kServerMagic));
  uint8_t counter[8];
  // Big-endian, so n = 258 is hashed as 00 00 00 00 00 00 01 02.
  for (int i = 0; i < 8; ++i) counter[i] = uint8_t(n >> (56 - 8 * i));
  h.Update(counter);
  return h;
}

// base is taken by value, so the caller can go on to use the same starting state for Auth. At most
// the first 32 bytes of the body count, and a shorter or empty body is hashed as it is. Two of the
// four bytes mask the length, the other two the command.
std::array<uint8_t, 4> Mask(crypto::Blake3 base, ByteView body) {
  base.Update(body.first(std::min<size_t>(32, body.size())));
  auto d = base.Finalize();
  return {d[0], d[1], d[2], d[3]};
}

// Unlike Mask, this covers the whole body, and also the header and the already masked fields, so a
// change to any of them alters the result. The hash is cut to its first 8 bytes.
std::array<uint8_t, kAuthSize> Auth(crypto::Blake3 base, ByteView finished, ByteView header,
                                    ByteView masked, ByteView body) {
  base.Update(finished);
  base.Update(header);
  base.Update(masked);
  base.Update(body);
  auto d = base.Finalize();
  std::array<uint8_t, kAuthSize> out{};
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

// The key shares and PSK identities of a hello, as the proof hashes them.
std::optional<Bytes> ProofInput(ByteView hello_msg) {
  // The callers address the session ID by a fixed offset, so anything but a ClientHello with a
  // 32-byte ID is refused here.
  if (hello_msg.size() < 4 || hello_msg[0] != uint8_t(HandshakeType::kClientHello)) return std::nullopt;
  auto hello = ParseClientHello(hello_msg.subspan(4));
  if (!hello || hello->session_id.size() != kIDSize) return std::nullopt;
  Bytes in;
  // Key shares are hashed before PSK identities whatever the order of the extensions in the hello,
  // and a missing extension adds nothing. Each share goes in as its group and key bytes, without
  // the length.
  if (const Extension* ks = FindExtension(hello->extensions, kExtKeyShare)) {
    Reader r(ks->data);
    Reader list;
    if (!r.Nested16(&list)) return std::nullopt;
    while (!list.Empty()) {
      uint16_t group;
      ByteView kx;
      if (!list.U16(&group) || !list.Prefixed16(&kx)) return std::nullopt;
      in.push_back(uint8_t(group >> 8));
      in.push_back(uint8_t(group));
      in.insert(in.end(), kx.begin(), kx.end());
    }
  }
  if (const Extension* psk = FindExtension(hello->extensions, kExtPreSharedKey)) {
    Reader r(psk->data);
    Reader ids;
    if (!r.Nested16(&ids)) return std::nullopt;
    while (!ids.Empty()) {
      ByteView id;
      uint32_t age;
      // The age is read only to reach the next identity. The binders after the list stay out as
      // well: TLS 1.3 computes them over the hello including its session ID, so they cannot feed
      // into that ID.
      if (!ids.Prefixed16(&id) || !ids.U32(&age)) return std::nullopt;
      in.insert(in.end(), id.begin(), id.end());
    }
  }
  return in;
}

// The slot layout of the TLS 1.2 proof: (offset, size) per curve, and the
// ticket's slot when there is one.
struct Slots12 {
  std::array<std::pair<size_t, size_t>, 3> curve;
  std::optional<std::pair<size_t, size_t>> ticket;
};

std::optional<std::pair<Slots12, Bytes>> Layout12(ByteView hello_msg) {
  if (hello_msg.size() < 4 || hello_msg[0] != uint8_t(HandshakeType::kClientHello)) return std::nullopt;
  auto hello = ParseClientHello(hello_msg.subspan(4));
  if (!hello || hello->session_id.size() != kIDSize) return std::nullopt;
  const Extension* t = FindExtension(hello->extensions, kExtSessionTicket);
  // An empty ticket extension only announces support, so it counts as no ticket. The three curves
  // then share all 32 bytes as 11 + 11 + 10; with a ticket there are four slots of 8.
  if (!t || t->data.empty()) return std::pair{Slots12{{{{0, 11}, {11, 11}, {22, 10}}}, std::nullopt}, Bytes{}};
  return std::pair{Slots12{{{{0, 8}, {8, 8}, {16, 8}}}, std::pair<size_t, size_t>{24, 8}}, t->data};
}

// The index has to follow the order of the points in StampRestlsSessionID12, or a proof would be
// looked up in another curve's slot.
int CurveIndex(uint16_t group) {
  switch (group) {
    case kGroupX25519: return 0;
    case kGroupSecp256r1: return 1;
    case kGroupSecp384r1: return 2;
    default: return -1;
  }
}

}  // namespace

// The context string is part of the derivation, so both ends must use exactly this one to get the
// same key.
RestlsKey RestlsTrafficKey(std::string_view password) {
  RestlsKey key{};
  crypto::Blake3DeriveKey("restls-traffic-key", AsBytes(password), key);
  return key;
}

// Turns a comma-separated script into lines of the form length, optional ~ or ? with a second
// number, optional < with a count. "250~50<1" gives length 250, spread 50, response 1; "300?100"
// gives a fixed length between 300 and 399. An empty script gives no lines, but an empty entry, as
// after a trailing comma, is an error.
Result<std::vector<RestlsLine>> ParseRestlsScript(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  std::vector<RestlsLine> out;
  if (compact.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = compact.find(',', start);
    // Without a further comma, comma is npos and the count is huge; substr cuts it to the rest of
    // the text.
    std::string_view token = std::string_view(compact).substr(start, comma - start);
    RestlsLine line;
    if (auto lt = token.find('<'); lt != std::string_view::npos) {
      auto n = Number(token.substr(lt + 1));
      if (!n) return Fail(n.error());
      if (*n > 254) return Fail("restls: a script asks back at most 254 records");
      line.response = uint8_t(*n);
      token = token.substr(0, lt);
    }
    const size_t op = token.find_first_of("~?");
    auto a = Number(token.substr(0, op));
    if (!a) return Fail(a.error());
    uint32_t b = 0;
    if (op != std::string_view::npos) {
      auto parsed = Number(token.substr(op + 1));
      if (!parsed) return Fail(parsed.error());
      b = *parsed;
    }
    // Added in 64 bits so that two large numbers cannot wrap around and pass. The bound also makes
    // the casts to uint16_t below lossless.
    if (uint64_t(*a) + b >= 65535) return Fail("restls: a script length must stay below 65535");
    line.length = uint16_t(*a);
    if (op != std::string_view::npos && token[op] == '?') {
      line.length = uint16_t(*a + Uniform(b));  // drawn once, at load
    } else {
      line.spread = uint16_t(b);
    }
    out.push_back(line);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::shared_ptr<const RestlsConfig>> NewRestlsConfig(std::string_view server_name,
                                                            std::string_view password,
                                                            std::string_view version_hint,
                                                            std::string_view script,
                                                            std::string_view fingerprint) {
  auto cfg = std::make_shared<RestlsConfig>();
  // The hint is matched without regard to case, whereas the fingerprint below is compared as
  // written, and any other value takes the last branch.
  std::string hint(version_hint);
  std::ranges::transform(hint, hint.begin(), [](unsigned char c) { return std::tolower(c); });
  if (hint != "tls12" && hint != "tls13") {
    return Fail("invalid version hint: should be either tls12 or tls13");
  }
  cfg->tls12 = hint == "tls12";
  auto lines = ParseRestlsScript(script.empty() ? kDefaultRestlsScript : script);
  if (!lines) return Fail(lines.error());
  cfg->script = std::move(*lines);
  cfg->server_name = std::string(server_name);
  cfg->key = RestlsTrafficKey(password);
  cfg->session_cache = NewLRUClientSessionCache(kRestlsSessionCacheSize);
  if (fingerprint == "chrome") {
    cfg->hello = {"Chrome", "133"};
  } else if (fingerprint == "firefox") {
    cfg->hello = {"Firefox", "120"};
  } else if (fingerprint == "safari") {
    cfg->hello = {"Safari", "16.0"};
  } else if (fingerprint == "ios") {
    cfg->hello = {"iOS", "14"};
  } else {
    cfg->hello = {"Chrome", "106"};
  }
  return std::shared_ptr<const RestlsConfig>(std::move(cfg));
}

// Overwrites the session ID in place: 16 bytes of proof, then 16 random ones. The proof does not
// cover the ID, so the stamp leaves its own input unchanged. It has to come before anything
// computed over the whole hello, such as PSK binders.
Status StampRestlsSessionID(const RestlsKey& key, std::span<uint8_t> hello_msg) {
  auto in = ProofInput(hello_msg);
  if (!in) return Fail("restls: hello has no 32-byte session ID");
  auto h = Keyed(key);
  h.Update(*in);
  auto proof = h.Finalize();
  auto id = hello_msg.subspan(kHelloSessionIDOffset, kIDSize);
  std::copy_n(proof.begin(), kProofSize, id.begin());
  return crypto::RandomBytes(id.subspan(kProofSize));
}

bool CheckRestlsSessionID(const RestlsKey& key, ByteView hello_msg) {
  auto in = ProofInput(hello_msg);
  if (!in) return false;
  auto h = Keyed(key);
  h.Update(*in);
  auto proof = h.Finalize();
  // Differences are gathered over all the bytes before the one decision, so the time taken does
  // not show how many leading bytes matched.
  uint8_t diff = 0;
  for (size_t i = 0; i < kProofSize; ++i) diff |= uint8_t(proof[i] ^ hello_msg[kHelloSessionIDOffset + i]);
  return diff == 0;
}

// Fills one slot per curve, so that the proof can later be checked for whichever curve is used,
// and a last slot for the ticket if the hello has one.
Status StampRestlsSessionID12(const RestlsKey& key, std::span<uint8_t> hello_msg, const RestlsPoints& points) {
  auto layout = Layout12(hello_msg);
  if (!layout) return Fail("restls: hello has no 32-byte session ID");
  auto id = hello_msg.subspan(kHelloSessionIDOffset, kIDSize);
  const Bytes* pts[3] = {&points.x25519, &points.p256, &points.p384};
  auto fill = [&](std::pair<size_t, size_t> slot, ByteView what) -> Status {
    auto out = id.subspan(slot.first, slot.second);
    // A curve without a point gets random bytes, so its slot looks no different from a filled one.
    if (what.empty()) return crypto::RandomBytes(out);
    auto h = Keyed(key);
    h.Update(what);
    auto d = h.Finalize();
    std::copy_n(d.begin(), out.size(), out.begin());
    return {};
  };
  for (int i = 0; i < 3; ++i) {
    if (auto st = fill(layout->first.curve[i], *pts[i]); !st) return st;
  }
  if (layout->first.ticket) return fill(*layout->first.ticket, layout->second);
  return {};
}

// Compares only the slot of the given group: 11 bytes, or 10 for secp384r1, and 8 for each curve
// when the hello carries a ticket. A group outside the three or an empty point fails.
bool CheckRestlsSessionID12(const RestlsKey& key, ByteView hello_msg, uint16_t group, ByteView point) {
  auto layout = Layout12(hello_msg);
  const int i = CurveIndex(group);
  if (!layout || i < 0 || point.empty()) return false;
  auto [off, size] = layout->first.curve[i];
  auto h = Keyed(key);
  h.Update(point);
  auto d = h.Finalize();
  uint8_t diff = 0;
  for (size_t j = 0; j < size; ++j) diff |= uint8_t(d[j] ^ hello_msg[kHelloSessionIDOffset + off + j]);
  return diff == 0;
}

// Depends on nothing but the key and the server random, so it is the same for a whole connection.
std::array<uint8_t, 16> RestlsServerMask(const RestlsKey& key, const Random& server_random) {
  auto h = Keyed(key);
  h.Update(server_random);
  auto d = h.Finalize();
  std::array<uint8_t, 16> out{};
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

Bytes RestlsSeal(const RestlsKey& key, const Random& sr, RestlsDirection dir, uint64_t n,
                 ByteView data, ByteView padding, uint8_t response, ByteView finished,
                 std::optional<uint64_t> nonce) {
  const size_t hdr = kHeader + (nonce ? kNonceSize : 0);
  // The record length counts everything after the 5-byte header: 100 bytes of data and 50 of
  // padding give 12 + 150 = 162, or 170 with a nonce. It has to fit in 16 bits.
  const size_t len = hdr - kHeader + kRestlsHeader + data.size() + padding.size();
  Bytes out{0x17, 0x03, 0x03, uint8_t(len >> 8), uint8_t(len)};
  if (nonce) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(*nonce >> (56 - 8 * i)));
  }
  // Leaves a gap for AUTH and the masked fields. They are filled from back to front: the mask
  // needs the body, and AUTH needs the masked fields.
  out.resize(hdr + kRestlsHeader);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), padding.begin(), padding.end());
  // This view and masked point into out, so out must not grow from here on.
  ByteView body = ByteView(out).subspan(hdr + kRestlsHeader);
  auto base = RecordHash(key, sr, dir, n);
  auto mask = Mask(base, body);
  // A response of 3 becomes command 0x0103, and no response is command 0.
  const uint16_t cmd = response ? uint16_t(0x0100 | response) : 0;
  uint8_t* masked = out.data() + hdr + kAuthSize;
  // The masked length covers the data alone, which is how the receiver tells it from the padding.
  // Length 0x0064 under mask 0xabcd is sent as 0xaba9.
  PutU16(masked, uint16_t(data.size() ^ GetU16(mask.data())));
  PutU16(masked + 2, uint16_t(cmd ^ GetU16(mask.data() + 2)));
  auto auth = Auth(base, finished, ByteView(out).first(hdr), ByteView(masked, 4), body);
  std::copy(auth.begin(), auth.end(), out.begin() + long(hdr));
  return out;
}

// record must be exactly one record, since the body is taken to run to its end. nonce and finished
// must be as they were for RestlsSeal, or AUTH does not match.
std::optional<RestlsRecord> RestlsOpen(const RestlsKey& key, const Random& sr, RestlsDirection dir,
                                       uint64_t n, ByteView record, ByteView finished, bool nonce) {
  const size_t hdr = kHeader + (nonce ? kNonceSize : 0);
  if (record.size() < hdr + kRestlsHeader || record[0] != 0x17 || record[1] != 0x03 ||
      record[2] != 0x03) {
    return std::nullopt;
  }
  ByteView masked = record.subspan(hdr + kAuthSize, 4);
  ByteView body = record.subspan(hdr + kRestlsHeader);
  auto base = RecordHash(key, sr, dir, n);
  auto want = Auth(base, finished, record.first(hdr), masked, body);
  uint8_t diff = 0;
  for (size_t i = 0; i < kAuthSize; ++i) diff |= uint8_t(want[i] ^ record[hdr + i]);
  // Nothing is unmasked before AUTH matches, so altered lengths and commands are not acted on.
  if (diff != 0) return std::nullopt;
  auto mask = Mask(base, body);
  const uint16_t dlen = uint16_t(GetU16(masked.data()) ^ GetU16(mask.data()));
  const uint16_t cmd = uint16_t(GetU16(masked.data() + 2) ^ GetU16(mask.data() + 2));
  // A length past the body or a command we do not know: a bad record, even
  // with a good AUTH.
  if (dlen > body.size()) return std::nullopt;
  if (cmd != 0 && (cmd >> 8) != 0x01) return std::nullopt;
  RestlsRecord out;
  // What follows dlen is padding and is dropped.
  out.data.assign(body.begin(), body.begin() + dlen);
  out.response = uint8_t(cmd & 0xff);
  return out;
}

}  // namespace tarvok::lib::tls
