#include "lib/tls/hello.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tarvok::lib::tls {
namespace {

// GREASE values drawn per hello: one per place, as BoringSSL keeps them.
enum GreaseSlot { kSlotSuite, kSlotGroup, kSlotExt1, kSlotExt2, kSlotVersion, kSlotCount };

uint16_t GreaseValue(uint8_t b) {
  uint16_t v = static_cast<uint16_t>((b & 0xf0) | 0x0a);
  return static_cast<uint16_t>(v << 8 | v);
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  std::string h = host;
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

ByteView Text(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

size_t PaddingLength(size_t unpadded) {
  if (unpadded <= 0xff || unpadded >= 0x200) return 0;
  size_t n = 0x200 - unpadded;
  return n >= 5 ? n - 4 : 1;
}

Error BuildError(std::string what) { return Error::New("tls: build client hello: " + what); }

}  // namespace

ByteView KeyShareKey::X25519Private() const {
  ByteView k = private_key;
  if (group == kGroupX25519) return k;
  if ((group == kGroupX25519MLKEM768 || group == kGroupX25519Kyber768Draft00) && k.size() >= 32) {
    return k.last(32);
  }
  return {};
}

Status BuiltHello::Rebuild() {
  auto& exts = msg.extensions;
  std::optional<size_t> slot = padding_slot_;
  for (size_t i = 0; i < exts.size(); ++i) {
    if (exts[i].type == kExtPadding) {
      slot = i;
      exts.erase(exts.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  padding_slot_ = slot;
  if (padding == Padding::kBoringSSL && slot) {
    // The padding keeps its place and only its length follows the new
    // size; pre_shared_key stays last, so padding never goes behind it.
    size_t at = std::min(*slot, exts.size());
    if (at == exts.size() && !exts.empty() && exts.back().type == kExtPreSharedKey) --at;
    // The padding extension adds its own 4-byte header.
    size_t n = PaddingLength(Marshal(msg).size());
    if (n > 0) exts.insert(exts.begin() + static_cast<ptrdiff_t>(at), Extension{kExtPadding, Bytes(n, 0)});
  }
  raw = Marshal(msg);
  if (raw.size() > 0xffff) return Fail(BuildError("hello too long"));
  return {};
}

Result<BuiltHello> BuildHello(const HelloShape& shape, const HelloParams& params) {
  if (!params.rand) return Fail(BuildError("no random source"));
  BuiltHello out;
  out.padding = shape.padding;
  ClientHello& m = out.msg;
  params.rand(m.random);
  if (!params.empty_session_id) {
    m.session_id.resize(32);
    params.rand(m.session_id);
  }

  std::array<uint8_t, kSlotCount> seeds{};
  params.rand(seeds);
  std::array<uint16_t, kSlotCount> grease{};
  for (size_t i = 0; i < kSlotCount; ++i) grease[i] = GreaseValue(seeds[i]);
  if (grease[kSlotExt1] == grease[kSlotExt2]) grease[kSlotExt2] ^= 0x1010;
  auto fill = [&](std::vector<uint16_t> v, GreaseSlot slot) {
    for (auto& x : v) {
      if (x == kGrease) x = grease[slot];
    }
    return v;
  };

  m.cipher_suites = fill(shape.cipher_suites, kSlotSuite);
  if (m.cipher_suites.empty()) return Fail(BuildError("no cipher suites"));

  std::vector<uint16_t> order = shape.extensions;
  if (shape.shuffle_extensions) {
    // Only the movable extensions trade places; GREASE, padding and
    // pre_shared_key stay where the shape put them.
    std::vector<size_t> movable;
    for (size_t i = 0; i < order.size(); ++i) {
      uint16_t t = order[i];
      if (t != kGrease && t != kExtPadding && t != kExtPreSharedKey) movable.push_back(i);
    }
    for (size_t i = movable.size(); i > 1; --i) {
      uint32_t r = 0;
      params.rand(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r));
      size_t j = r % i;
      std::swap(order[movable[i - 1]], order[movable[j]]);
    }
  }

  std::vector<std::string> alpn = params.alpn.empty() ? shape.alpn : params.alpn;
  int grease_exts = 0;
  std::optional<size_t> padding_slot;
  for (uint16_t t : order) {
    Extension e{t, {}};
    switch (t) {
      case kGrease:
        e.type = grease[grease_exts == 0 ? kSlotExt1 : kSlotExt2];
        // BoringSSL's second GREASE extension carries one zero byte.
        if (grease_exts > 0) e.data = {0};
        ++grease_exts;
        break;
      case kExtServerName:
        if (params.server_name.empty() || IsIPLiteral(params.server_name)) continue;
        e.data = MarshalServerName(params.server_name);
        break;
      case kExtStatusRequest: e.data = {1, 0, 0, 0, 0}; break;
      case kExtSupportedGroups: e.data = MarshalU16List(fill(shape.groups, kSlotGroup)); break;
      case kExtECPointFormats: {
        Writer w(&e.data);
        w.Prefixed8(shape.point_formats);
        break;
      }
      case kExtSignatureAlgorithms: e.data = MarshalU16List(shape.signature_algorithms); break;
      case kExtSignatureAlgorithmsCert:
        e.data = MarshalU16List(shape.signature_algorithms_cert);
        break;
      case kExtALPN:
        if (alpn.empty()) continue;
        e.data = MarshalALPN(alpn);
        break;
      case kExtPadding:
        padding_slot = m.extensions.size();
        continue;
      case kExtCompressCertificate: {
        Writer w(&e.data);
        size_t at = w.Begin8();
        for (uint16_t a : shape.cert_compression) w.U16(a);
        w.End8(at);
        break;
      }
      case kExtRecordSizeLimit: {
        Writer w(&e.data);
        w.U16(shape.record_size_limit);
        break;
      }
      case kExtDelegatedCredentials: e.data = MarshalU16List(shape.delegated_credentials); break;
      case kExtPreSharedKey: continue;
      case kExtEarlyData:
        if (!params.early_data) continue;
        break;
      case kExtSupportedVersions:
        e.data = MarshalClientVersions(fill(shape.versions, kSlotVersion));
        break;
      case kExtPSKModes: e.data = MarshalPSKModes(shape.psk_modes); break;
      case kExtKeyShare: {
        std::vector<KeyShareEntry> shares;
        for (uint16_t g : shape.key_shares) {
          if (g == kGrease) {
            shares.push_back({grease[kSlotGroup], {0}});
            continue;
          }
          if (!params.make_key_share) return Fail(BuildError("no key share maker"));
          KeyShareKey key;
          auto share = params.make_key_share(g, &key);
          if (!share) return Fail(share.error());
          key.group = g;
          shares.push_back(std::move(*share));
          out.keys.push_back(std::move(key));
        }
        e.data = MarshalClientKeyShares(shares);
        break;
      }
      case kExtALPSOld:
      case kExtALPS: {
        if (shape.alps.empty()) continue;
        Writer w(&e.data);
        size_t at = w.Begin16();
        for (const auto& p : shape.alps) w.Prefixed8(Text(p));
        w.End16(at);
        break;
      }
      case kExtEncryptedClientHello: {
        if (params.ech_inner) {
          e.data = {1};
          break;
        }
        // A GREASE ECH offer: an outer hello with a made-up configuration,
        // key and payload, sized like Chrome's.
        Writer w(&e.data);
        w.U8(0);       // outer
        w.U16(0x0001);  // HKDF-SHA256
        w.U16(0x0001);  // AES-128-GCM
        uint8_t pick[2];
        params.rand(pick);
        w.U8(pick[0]);
        Bytes enc(32);
        params.rand(enc);
        w.Prefixed16(enc);
        static constexpr size_t kPayloadSizes[] = {144, 176, 208, 240};
        Bytes payload(kPayloadSizes[pick[1] % 4]);
        params.rand(payload);
        w.Prefixed16(payload);
        break;
      }
      case kExtRenegotiationInfo: e.data = {0}; break;
      default: break;  // extensions without a body
    }
    m.extensions.push_back(std::move(e));
  }
  if (params.ech_inner && !FindExtension(m.extensions, kExtEncryptedClientHello)) {
    m.extensions.push_back({kExtEncryptedClientHello, {1}});
  }
  if (params.early_data && !FindExtension(m.extensions, kExtEarlyData)) {
    m.extensions.push_back({kExtEarlyData, {}});
  }
  for (const auto& e : params.extra) m.extensions.push_back(e);
  // Every shape may resume; the offer always goes last.
  if (params.psk) m.extensions.push_back({kExtPreSharedKey, MarshalOfferedPSKs(*params.psk)});
  out.padding_slot_ = padding_slot;
  auto built = out.Rebuild();
  if (!built) return Fail(built.error());
  return out;
}

}  // namespace tarvok::lib::tls
