// The hello shapes of the named identities, from the public facts of each
// release's ClientHello (suites, extension order, groups, key shares,
// signature algorithms, GREASE, padding, certificate compression, ALPS).
#include <random>

#include <fmt/format.h>

#include "lib/tls/hello.h"

namespace tarvok::lib::tls {
namespace {

// kGrease marks where a GREASE value goes; the shapes fix its position, not the value sent.
const std::vector<uint16_t> kChromeSuites = {
    kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
    0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503,
                                              0x0805, 0x0501, 0x0806, 0x0601};
// Order and repeats are part of the shape: 0x0805 stands here twice, and dropping one would change
// the offer.
const std::vector<uint16_t> kSafariSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                              0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

// Chrome from release 100 on: the order before shuffling, GREASE around.
HelloShape Chrome100() {
  // The base that the other Chrome shapes, and through Chrome83 also QQ11, copy and then edit, so
  // a change here reaches them all.
  HelloShape s;
  s.cipher_suites = kChromeSuites;
  // kExtPreSharedKey has to stay last, since TLS 1.3 requires it to be the final extension of a
  // hello.
  s.extensions = {kGrease,
                  kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtECPointFormats,
                  kExtSessionTicket,
                  kExtALPN,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtSCT,
                  kExtKeyShare,
                  kExtPSKModes,
                  kExtSupportedVersions,
                  kExtCompressCertificate,
                  kExtALPSOld,
                  kGrease,
                  kExtPadding,
                  kExtPreSharedKey};
  s.groups = {kGrease, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  // Three real groups are offered but only X25519 carries a share; a server that insists on
  // another has to ask for it with a HelloRetryRequest.
  s.key_shares = {kGrease, kGroupX25519};
  s.signature_algorithms = kChromeSigAlgs;
  s.versions = {kGrease, kVersionTLS13, kVersionTLS12};
  s.cert_compression = {kCertCompressionBrotli};
  s.alpn = {"h2", "http/1.1"};
  // Belongs with kExtALPSOld above; Chrome83 takes both out together.
  s.alps = {"h2"};
  s.padding = Padding::kBoringSSL;
  return s;
}

// Drops every occurrence of t and does nothing when there is none, so removing kGrease this way
// would take both the opening and the closing one.
void Remove(std::vector<uint16_t>* v, uint16_t t) { std::erase(*v, t); }

HelloShape Chrome106() {
  HelloShape s = Chrome100();
  // Only a flag that travels with the shape: the list itself keeps the order of Chrome100.
  s.shuffle_extensions = true;
  Remove(&s.extensions, kExtPreSharedKey);
  return s;
}

HelloShape Chrome114PSK() {
  // Differs from Chrome106 only in keeping kExtPreSharedKey.
  HelloShape s = Chrome100();
  s.shuffle_extensions = true;
  return s;
}

// psk decides only whether kExtPreSharedKey stays. As kNamed holds functions without parameters,
// the two variants are reached through small lambdas there.
HelloShape Chrome115PQ(bool psk) {
  HelloShape s = Chrome100();
  s.shuffle_extensions = true;
  if (!psk) Remove(&s.extensions, kExtPreSharedKey);
  s.groups = {kGrease, kGroupX25519Kyber768Draft00, kGroupX25519, kGroupSecp256r1,
              kGroupSecp384r1};
  // Both the hybrid group and plain X25519 carry a share, in the order of the groups list, so a
  // server that lacks the hybrid can answer without another round trip.
  s.key_shares = {kGrease, kGroupX25519Kyber768Draft00, kGroupX25519};
  return s;
}

// From release 117 on Chrome sends a GREASE ECH offer and no padding.
HelloShape Chrome120() {
  HelloShape s = Chrome100();
  s.shuffle_extensions = true;
  // Both removals have to come before the insert below: they leave the closing kGrease as the last
  // entry, which makes end() - 1 the place just before it. With padding or the pre-shared key
  // still there, the ECH offer would land behind the GREASE.
  Remove(&s.extensions, kExtPreSharedKey);
  Remove(&s.extensions, kExtPadding);
  // The ECH offer goes before the closing GREASE.
  s.extensions.insert(s.extensions.end() - 1, kExtEncryptedClientHello);
  // The padding mode is a field apart from the extension list, so it is switched off along with
  // kExtPadding.
  s.padding = Padding::kNone;
  return s;
}

HelloShape Chrome133() {
  HelloShape s = Chrome120();
  s.groups = {kGrease, kGroupX25519MLKEM768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  s.key_shares = {kGrease, kGroupX25519MLKEM768, kGroupX25519};
  // Replacing in place keeps the position in the list; the protocols in s.alps stay as Chrome100
  // set them.
  std::replace(s.extensions.begin(), s.extensions.end(), kExtALPSOld, kExtALPS);
  return s;
}

// Chrome 83 era (Edge 85, QQ Browser 11.1): fixed order, TLS 1.0-1.3.
HelloShape Chrome83() {
  HelloShape s = Chrome100();
  Remove(&s.extensions, kExtALPSOld);
  Remove(&s.extensions, kExtPreSharedKey);
  s.versions = {kGrease, kVersionTLS13, kVersionTLS12, kVersionTLS11, kVersionTLS10};
  s.alps.clear();
  return s;
}

HelloShape QQ11() {
  // The appends work on this shape's own copies, so kChromeSuites and kChromeSigAlgs stay as they
  // are for the other shapes.
  HelloShape s = Chrome83();
  s.cipher_suites.push_back(0x000a);
  s.signature_algorithms.push_back(0x0201);
  return s;
}

// 360 Browser 7.5 (Chrome 63 era): TLS 1.2 only, with Channel ID.
HelloShape Browser360() {
  HelloShape s;
  s.cipher_suites = {kGrease, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xcc14,
                     0xcc13,  0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
  s.extensions = {kGrease,          kExtRenegotiationInfo, kExtServerName, kExtExtendedMasterSecret,
                  kExtSessionTicket, kExtSignatureAlgorithms, kExtStatusRequest, kExtSCT,
                  kExtALPN,          kExtChannelID,          kExtECPointFormats, kExtSupportedGroups,
                  kGrease,           kExtPadding};
  s.groups = {kGrease, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  s.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601,
                            0x0201};
  // An empty list describes a hello without supported versions, which LimitVersions reads as TLS
  // 1.2 alone. The extensions above accordingly hold neither kExtSupportedVersions nor
  // kExtKeyShare.
  s.versions.clear();
  s.alpn = {"h2", "http/1.1"};
  s.padding = Padding::kBoringSSL;
  return s;
}

HelloShape Firefox120() {
  HelloShape s;
  s.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                     0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kExtServerName,        kExtExtendedMasterSecret, kExtRenegotiationInfo,
                  kExtSupportedGroups,   kExtECPointFormats,       kExtSessionTicket,
                  kExtALPN,              kExtStatusRequest,        kExtDelegatedCredentials,
                  kExtKeyShare,          kExtSupportedVersions,    kExtSignatureAlgorithms,
                  kExtPSKModes,          kExtRecordSizeLimit,      kExtEncryptedClientHello,
                  kExtPreSharedKey};
  s.groups = {kGroupX25519,    kGroupSecp256r1, kGroupSecp384r1,
              kGroupSecp521r1, kGroupFFDHE2048, kGroupFFDHE3072};
  // Two shares, so a server may pick X25519 or P-256 without a retry.
  s.key_shares = {kGroupX25519, kGroupSecp256r1};
  s.signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                            0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  // The content of kExtDelegatedCredentials, a shorter list of its own beside the signature
  // algorithms above.
  s.delegated_credentials = {0x0403, 0x0503, 0x0603, 0x0203};
  s.versions = {kVersionTLS13, kVersionTLS12};
  s.alpn = {"h2", "http/1.1"};
  // 16385, the 2^14 bytes of a full TLS 1.3 record plus one for the content type, which the limit
  // counts too.
  s.record_size_limit = 0x4001;
  return s;
}

HelloShape Safari16() {
  HelloShape s;
  s.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030,
                     0xc02f,  0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013, 0x009d, 0x009c,
                     0x0035,  0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = {kGrease,
                  kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtECPointFormats,
                  kExtALPN,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtSCT,
                  kExtKeyShare,
                  kExtPSKModes,
                  kExtSupportedVersions,
                  kExtCompressCertificate,
                  kGrease,
                  kExtPadding};
  s.groups = {kGrease, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1};
  s.key_shares = {kGrease, kGroupX25519};
  s.signature_algorithms = kSafariSigAlgs;
  // TLS 1.1 and 1.0 are listed as part of the shape; LimitVersions drops them when the minimum is
  // higher.
  s.versions = {kGrease, kVersionTLS13, kVersionTLS12, kVersionTLS11, kVersionTLS10};
  s.cert_compression = {kCertCompressionZlib};
  s.alpn = {"h2", "http/1.1"};
  s.padding = Padding::kBoringSSL;
  return s;
}

HelloShape IOS14() {
  HelloShape s = Safari16();
  // Replaces the whole suite list of Safari16 rather than adding to it, so later edits to the
  // suites there do not reach this shape.
  s.cipher_suites = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                     0xcca8,  0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                     0x009d,  0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  // The extension and its algorithm list go together, so that the shape does not name one without
  // the other.
  Remove(&s.extensions, kExtCompressCertificate);
  s.cert_compression.clear();
  return s;
}

// OkHttp on Android 11 (BoringSSL without GREASE).
HelloShape Android11() {
  HelloShape s;
  s.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
                     0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kExtServerName,      kExtExtendedMasterSecret, kExtRenegotiationInfo,
                  kExtSupportedGroups, kExtECPointFormats,       kExtStatusRequest,
                  kExtSignatureAlgorithms, kExtKeyShare,         kExtPSKModes,
                  kExtSupportedVersions,   kExtALPN,             kExtPadding};
  s.groups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  s.key_shares = {kGroupX25519};
  s.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601,
                            0x0201};
  s.versions = {kVersionTLS13, kVersionTLS12};
  s.alpn = {"h2", "http/1.1"};
  s.padding = Padding::kBoringSSL;
  return s;
}

// A shape drawn from the seed: the same seed and weights always give the
// same shape, so one process keeps one "randomized" look.
HelloShape Randomized(const std::array<uint8_t, 32>& seed, const RandomizationWeights& w) {
  // All choices draw from this one generator, so the order of the draws is part of what a seed
  // means: adding, removing or moving one changes the shapes that existing seeds give. The
  // standard leaves the results of std::shuffle and the distributions to the library, so another
  // standard library may give another shape for the same seed.
  std::seed_seq seq(seed.begin(), seed.end());
  std::mt19937_64 gen(seq);
  // The draw lies in [0, 1), so a weight of 0 is never met and a weight of 1 is. Each call uses up
  // a draw whatever the weight.
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(gen) < p; };

  HelloShape s;
  bool tls13 = chance(w.tls_max_13);
  bool grease = chance(w.use_grease);
  std::vector<uint16_t> suites12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                    0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::shuffle(suites12.begin(), suites12.end(), gen);
  // Only 0xc02b and 0xc02f are exempt. Each of the other ten goes with probability 0.4, so about
  // six of them stay on average and the list never becomes empty.
  if (chance(w.remove_random_suites)) {
    // Keep the AEAD suites so that every server still finds one.
    std::erase_if(suites12, [&](uint16_t v) {
      return v != 0xc02b && v != 0xc02f && std::bernoulli_distribution(0.4)(gen);
    });
  }
  if (grease) s.cipher_suites.push_back(kGrease);
  if (tls13) {
    std::vector<uint16_t> suites13 = {0x1301, 0x1302, 0x1303};
    // Starting at begin() + 1 keeps 0x1301 first; only 0x1302 and 0x1303 can change places.
    std::shuffle(suites13.begin() + 1, suites13.end(), gen);
    s.cipher_suites.insert(s.cipher_suites.end(), suites13.begin(), suites13.end());
  }
  s.cipher_suites.insert(s.cipher_suites.end(), suites12.begin(), suites12.end());

  std::vector<uint16_t> exts = {kExtServerName, kExtExtendedMasterSecret, kExtRenegotiationInfo,
                                kExtSupportedGroups, kExtECPointFormats, kExtSignatureAlgorithms,
                                kExtALPN};
  if (chance(w.status_request)) exts.push_back(kExtStatusRequest);
  if (chance(w.sct)) exts.push_back(kExtSCT);
  if (chance(w.session_ticket)) exts.push_back(kExtSessionTicket);
  // Drawn only under TLS 1.3, and kept in a variable because the groups and the key shares further
  // down must agree on it.
  bool pq = tls13 && chance(w.x25519_mlkem);
  if (tls13) {
    exts.push_back(kExtKeyShare);
    exts.push_back(kExtPSKModes);
    exts.push_back(kExtSupportedVersions);
    if (chance(w.cert_compression)) {
      exts.push_back(kExtCompressCertificate);
      s.cert_compression = {chance(0.5) ? kCertCompressionBrotli : kCertCompressionZlib};
    }
  }
  // Shuffled here from the seed, and before GREASE and padding join, so those keep their places:
  // GREASE at both ends, padding behind it.
  if (chance(w.shuffle_extensions)) std::shuffle(exts.begin(), exts.end(), gen);
  if (grease) {
    exts.insert(exts.begin(), kGrease);
    exts.push_back(kGrease);
  }
  if (chance(w.padding)) {
    exts.push_back(kExtPadding);
    s.padding = Padding::kBoringSSL;
  }
  s.extensions = exts;

  s.groups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  // Each insert goes to the front, so the later one ends up first: with both, the list reads
  // GREASE, the hybrid group, X25519 and the rest.
  if (pq) s.groups.insert(s.groups.begin(), kGroupX25519MLKEM768);
  if (grease) s.groups.insert(s.groups.begin(), kGrease);
  if (tls13) {
    // Decides only which classical group carries the share; the groups list names both either way.
    bool p256_first = chance(w.first_key_share_p256);
    if (grease) s.key_shares.push_back(kGrease);
    if (pq) s.key_shares.push_back(kGroupX25519MLKEM768);
    s.key_shares.push_back(p256_first ? kGroupSecp256r1 : kGroupX25519);
    s.versions = {kVersionTLS13, kVersionTLS12};
    if (grease) s.versions.insert(s.versions.begin(), kGrease);
  }
  s.signature_algorithms = kChromeSigAlgs;
  if (chance(0.5)) s.signature_algorithms.push_back(kSigEd25519);
  s.alpn = chance(w.alpn_h2) ? std::vector<std::string>{"h2", "http/1.1"}
                             : std::vector<std::string>{"http/1.1"};
  return s;
}

// ShapeFor compares client and version exactly. make is a plain function pointer, so a lambda in
// the table must not capture anything; it builds a new shape on each call, which the caller is
// free to change.
struct Named {
  const char* client;
  const char* version;
  HelloShape (*make)();
};

// KnownHelloIDs returns the entries in this order, and ShapeFor takes the first match, so a second
// entry with the same client and version would never be reached.
const Named kNamed[] = {
    {"Chrome", "133", Chrome133},
    {"Chrome", "120", Chrome120},
    {"Chrome", "106", Chrome106},
    {"Chrome", "100_PSK", Chrome100},
    {"Chrome", "114_PSK", Chrome114PSK},
    {"Chrome", "115_PQ", [] { return Chrome115PQ(false); }},
    {"Chrome", "115_PQ_PSK", [] { return Chrome115PQ(true); }},
    {"Firefox", "120", Firefox120},
    {"Safari", "16.0", Safari16},
    {"iOS", "14", IOS14},
    {"Android", "11", Android11},
    {"Edge", "85", Chrome83},
    {"360Browser", "7.5", Browser360},
    {"QQBrowser", "11.1", QQ11},
};

}  // namespace

RandomizationWeights DefaultRandomizationWeights() { return {}; }

// "Randomized" is handled before the table: its version is ignored, the seed is required and
// missing weights fall back to the defaults. For a named identity the seed and weights are
// ignored, and one that is not in the table is an error, not a cue for some default shape.
Result<HelloShape> ShapeFor(const HelloID& id) {
  if (id.client == "Randomized") {
    if (!id.seed) return Fail(Error::New("tls: randomized hello without a seed"));
    return Randomized(*id.seed, id.weights.value_or(DefaultRandomizationWeights()));
  }
  for (const auto& n : kNamed) {
    if (id.client == n.client && id.version == n.version) return n.make();
  }
  return Fail(Error::New(fmt::format("tls: unknown hello identity {}-{}", id.client, id.version)));
}

// "Randomized" is left out, as it is not in the table and ShapeFor would refuse it without a seed.
// Each id returned here resolves as it is.
std::vector<HelloID> KnownHelloIDs() {
  std::vector<HelloID> out;
  for (const auto& n : kNamed) out.push_back({n.client, n.version, std::nullopt, std::nullopt});
  return out;
}

HelloShape DefaultShape(const std::vector<uint16_t>& suites, const std::vector<uint16_t>& groups,
                        uint16_t min_version, uint16_t max_version) {
  HelloShape s;
  // Zero means no bound was given: TLS 1.2 is then the minimum and TLS 1.3 the maximum.
  if (min_version == 0) min_version = kVersionTLS12;
  if (max_version == 0) max_version = kVersionTLS13;
  bool tls13 = max_version >= kVersionTLS13;
  bool tls12 = min_version <= kVersionTLS12;
  if (tls13) s.cipher_suites = {0x1301, 0x1302, 0x1303};
  if (tls12) {
    if (!suites.empty()) {
      for (uint16_t v : suites) {
        // The TLS 1.3 suites are a fixed set, added above, so those in the caller's list are
        // skipped: 0x1301 >> 8 is 0x13 and is passed over, 0xc02b >> 8 is 0xc0 and is kept.
        if (v >> 8 != 0x13) s.cipher_suites.push_back(v);
      }
    } else {
      s.cipher_suites.insert(s.cipher_suites.end(),
                             {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc009, 0xc013,
                              0xc00a, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035});
    }
  }
  s.extensions = {kExtServerName,          kExtStatusRequest,     kExtSupportedGroups,
                  kExtECPointFormats,      kExtSignatureAlgorithms, kExtRenegotiationInfo,
                  kExtSCT,                 kExtALPN,              kExtExtendedMasterSecret};
  if (tls13) {
    s.extensions.insert(s.extensions.end(), {kExtSupportedVersions, kExtPSKModes, kExtKeyShare});
  }
  s.groups = groups.empty()
                 ? std::vector<uint16_t>{kGroupX25519, kGroupSecp256r1, kGroupSecp384r1,
                                         kGroupSecp521r1}
                 : groups;
  // One share, for the most preferred group. front() has an element to return, because an empty
  // groups argument was replaced by the default list just above.
  if (tls13) s.key_shares = {s.groups.front()};
  s.signature_algorithms = {0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401,
                            0x0501, 0x0601, 0x0503, 0x0603, 0x0201, 0x0203};
  // Only what the engine speaks is offered: a server that took TLS 1.1
  // from the list would be refused anyway.
  for (uint16_t v = max_version; v >= min_version && v >= kVersionTLS12; --v) {
    // Highest first: a maximum of 0x0304 and a minimum of 0x0301 give 0x0304 and 0x0303. A maximum
    // above TLS 1.3 is counted down without adding anything until 0x0304.
    if (v <= kVersionTLS13) s.versions.push_back(v);
  }
  // With a maximum of TLS 1.2 the loop has added 0x0303, but such a hello carries no
  // kExtSupportedVersions, and the empty list says so.
  if (!tls13) s.versions.clear();
  return s;
}

// Narrows shape->versions to the given bounds, where zero means no bound. Suites, extensions and
// key shares are not touched, and on failure the shape is left as it was.
Status LimitVersions(HelloShape* shape, uint16_t min_version, uint16_t max_version) {
  auto inside = [&](uint16_t v) {
    return (min_version == 0 || v >= min_version) && (max_version == 0 || v <= max_version);
  };
  bool speakable = false;
  if (shape->versions.empty()) {
    speakable = inside(kVersionTLS12);
  } else {
    std::vector<uint16_t> kept;
    for (uint16_t v : shape->versions) {
      if (v == kGrease) {
        // GREASE is no version, so the bounds do not apply to it, but it does not make the list
        // speakable either: GREASE alone is a failure.
        kept.push_back(v);
      } else if (inside(v)) {
        kept.push_back(v);
        // Being inside the bounds is not enough. With a maximum of 0x0302 the Chrome83 shape would
        // keep TLS 1.1 and 1.0, yet the call fails because neither TLS 1.2 nor 1.3 is left.
        speakable = speakable || v == kVersionTLS12 || v == kVersionTLS13;
      }
    }
    if (speakable) shape->versions = std::move(kept);
  }
  if (!speakable) {
    return Fail(Error::New(fmt::format(
        "tls: no TLS version between minimum 0x{:04x} and maximum 0x{:04x} left to offer",
        min_version, max_version)));
  }
  return {};
}

}  // namespace tarvok::lib::tls
