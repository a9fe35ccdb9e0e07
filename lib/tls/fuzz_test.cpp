// Random and mutated bytes through the parsers, the readers and the client
// engine (the suite runs under AddressSanitizer).
#include <random>

#include <gtest/gtest.h>

#include "lib/tls/fuzz_exercise.h"
#include "lib/tls/hello.h"

namespace tarvok::lib::tls {
namespace {

std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  HelloParams p;
  p.server_name = "seed.test";
  uint8_t counter = 0;
  p.rand = [&counter](std::span<uint8_t> b) {
    for (auto& x : b) x = counter++;
  };
  p.make_key_share = [](uint16_t g, KeyShareKey*) -> Result<KeyShareEntry> {
    return KeyShareEntry{g, Bytes(32, 1)};
  };
  p.psk = OfferedPSKs{{{Bytes(20, 3), 9}}, {Bytes(32, 4)}};
  for (const auto& id : KnownHelloIDs()) {
    auto h = BuildHello(*ShapeFor(id), p);
    seeds.push_back(Bytes(h->raw.begin() + 4, h->raw.end()));
  }
  ServerHello sh;
  sh.session_id.assign(32, 1);
  sh.cipher_suite = 0x1301;
  sh.extensions = {{kExtSupportedVersions, {3, 4}}, {kExtKeyShare, {0, 0x1d, 0, 2, 9, 9}}};
  Bytes shm = Marshal(sh);
  seeds.push_back(Bytes(shm.begin() + 4, shm.end()));
  Bytes records;
  AppendRecord(&records, ContentType::kHandshake, kVersionTLS12, shm);
  AppendRecord(&records, ContentType::kChangeCipherSpec, kVersionTLS12, Bytes{1});
  AppendRecord(&records, ContentType::kApplicationData, kVersionTLS12, Bytes(40, 7));
  seeds.push_back(records);
  CertificateMsg cert{{}, {{Bytes(50, 0x30), {{5, {1, 2}}}}}};
  Bytes cm = Marshal(cert, true);
  seeds.push_back(Bytes(cm.begin() + 4, cm.end()));
  NewSessionTicketMsg t{3600, 7, {1}, Bytes(16, 2), {{kExtEarlyData, {0, 0, 0x40, 0}}}};
  Bytes tm = Marshal(t);
  seeds.push_back(Bytes(tm.begin() + 4, tm.end()));
  return seeds;
}

TEST(TLSFuzz, MutatedMessagesNeverCrash) {
  std::mt19937_64 rng(20261219);
  auto seeds = Seeds();
  for (const auto& s : seeds) fuzz::One(s.data(), s.size());
  for (int round = 0; round < 3000; ++round) {
    Bytes b = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < edits && !b.empty(); ++i) {
      size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = static_cast<uint8_t>(rng()); break;
        case 1: b.erase(b.begin() + static_cast<ptrdiff_t>(at)); break;
        case 2: b.insert(b.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
        case 3: b.resize(at); break;
      }
    }
    fuzz::One(b.data(), b.size());
  }
}

TEST(TLSFuzz, RandomBytesNeverCrash) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 1000; ++round) {
    Bytes b(rng() % 300);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Often a plausible record header, so the engine gets past framing.
    if (b.size() > 5 && round % 2 == 0) {
      b[0] = 22;
      b[1] = 3;
      b[2] = 3;
      PutU16(&b[3], static_cast<uint16_t>(b.size() - 5));
    }
    fuzz::One(b.data(), b.size());
  }
}

}  // namespace
}  // namespace tarvok::lib::tls
