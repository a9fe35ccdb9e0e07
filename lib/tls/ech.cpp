/*
 * Encodes and decodes ECH configurations and carries a client hello encrypted inside another one.
 * On the client, a configuration is picked, the inner hello is prepared, and sealing then derives
 * the outer hello from it, encodes the inner one against that outer, and encrypts it with the
 * outer hello as associated data. On the server, opening rebuilds the same associated data,
 * decrypts with a fitting key and expands the encoded inner hello back into a full message. Both
 * sides must reproduce identical bytes for the HPKE info and the associated data, or decryption
 * fails. The acceptance confirmation is computed separately, from the inner hello and the server
 * hello.
 */
#include "lib/tls/ech.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/crypto/kdf.h"
#include "lib/tls/key_schedule.h"

namespace tarvok::lib::tls {
namespace {

constexpr uint16_t kKemX25519 = 0x0020;
constexpr uint8_t kECHOuter = 0;
constexpr uint8_t kECHInner = 1;

Error Malformed(std::string_view what) { return Error::New(fmt::format("tls: malformed {}", what)); }

Bytes ToBytes(ByteView b) { return Bytes(b.begin(), b.end()); }

// The HPKE info is the label with its terminating zero byte, then the configuration exactly as
// received. Both ends must hold the same raw bytes, which is why raw is kept beside the parsed
// fields.
Bytes HpkeInfo(const ECHConfig& c) {
  static constexpr uint8_t kLabel[] = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  Bytes info(std::begin(kLabel), std::end(kLabel));
  info.insert(info.end(), c.raw.begin(), c.raw.end());
  return info;
}

// raw is the whole entry and contents the part after version and length; raw is copied untouched,
// so unknown extensions still count in the HPKE info.
Result<ECHConfig> ParseContents(ByteView raw, ByteView contents) {
  ECHConfig c;
  c.raw = ToBytes(raw);
  Reader r(contents);
  ByteView pub, name;
  Reader suites, exts;
  if (!r.U8(&c.config_id) || !r.U16(&c.kem_id) || !r.Prefixed16(&pub) || pub.empty() ||
      !r.Nested16(&suites) || suites.Empty() || suites.Remaining() % 4 != 0 ||
      !r.U8(&c.maximum_name_length) || !r.Prefixed8(&name) || name.empty() || !r.Nested16(&exts) ||
      !r.Empty()) {
    return Fail(Malformed("ECH configuration"));
  }
  c.public_key = ToBytes(pub);
  while (!suites.Empty()) {
    ECHCipherSuite s;
    // These reads cannot run short: the length was checked above to be a multiple of 4, and each
    // suite takes exactly 4 bytes.
    suites.U16(&s.kdf);
    suites.U16(&s.aead);
    c.cipher_suites.push_back(s);
  }
  c.public_name.assign(name.begin(), name.end());
  while (!exts.Empty()) {
    Extension e;
    ByteView body;
    if (!exts.U16(&e.type) || !exts.Prefixed16(&body)) return Fail(Malformed("ECH configuration"));
    e.data = ToBytes(body);
    c.extensions.push_back(std::move(e));
  }
  return c;
}

// Where the payload of an outer ECH extension starts inside its body.
struct OuterOffer {
  ECHCipherSuite suite;
  uint8_t config_id = 0;
  // enc and payload are views into the extension body that was parsed, so that body must outlive
  // the offer.
  ByteView enc;
  ByteView payload;
  size_t payload_at = 0;
};

Result<OuterOffer> ParseOuterOffer(ByteView body) {
  Reader r(body);
  uint8_t type;
  OuterOffer o;
  if (!r.U8(&type)) return Fail(Malformed("encrypted_client_hello"));
  if (type != kECHOuter) return Fail(Error::New("tls: inner encrypted_client_hello in an outer hello"));
  if (!r.U16(&o.suite.kdf) || !r.U16(&o.suite.aead) || !r.U8(&o.config_id) || !r.Prefixed16(&o.enc)) {
    return Fail(Malformed("encrypted_client_hello"));
  }
  // The added 2 skips the payload's own length prefix. With a 32-byte enc, 1 + 2 + 2 + 1 + 2 + 32
  // = 40 bytes have been read, so the payload starts at 42.
  o.payload_at = body.size() - r.Remaining() + 2;
  if (!r.Prefixed16(&o.payload) || o.payload.empty() || !r.Empty()) {
    return Fail(Malformed("encrypted_client_hello"));
  }
  return o;
}

// The outer hello with the payload zeroed, without its handshake header.
Bytes OuterAAD(ClientHello outer, size_t payload_at, size_t payload_len) {
  Extension* e = FindExtension(outer.extensions, kExtEncryptedClientHello);
  std::fill_n(e->data.begin() + static_cast<ptrdiff_t>(payload_at), payload_len, 0);
  Bytes raw = Marshal(outer);
  // Drops the handshake header, one type byte and three length bytes, which the associated data
  // does not include.
  raw.erase(raw.begin(), raw.begin() + 4);
  return raw;
}

// GREASE values stay, so a list of GREASE, 1.3, 1.2 becomes GREASE, 1.3. When the extension is
// missing or unparsable the hello is left as it was and the result is false.
bool CutToTLS13(BuiltHello* inner) {
  Extension* sv = FindExtension(inner->msg.extensions, kExtSupportedVersions);
  if (!sv) return false;
  auto versions = ParseClientVersions(sv->data);
  if (!versions) return false;
  std::vector<uint16_t> kept;
  for (uint16_t v : *versions) {
    if (IsGrease(v) || v == kVersionTLS13) kept.push_back(v);
  }
  sv->data = MarshalClientVersions(kept);
  return true;
}

// What the outer hello repeats as it is, so the encoded inner may refer to
// it instead of carrying it.
bool Compressible(uint16_t type) {
  return type != kExtServerName && type != kExtEncryptedClientHello && type != kExtPreSharedKey &&
         type != kExtEarlyData && type != kExtPadding;
}

// The encoded inner hello: no session ID, the longest run of extensions
// the outer repeats exactly as one reference, and the padding.
Bytes EncodeInner(const ClientHello& inner, const ClientHello& outer, uint8_t maximum_name_length) {
  auto same_in_outer = [&](const Extension& e) {
    if (!Compressible(e.type)) return false;
    const Extension* o = FindExtension(outer.extensions, e.type);
    return o && o->data == e.data;
  };
  size_t best_at = 0, best_len = 0;
  for (size_t i = 0; i < inner.extensions.size();) {
    size_t j = i;
    while (j < inner.extensions.size() && same_in_outer(inner.extensions[j])) ++j;
    // The strict comparison keeps the earliest of equally long runs. If extensions 1-2 and 4-6
    // match the outer hello, the first run sets length 2 at 1 and the second replaces it with
    // length 3 at 4.
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  // The reference list has an 8-bit length: at most 127 types.
  best_len = std::min<size_t>(best_len, 127);
  ClientHello enc = inner;
  // The decoder insists on an empty session ID here and fills it in from the outer hello, which
  // carries the same one.
  enc.session_id.clear();
  if (best_len > 0) {
    Writer w;
    size_t at = w.Begin8();
    for (size_t k = 0; k < best_len; ++k) w.U16(inner.extensions[best_at + k].type);
    w.End8(at);
    // The reference takes the place of the run it replaces, so expanding it restores the inner
    // hello's extension order. Matching extensions outside the chosen run stay written out in
    // full.
    auto first = enc.extensions.begin() + static_cast<ptrdiff_t>(best_at);
    enc.extensions.erase(first, first + static_cast<ptrdiff_t>(best_len));
    enc.extensions.insert(enc.extensions.begin() + static_cast<ptrdiff_t>(best_at),
                          Extension{kExtECHOuterExtensions, w.Take()});
  }
  Bytes out = Marshal(enc);
  out.erase(out.begin(), out.begin() + 4);
  size_t pad;
  if (const Extension* sni = FindExtension(inner.extensions, kExtServerName)) {
    auto name = ParseServerName(sni->data);
    size_t len = name ? name->size() : 0;
    // A shorter name gets more padding, up to maximum_name_length; a longer name starts from zero
    // and gets just the rounding below.
    pad = maximum_name_length > len ? maximum_name_length - len : 0;
  } else {
    // Without a server name the padding also covers the 9 bytes of framing that extension would
    // have had: type, length, list length, name type and name length.
    pad = static_cast<size_t>(maximum_name_length) + 9;
  }
  // Rounds the total up to a multiple of 32. With 200 bytes and a pad of 10, 209 % 32 is 17, so 14
  // more are added and the result is 224 bytes.
  pad += 31 - ((out.size() + pad - 1) % 32);
  out.resize(out.size() + pad, 0);
  return out;
}

}  // namespace

Result<ECHConfig> ParseECHConfig(ByteView raw) {
  Reader r(raw);
  uint16_t version;
  ByteView contents;
  if (!r.U16(&version) || !r.Prefixed16(&contents) || !r.Empty()) {
    return Fail(Malformed("ECH configuration"));
  }
  if (version != kECHConfigVersion) {
    return Fail(Error::New(fmt::format("tls: unsupported ECH configuration version 0x{:04x}", version)));
  }
  return ParseContents(raw, contents);
}

Result<std::vector<ECHConfig>> ParseECHConfigList(ByteView list) {
  Reader outer(list);
  Reader r;
  if (!outer.Nested16(&r) || !outer.Empty() || r.Empty()) return Fail(Malformed("ECH configuration list"));
  std::vector<ECHConfig> out;
  while (!r.Empty()) {
    ByteView before = r.Rest();
    uint16_t version;
    ByteView contents;
    if (!r.U16(&version) || !r.Prefixed16(&contents)) return Fail(Malformed("ECH configuration list"));
    // The entry has already been consumed through its length, so skipping it leaves the reader at
    // the next one. A list holding just other versions therefore succeeds with an empty result.
    if (version != kECHConfigVersion) continue;
    // The 4 bytes are the version and length in front of the contents; they belong to raw.
    auto c = ParseContents(before.first(4 + contents.size()), contents);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Bytes MarshalECHConfig(const ECHConfig& c) {
  Writer w;
  w.U16(kECHConfigVersion);
  size_t at = w.Begin16();
  w.U8(c.config_id);
  w.U16(c.kem_id);
  w.Prefixed16(c.public_key);
  size_t suites = w.Begin16();
  for (const auto& s : c.cipher_suites) {
    w.U16(s.kdf);
    w.U16(s.aead);
  }
  // Nested lengths are closed from the inside out: suites and extensions first, the length of the
  // contents last.
  w.End16(suites);
  w.U8(c.maximum_name_length);
  w.Prefixed8(ByteView(reinterpret_cast<const uint8_t*>(c.public_name.data()), c.public_name.size()));
  size_t exts = w.Begin16();
  for (const auto& e : c.extensions) {
    w.U16(e.type);
    w.Prefixed16(e.data);
  }
  w.End16(exts);
  w.End16(at);
  return w.Take();
}

Bytes MarshalECHConfigList(const std::vector<Bytes>& configs) {
  Writer w;
  size_t at = w.Begin16();
  for (const auto& c : configs) w.Append(c);
  w.End16(at);
  return w.Take();
}

Result<ECHKeyPair> GenerateECHKeyPair(uint8_t config_id, std::string public_name,
                                      uint8_t maximum_name_length) {
  auto kp = crypto::HpkeGenerateKeyPair(crypto::HpkeKem::kX25519Sha256);
  if (!kp) return Fail(kp.error());
  ECHKeyPair out;
  out.config.config_id = config_id;
  out.config.kem_id = kKemX25519;
  out.config.public_key = kp->public_key;
  out.config.cipher_suites = {{0x0001, 0x0001}, {0x0001, 0x0003}};
  out.config.maximum_name_length = maximum_name_length;
  out.config.public_name = std::move(public_name);
  // Must come after the other fields are set, since raw is encoded from them and later enters the
  // HPKE info.
  out.config.raw = MarshalECHConfig(out.config);
  out.private_key = std::move(kp->private_key);
  return out;
}

// Gives nothing for identifiers outside the accepted ranges. The casts rely on the crypto enums
// using the same numbers as the wire format.
std::optional<crypto::HpkeSuite> ECHHpkeSuite(uint16_t kem, ECHCipherSuite suite) {
  if (kem != kKemX25519) return std::nullopt;
  if (suite.kdf < 1 || suite.kdf > 3 || suite.aead < 1 || suite.aead > 3) return std::nullopt;
  return crypto::HpkeSuite{crypto::HpkeKem::kX25519Sha256, static_cast<crypto::HpkeKdf>(suite.kdf),
                           static_cast<crypto::HpkeAead>(suite.aead)};
}

// The result points into list, which must outlive it and stay unchanged.
const ECHConfig* PickECHConfig(const std::vector<ECHConfig>& list) {
  for (const auto& c : list) {
    if (c.kem_id != kKemX25519 || c.public_key.size() != 32) continue;
    // The top bit of an extension type marks it mandatory. No such extension is understood here,
    // so type 0x8001 rules the configuration out while type 0x0001 is ignored.
    bool mandatory = std::any_of(c.extensions.begin(), c.extensions.end(),
                                 [](const Extension& e) { return (e.type & 0x8000) != 0; });
    if (mandatory) continue;
    for (const auto& s : c.cipher_suites) {
      if (ECHHpkeSuite(c.kem_id, s)) return &c;
    }
  }
  return nullptr;
}

Result<Padding> PrepareECHInner(BuiltHello* inner) {
  Padding outer_padding = inner->padding;
  inner->padding = Padding::kNone;
  CutToTLS13(inner);
  // The repeated extensions move together to where the first of them was,
  // so one reference covers them all whatever order the shape drew.
  auto& exts = inner->msg.extensions;
  auto first = std::find_if(exts.begin(), exts.end(), [](const Extension& e) { return Compressible(e.type); });
  // For server_name, A, ECH, B, pre_shared_key the partition starts at A and gives server_name, A,
  // B, ECH, pre_shared_key. Being stable, it keeps a pre_shared_key that was last in last place,
  // as TLS 1.3 requires.
  std::stable_partition(first, exts.end(), [](const Extension& e) { return Compressible(e.type); });
  if (auto st = inner->Rebuild(); !st) return Fail(st.error());
  return outer_padding;
}

Result<BuiltHello> SealECHOuter(const BuiltHello& inner_hello, Padding outer_padding, ECHOffer* offer,
                                const RandFunc& rand) {
  const BuiltHello* inner = &inner_hello;
  const ECHConfig& cfg = offer->config;
  std::optional<crypto::HpkeSuite> suite;
  for (const auto& s : cfg.cipher_suites) {
    if ((suite = ECHHpkeSuite(cfg.kem_id, s))) {
      offer->suite = s;
      break;
    }
  }
  if (!suite) return Fail(Error::New("tls: no usable ECH cipher suite"));

  // The outer hello starts as a copy, so the extensions left alone below stay identical to the
  // inner ones and can be sent as references.
  BuiltHello outer = *inner;
  outer.padding = outer_padding;
  outer.keys = inner->keys;
  rand(outer.msg.random);
  auto& exts = outer.msg.extensions;
  std::erase_if(exts, [](const Extension& e) {
    return e.type == kExtPreSharedKey || e.type == kExtEarlyData;
  });
  if (Extension* sni = FindExtension(exts, kExtServerName)) {
    sni->data = MarshalServerName(cfg.public_name);
  } else {
    exts.insert(exts.begin(), Extension{kExtServerName, MarshalServerName(cfg.public_name)});
  }

  auto sender = crypto::HpkeSetupSender(*suite, cfg.public_key, HpkeInfo(cfg));
  if (!sender) return Fail(sender.error());
  // Runs after the outer extensions were edited, because the encoding compares against them. The
  // outer ECH body is still the inner marker at this point, which does no harm since that type is
  // excluded from compression.
  Bytes encoded = EncodeInner(inner->msg, outer.msg, cfg.maximum_name_length);
  // The AEADs accepted here add a 16-byte tag, so the placeholder already has the final
  // ciphertext's length.
  size_t payload_len = encoded.size() + 16;
  Writer w;
  w.U8(kECHOuter);
  w.U16(offer->suite.kdf);
  w.U16(offer->suite.aead);
  w.U8(cfg.config_id);
  w.Prefixed16(sender->enc);
  size_t payload_at = w.Size() + 2;
  w.Prefixed16(Bytes(payload_len, 0));
  Extension* ech = FindExtension(exts, kExtEncryptedClientHello);
  if (!ech) return Fail(Error::New("tls: the inner hello has no encrypted_client_hello"));
  ech->data = w.Take();
  // This first build holds the zeroed payload, and its bytes are the associated data. Every length
  // must be final by now, because the server authenticates the same message with the payload
  // zeroed again.
  if (auto st = outer.Rebuild(); !st) return Fail(st.error());

  ByteView aad = ByteView(outer.raw).subspan(4);
  auto sealed = sender->context.Seal(aad, encoded);
  if (!sealed) return Fail(sealed.error());
  // The ciphertext overwrites the placeholder in place, changing no length, and the second rebuild
  // puts it into the raw message. The extension is looked up afresh instead of keeping a pointer
  // across the rebuild.
  ech = FindExtension(exts, kExtEncryptedClientHello);
  std::copy(sealed->begin(), sealed->end(), ech->data.begin() + static_cast<ptrdiff_t>(payload_at));
  if (auto st = outer.Rebuild(); !st) return Fail(st.error());
  offer->context.emplace(std::move(sender->context));
  return outer;
}

Result<ClientHello> DecodeEncodedInner(ByteView encoded, const ClientHello& outer) {
  Reader r(encoded);
  ClientHello m;
  ByteView random, session_id, compression;
  Reader suites, exts;
  if (!r.U16(&m.legacy_version) || !r.Take(32, &random) || !r.Prefixed8(&session_id) ||
      !session_id.empty() || !r.Nested16(&suites) || suites.Remaining() % 2 != 0 ||
      !r.Prefixed8(&compression) || compression.empty() || !r.Nested16(&exts)) {
    return Fail(Malformed("encoded inner hello"));
  }
  // Whatever follows the extensions is padding; a nonzero byte there is refused.
  ByteView padding = r.Rest();
  if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; })) {
    return Fail(Error::New("tls: the inner hello's padding is not zero"));
  }
  std::copy(random.begin(), random.end(), m.random.begin());
  m.session_id = outer.session_id;
  while (!suites.Empty()) {
    uint16_t s;
    suites.U16(&s);
    m.cipher_suites.push_back(s);
  }
  m.compression_methods = ToBytes(compression);
  auto list = ParseExtensions(&exts);
  if (!list) return Fail(list.error());
  bool expanded = false;
  size_t cursor = 0;
  // Covers extensions written out and those brought in by reference alike, so a type cannot arrive
  // by both ways.
  std::unordered_set<uint16_t> seen;
  for (auto& e : *list) {
    if (e.type != kExtECHOuterExtensions) {
      if (!seen.insert(e.type).second) return Fail(Error::New("tls: duplicate extension in the inner hello"));
      m.extensions.push_back(std::move(e));
      continue;
    }
    Reader er(e.data);
    Reader types;
    // One reference at most is allowed, and its list must hold at least one whole 16-bit type.
    if (expanded || !er.Nested8(&types) || types.Empty() || types.Remaining() % 2 != 0 || !er.Empty()) {
      return Fail(Malformed("ech_outer_extensions"));
    }
    expanded = true;
    while (!types.Empty()) {
      uint16_t t;
      types.U16(&t);
      if (t == kExtEncryptedClientHello) return Fail(Error::New("tls: ech_outer_extensions names ECH itself"));
      while (cursor < outer.extensions.size() && outer.extensions[cursor].type != t) ++cursor;
      if (cursor == outer.extensions.size()) {
        return Fail(Error::New("tls: ech_outer_extensions names an extension the outer hello lacks"));
      }
      if (!seen.insert(t).second) return Fail(Error::New("tls: duplicate extension in the inner hello"));
      m.extensions.push_back(outer.extensions[cursor++]);
    }
  }
  return m;
}

// Trouble that leaves the offer unopened, such as an unsupported suite or failed decryption, moves
// on to the next key and finally yields nothing. Once decryption succeeds, a bad inner hello is an
// error and no further key is tried.
Result<std::optional<Bytes>> OpenECHInner(const ClientHello& outer, const std::vector<ECHServerKey>& keys) {
  const Extension* ext = FindExtension(outer.extensions, kExtEncryptedClientHello);
  if (!ext) return std::nullopt;
  auto offer = ParseOuterOffer(ext->data);
  if (!offer) return Fail(offer.error());
  std::vector<const ECHServerKey*> candidates;
  for (const auto& k : keys) {
    if (k.config.config_id == offer->config_id) candidates.push_back(&k);
  }
  // With a matching ID, just the keys bearing that ID are tried. The fallback to every key serves
  // clients that send an ID unrelated to the configuration.
  if (candidates.empty()) {
    for (const auto& k : keys) candidates.push_back(&k);
  }
  Bytes aad = OuterAAD(outer, offer->payload_at, offer->payload.size());
  for (const ECHServerKey* k : candidates) {
    const auto& s = k->config.cipher_suites;
    if (std::find(s.begin(), s.end(), offer->suite) == s.end()) continue;
    auto suite = ECHHpkeSuite(k->config.kem_id, offer->suite);
    if (!suite) continue;
    auto ctx = crypto::HpkeSetupRecipient(*suite, offer->enc, k->private_key, HpkeInfo(k->config));
    if (!ctx) continue;
    auto encoded = ctx->Open(aad, offer->payload);
    if (!encoded) continue;
    auto inner = DecodeEncodedInner(*encoded, outer);
    if (!inner) return Fail(inner.error());
    const Extension* mark = FindExtension(inner->extensions, kExtEncryptedClientHello);
    // The extension body must be exactly the one byte for inner, so an ordinary or outer-type
    // hello is refused even when it was sealed correctly.
    if (!mark || mark->data != Bytes{kECHInner}) {
      return Fail(Error::New("tls: the inner hello does not say it is the inner one"));
    }
    return std::optional<Bytes>(Marshal(*inner));
  }
  return std::nullopt;
}

Bytes ECHAcceptConfirmation(crypto::HashAlgorithm hash, ByteView inner_random, ByteView inner_raw,
                            ByteView server_hello_raw) {
  Bytes sh(server_hello_raw.begin(), server_hello_raw.end());
  // The confirmation occupies bytes 30 to 37: 4 of header, 2 of version and the first 24 of the
  // random come before it. A message shorter than 38 bytes is hashed unchanged.
  if (sh.size() >= kServerHelloConfirmationOffset + 8) {
    std::fill_n(sh.begin() + kServerHelloConfirmationOffset, 8, 0);
  }
  Transcript t(hash);
  // The order matters: the inner hello enters the transcript before the server hello, and both
  // ends must add the same whole messages to get the same 8 bytes.
  t.Add(inner_raw);
  t.Add(sh);
  crypto::SecretBytes prk = crypto::HkdfExtract(hash, {}, inner_random);
  crypto::SecretBytes conf = crypto::HkdfExpandLabel(hash, prk, "ech accept confirmation", t.Sum(), 8);
  return Bytes(conf.begin(), conf.end());
}

}  // namespace tarvok::lib::tls
