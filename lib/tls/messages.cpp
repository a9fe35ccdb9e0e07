/*
 * Encodes and decodes TLS handshake messages and the bodies of their extensions. The encoders of
 * handshake messages return the message with its four-byte header, while the parsers take the body
 * alone, so a caller strips the header first. Extension helpers work on the body of one extension,
 * without its type and outer length. Parsers check lengths, report truncated or leftover bytes as
 * an error, and copy what they keep, so a result does not point into the input. In the encoders, a
 * Begin call reserves a length field that the matching End call fills in.
 */
#include "lib/tls/messages.h"

#include <algorithm>
#include <bitset>

namespace tarvok::lib::tls {
namespace {

Error DecodeError(std::string_view what) { return Error::New(fmt::format("tls: malformed {}", what)); }

Bytes ToBytes(ByteView b) { return Bytes(b.begin(), b.end()); }

// T cannot be deduced from the text, so callers name it. This lets a parser fail with a single
// return in its own Result type.
template <typename T>
Result<T> Malformed(std::string_view what) {
  return Fail(DecodeError(what));
}

}  // namespace

const Random kHelloRetryRequestRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// A HelloRetryRequest has the same message type and layout as a ServerHello; only this fixed
// random tells them apart. Check it before reading the key share, whose body differs between the
// two.
bool ServerHello::IsHelloRetryRequest() const { return random == kHelloRetryRequestRandom; }

// Returns the first match, or null when the type is absent. The pointer goes into exts and dangles
// once the vector reallocates or the element is removed.
const Extension* FindExtension(const std::vector<Extension>& exts, uint16_t type) {
  for (const auto& e : exts) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// The same lookup for editing an extension in place; the same limits hold for the pointer.
Extension* FindExtension(std::vector<Extension>& exts, uint16_t type) {
  for (auto& e : exts) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

Bytes WrapHandshake(HandshakeType type, ByteView body) {
  Bytes out;
  out.reserve(4 + body.size());
  out.push_back(static_cast<uint8_t>(type));
  // Adds three zero bytes after the type, which PutU24 then overwrites: a body of 36 bytes gives
  // 00 00 24. The body must be shorter than 2^24 bytes for its length to fit.
  out.resize(4);
  PutU24(out.data() + 1, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Expects a Reader that covers just the entries, with the outer list length already taken off. An
// empty Reader gives an empty list.
Result<std::vector<Extension>> ParseExtensions(Reader* r) {
  std::vector<Extension> exts;
  // Hellos carry a dozen or two; one allocation instead of a regrowth each.
  exts.reserve(24);
  // Every extension type, without a node allocated per type seen.
  std::bitset<65536> seen;
  while (!r->Empty()) {
    Extension e;
    ByteView body;
    if (!r->U16(&e.type) || !r->Prefixed16(&body)) return Malformed<std::vector<Extension>>("extension");
    // Refusing a repeated type means FindExtension has one possible answer on parsed lists. It is
    // also why two GREASE extensions in one hello need different values.
    if (seen.test(e.type)) {
      return Fail(Error::New(fmt::format("tls: duplicate extension {}", e.type)));
    }
    seen.set(e.type);
    e.data = ToBytes(body);
    exts.push_back(std::move(e));
  }
  return exts;
}

// Writes the list with its 16-bit length. A false return from inside the loop leaves that length
// field unfinished, so what the Writer holds is then not a usable message.
bool MarshalExtensions(Writer* w, const std::vector<Extension>& exts) {
  size_t at = w->Begin16();
  for (const auto& e : exts) {
    w->U16(e.type);
    if (!w->Prefixed16(e.data)) return false;
  }
  return w->End16(at);
}

Bytes Marshal(const ClientHello& m) {
  Writer w;
  w.U8(static_cast<uint8_t>(HandshakeType::kClientHello));
  // The header is written in place here instead of through WrapHandshake, with the 24-bit length
  // filled in by End24 at the end.
  size_t at = w.Begin24();
  w.U16(m.legacy_version);
  w.Append(m.random);
  w.Prefixed8(m.session_id);
  size_t suites = w.Begin16();
  for (uint16_t s : m.cipher_suites) w.U16(s);
  w.End16(suites);
  w.Prefixed8(m.compression_methods);
  // Without extensions the block is left out, length field included. The parser takes both this
  // form and an explicit zero length.
  if (!m.extensions.empty()) MarshalExtensions(&w, m.extensions);
  w.End24(at);
  return w.Take();
}

Result<ClientHello> ParseClientHello(ByteView body) {
  Reader r(body);
  ClientHello m;
  ByteView random, session_id, compression;
  Reader suites;
  // The reads run left to right in wire order and stop at the first failure. A session id holds at
  // most 32 bytes, and at least one compression method must be present.
  if (!r.U16(&m.legacy_version) || !r.Take(32, &random) || !r.Prefixed8(&session_id) ||
      session_id.size() > 32 || !r.Nested16(&suites) || !r.Prefixed8(&compression) ||
      compression.empty()) {
    return Malformed<ClientHello>("client hello");
  }
  std::copy(random.begin(), random.end(), m.random.begin());
  m.session_id = ToBytes(session_id);
  m.compression_methods = ToBytes(compression);
  // This check is what lets the loop below ignore the result of U16: with an even count each read
  // succeeds. With 5 bytes the third read would fail and leave s unset.
  if (suites.Remaining() == 0 || suites.Remaining() % 2 != 0) {
    return Malformed<ClientHello>("client hello cipher suites");
  }
  while (!suites.Empty()) {
    uint16_t s;
    suites.U16(&s);
    m.cipher_suites.push_back(s);
  }
  // A hello may end after the compression methods; m.extensions then stays empty.
  if (!r.Empty()) {
    Reader exts;
    // The extension block must reach exactly to the end of the body.
    if (!r.Nested16(&exts) || !r.Empty()) return Malformed<ClientHello>("client hello");
    auto parsed = ParseExtensions(&exts);
    if (!parsed) return Fail(parsed.error());
    m.extensions = std::move(*parsed);
  }
  return m;
}

Bytes Marshal(const ServerHello& m) {
  Writer w;
  w.U16(m.legacy_version);
  w.Append(m.random);
  w.Prefixed8(m.session_id);
  w.U16(m.cipher_suite);
  w.U8(m.compression_method);
  if (!m.extensions.empty()) MarshalExtensions(&w, m.extensions);
  return WrapHandshake(HandshakeType::kServerHello, w.out());
}

Result<ServerHello> ParseServerHello(ByteView body) {
  Reader r(body);
  ServerHello m;
  ByteView random, session_id;
  // Checks the form only. Whether the suite, version or session id fits what the client sent is
  // not examined here.
  if (!r.U16(&m.legacy_version) || !r.Take(32, &random) || !r.Prefixed8(&session_id) ||
      session_id.size() > 32 || !r.U16(&m.cipher_suite) || !r.U8(&m.compression_method)) {
    return Malformed<ServerHello>("server hello");
  }
  std::copy(random.begin(), random.end(), m.random.begin());
  m.session_id = ToBytes(session_id);
  if (!r.Empty()) {
    Reader exts;
    if (!r.Nested16(&exts) || !r.Empty()) return Malformed<ServerHello>("server hello");
    auto parsed = ParseExtensions(&exts);
    if (!parsed) return Fail(parsed.error());
    m.extensions = std::move(*parsed);
  }
  return m;
}

// Unlike in the hellos, the list length is written even when there are no extensions, as 00 00,
// because the parser below requires the field.
Bytes MarshalEncryptedExtensions(const std::vector<Extension>& exts) {
  Writer w;
  MarshalExtensions(&w, exts);
  return WrapHandshake(HandshakeType::kEncryptedExtensions, w.out());
}

Result<std::vector<Extension>> ParseEncryptedExtensions(ByteView body) {
  Reader r(body);
  Reader exts;
  if (!r.Nested16(&exts) || !r.Empty()) return Malformed<std::vector<Extension>>("encrypted extensions");
  return ParseExtensions(&exts);
}

// With tls13 set, the message has a context in front and extensions after each certificate;
// without it, it is a plain list of certificates. The same flag must be used for parsing, as
// nothing in the bytes tells the forms apart.
Bytes Marshal(const CertificateMsg& m, bool tls13) {
  Writer w;
  if (tls13) w.Prefixed8(m.context);
  size_t list = w.Begin24();
  for (const auto& e : m.entries) {
    w.Prefixed24(e.data);
    if (tls13) MarshalExtensions(&w, e.extensions);
  }
  w.End24(list);
  return WrapHandshake(HandshakeType::kCertificate, w.out());
}

Result<CertificateMsg> ParseCertificate(ByteView body, bool tls13) {
  Reader r(body);
  CertificateMsg m;
  if (tls13) {
    ByteView ctx;
    if (!r.Prefixed8(&ctx)) return Malformed<CertificateMsg>("certificate");
    m.context = ToBytes(ctx);
  }
  Reader list;
  // An empty list is accepted and gives no entries, so a caller that needs a certificate has to
  // check entries first.
  if (!r.Nested24(&list) || !r.Empty()) return Malformed<CertificateMsg>("certificate");
  while (!list.Empty()) {
    CertificateEntry e;
    ByteView data;
    // A certificate of zero length is refused, so each returned entry has data.
    if (!list.Prefixed24(&data) || data.empty()) return Malformed<CertificateMsg>("certificate entry");
    e.data = ToBytes(data);
    if (tls13) {
      Reader exts;
      if (!list.Nested16(&exts)) return Malformed<CertificateMsg>("certificate entry");
      auto parsed = ParseExtensions(&exts);
      if (!parsed) return Fail(parsed.error());
      e.extensions = std::move(*parsed);
    }
    m.entries.push_back(std::move(e));
  }
  return m;
}

// Holds the scheme and signature only; the signed content is not part of the message.
Bytes Marshal(const CertificateVerifyMsg& m) {
  Writer w;
  w.U16(m.scheme);
  w.Prefixed16(m.signature);
  return WrapHandshake(HandshakeType::kCertificateVerify, w.out());
}

Result<CertificateVerifyMsg> ParseCertificateVerify(ByteView body) {
  Reader r(body);
  CertificateVerifyMsg m;
  ByteView sig;
  // An empty signature counts as malformed, so it fails here and not at verification.
  if (!r.U16(&m.scheme) || !r.Prefixed16(&sig) || sig.empty() || !r.Empty()) {
    return Malformed<CertificateVerifyMsg>("certificate verify");
  }
  m.signature = ToBytes(sig);
  return m;
}

Bytes Marshal(const CertificateRequestMsg& m) {
  Writer w;
  w.Prefixed8(m.context);
  MarshalExtensions(&w, m.extensions);
  return WrapHandshake(HandshakeType::kCertificateRequest, w.out());
}

Result<CertificateRequestMsg> ParseCertificateRequest(ByteView body) {
  Reader r(body);
  CertificateRequestMsg m;
  ByteView ctx;
  Reader exts;
  // This is the TLS 1.3 layout, a context and extensions; a TLS 1.2 request has another form and
  // does not belong here.
  if (!r.Prefixed8(&ctx) || !r.Nested16(&exts) || !r.Empty()) {
    return Malformed<CertificateRequestMsg>("certificate request");
  }
  m.context = ToBytes(ctx);
  auto parsed = ParseExtensions(&exts);
  if (!parsed) return Fail(parsed.error());
  m.extensions = std::move(*parsed);
  // TLS 1.3 makes this extension mandatory in the request. After a success, FindExtension for it
  // does not return null, though its body has not been parsed yet.
  if (!FindExtension(m.extensions, kExtSignatureAlgorithms)) {
    return Malformed<CertificateRequestMsg>("certificate request without signature algorithms");
  }
  return m;
}

Bytes Marshal(const NewSessionTicketMsg& m) {
  Writer w;
  w.U32(m.lifetime);
  w.U32(m.age_add);
  w.Prefixed8(m.nonce);
  w.Prefixed16(m.ticket);
  MarshalExtensions(&w, m.extensions);
  return WrapHandshake(HandshakeType::kNewSessionTicket, w.out());
}

Result<NewSessionTicketMsg> ParseNewSessionTicket(ByteView body) {
  Reader r(body);
  NewSessionTicketMsg m;
  ByteView nonce, ticket;
  Reader exts;
  // An empty ticket is refused, but an empty nonce passes. The lifetime is returned as sent, with
  // no upper limit applied.
  if (!r.U32(&m.lifetime) || !r.U32(&m.age_add) || !r.Prefixed8(&nonce) ||
      !r.Prefixed16(&ticket) || ticket.empty() || !r.Nested16(&exts) || !r.Empty()) {
    return Malformed<NewSessionTicketMsg>("new session ticket");
  }
  m.nonce = ToBytes(nonce);
  m.ticket = ToBytes(ticket);
  auto parsed = ParseExtensions(&exts);
  if (!parsed) return Fail(parsed.error());
  m.extensions = std::move(*parsed);
  return m;
}

// Does not decompress. uncompressed_length is only the sender's claim, up to 16777215, so it needs
// a limit before it sizes a buffer and a comparison with the real output length afterwards.
Result<CompressedCertificateMsg> ParseCompressedCertificate(ByteView body) {
  Reader r(body);
  CompressedCertificateMsg m;
  ByteView data;
  if (!r.U16(&m.algorithm) || !r.U24(&m.uncompressed_length) || !r.Prefixed24(&data) ||
      data.empty() || !r.Empty()) {
    return Malformed<CompressedCertificateMsg>("compressed certificate");
  }
  m.compressed = ToBytes(data);
  return m;
}

// verify_data goes in without a length of its own, since its size follows from the hash.
Bytes MarshalFinished(ByteView verify_data) {
  return WrapHandshake(HandshakeType::kFinished, verify_data);
}

Bytes MarshalKeyUpdate(bool request_update) {
  uint8_t b = request_update ? 1 : 0;
  return WrapHandshake(HandshakeType::kKeyUpdate, ByteView(&b, 1));
}

Result<bool> ParseKeyUpdate(ByteView body) {
  // Values other than 0 and 1 are refused. A success can hold false, so the Result has to be
  // tested before the bool inside it.
  if (body.size() != 1 || body[0] > 1) return Malformed<bool>("key update");
  return body[0] == 1;
}

// Writes a list with one entry. For a host of 9 bytes the list length is 12: one for the type, two
// for the name length and nine for the name.
Bytes MarshalServerName(const std::string& host) {
  Writer w;
  size_t list = w.Begin16();
  w.U8(0);  // host_name
  w.Prefixed16(ByteView(reinterpret_cast<const uint8_t*>(host.data()), host.size()));
  w.End16(list);
  return w.Take();
}

Result<std::string> ParseServerName(ByteView body) {
  // An empty body is valid, as a server acknowledges the name that way. An empty string from this
  // function therefore means that no host name was given.
  if (body.empty()) return std::string();
  Reader r(body);
  Reader list;
  if (!r.Nested16(&list) || !r.Empty() || list.Empty()) return Malformed<std::string>("server name");
  std::string host;
  while (!list.Empty()) {
    uint8_t type;
    ByteView name;
    if (!list.U8(&type) || !list.Prefixed16(&name)) return Malformed<std::string>("server name");
    // Keeps the first host name. Later ones and entries of other types are read past, on the
    // assumption that they too have a 16-bit length.
    if (type == 0 && host.empty()) {
      if (name.empty()) return Malformed<std::string>("server name");
      host.assign(name.begin(), name.end());
    }
  }
  return host;
}

// Both lengths and values are 16 bits wide: {29, 23} becomes 00 04 00 1D 00 17.
Bytes MarshalU16List(const std::vector<uint16_t>& values) {
  Writer w;
  size_t at = w.Begin16();
  for (uint16_t v : values) w.U16(v);
  w.End16(at);
  return w.Take();
}

Result<std::vector<uint16_t>> ParseU16List(ByteView body) {
  Reader r(body);
  Reader list;
  // An empty list is an error, so a success holds at least one value. The even length makes the
  // unchecked reads below succeed.
  if (!r.Nested16(&list) || !r.Empty() || list.Empty() || list.Remaining() % 2 != 0) {
    return Malformed<std::vector<uint16_t>>("list");
  }
  std::vector<uint16_t> out;
  out.reserve(list.Remaining() / 2);
  while (!list.Empty()) {
    uint16_t v;
    list.U16(&v);
    out.push_back(v);
  }
  return out;
}

Bytes MarshalALPN(const std::vector<std::string>& protos) {
  Writer w;
  size_t at = w.Begin16();
  for (const auto& p : protos) {
    // A name has a one-byte length, so it can be at most 255 bytes long.
    w.Prefixed8(ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  w.End16(at);
  return w.Take();
}

Result<std::vector<std::string>> ParseALPN(ByteView body) {
  Reader r(body);
  Reader list;
  if (!r.Nested16(&list) || !r.Empty() || list.Empty()) {
    return Malformed<std::vector<std::string>>("ALPN");
  }
  std::vector<std::string> out;
  while (!list.Empty()) {
    ByteView p;
    // Empty protocol names are not allowed in ALPN, and one bad entry fails the whole list.
    if (!list.Prefixed8(&p) || p.empty()) return Malformed<std::vector<std::string>>("ALPN");
    out.emplace_back(p.begin(), p.end());
  }
  return out;
}

Bytes MarshalClientKeyShares(const std::vector<KeyShareEntry>& shares) {
  Writer w;
  size_t at = w.Begin16();
  for (const auto& s : shares) {
    w.U16(s.group);
    w.Prefixed16(s.key_exchange);
  }
  w.End16(at);
  return w.Take();
}

Result<std::vector<KeyShareEntry>> ParseClientKeyShares(ByteView body) {
  Reader r(body);
  Reader list;
  // Unlike the other lists, this one may be empty: a client may send no shares and let the server
  // pick a group through a HelloRetryRequest.
  if (!r.Nested16(&list) || !r.Empty()) return Malformed<std::vector<KeyShareEntry>>("key share");
  std::vector<KeyShareEntry> out;
  while (!list.Empty()) {
    KeyShareEntry e;
    ByteView key;
    if (!list.U16(&e.group) || !list.Prefixed16(&key) || key.empty()) {
      return Malformed<std::vector<KeyShareEntry>>("key share");
    }
    e.key_exchange = ToBytes(key);
    out.push_back(std::move(e));
  }
  return out;
}

// The server answers with a single share and no list length around it, so the client parser cannot
// read this body.
Result<KeyShareEntry> ParseServerKeyShare(ByteView body) {
  Reader r(body);
  KeyShareEntry e;
  ByteView key;
  if (!r.U16(&e.group) || !r.Prefixed16(&key) || key.empty() || !r.Empty()) {
    return Malformed<KeyShareEntry>("key share");
  }
  e.key_exchange = ToBytes(key);
  return e;
}

// A HelloRetryRequest names only the group it wants, with no key. Trailing bytes are refused, so a
// full server share does not pass as this form.
Result<uint16_t> ParseHRRKeyShare(ByteView body) {
  Reader r(body);
  uint16_t group;
  if (!r.U16(&group) || !r.Empty()) return Malformed<uint16_t>("key share");
  return group;
}

Bytes MarshalClientVersions(const std::vector<uint16_t>& versions) {
  Writer w;
  // This list has a one-byte length, unlike the 16-bit one of MarshalU16List, so it has room for
  // 127 versions (254 bytes).
  size_t at = w.Begin8();
  for (uint16_t v : versions) w.U16(v);
  w.End8(at);
  return w.Take();
}

Result<std::vector<uint16_t>> ParseClientVersions(ByteView body) {
  Reader r(body);
  Reader list;
  if (!r.Nested8(&list) || !r.Empty() || list.Empty() || list.Remaining() % 2 != 0) {
    return Malformed<std::vector<uint16_t>>("supported versions");
  }
  std::vector<uint16_t> out;
  out.reserve(list.Remaining() / 2);
  while (!list.Empty()) {
    uint16_t v;
    list.U16(&v);
    out.push_back(v);
  }
  return out;
}

// The server's form is one bare version of two bytes, without the list length of the client's
// form.
Result<uint16_t> ParseServerVersion(ByteView body) {
  Reader r(body);
  uint16_t v;
  if (!r.U16(&v) || !r.Empty()) return Malformed<uint16_t>("supported versions");
  return v;
}

Bytes MarshalPSKModes(const std::vector<uint8_t>& modes) {
  Writer w;
  w.Prefixed8(modes);
  return w.Take();
}

// Size of the encoded binder list: two bytes of list length, then one length byte and the data per
// binder. One binder of 32 bytes gives 35. Binders are computed over the hello without this tail,
// so the sum must stay in step with MarshalOfferedPSKs.
size_t BindersSize(const std::vector<Bytes>& binders) {
  size_t n = 2;
  for (const auto& b : binders) n += 1 + b.size();
  return n;
}

Bytes MarshalOfferedPSKs(const OfferedPSKs& psks) {
  Writer w;
  size_t ids = w.Begin16();
  for (const auto& id : psks.identities) {
    w.Prefixed16(id.identity);
    w.U32(id.obfuscated_age);
  }
  w.End16(ids);
  // The binders go last so that they end the hello when pre_shared_key is its last extension, and
  // can be cut off or replaced without moving other bytes.
  size_t binders = w.Begin16();
  for (const auto& b : psks.binders) w.Prefixed8(b);
  w.End16(binders);
  return w.Take();
}

Result<OfferedPSKs> ParseOfferedPSKs(ByteView body) {
  Reader r(body);
  Reader ids, binders;
  if (!r.Nested16(&ids) || !r.Nested16(&binders) || !r.Empty() || ids.Empty() ||
      binders.Empty()) {
    return Malformed<OfferedPSKs>("pre-shared key");
  }
  OfferedPSKs out;
  while (!ids.Empty()) {
    PSKIdentity id;
    ByteView identity;
    if (!ids.Prefixed16(&identity) || identity.empty() || !ids.U32(&id.obfuscated_age)) {
      return Malformed<OfferedPSKs>("pre-shared key");
    }
    id.identity = ToBytes(identity);
    out.identities.push_back(std::move(id));
  }
  while (!binders.Empty()) {
    ByteView b;
    // 32 bytes is the smallest binder TLS 1.3 allows.
    if (!binders.Prefixed8(&b) || b.size() < 32) return Malformed<OfferedPSKs>("pre-shared key binder");
    out.binders.push_back(ToBytes(b));
  }
  // Binders belong to identities by position, so unequal counts would leave one without its
  // partner.
  if (out.binders.size() != out.identities.size()) return Malformed<OfferedPSKs>("pre-shared key");
  return out;
}

}  // namespace tarvok::lib::tls
