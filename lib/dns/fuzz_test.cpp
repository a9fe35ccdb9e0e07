// Random and mutated bytes through the parser and the wire walker: nothing
// may crash (the suite runs under AddressSanitizer), and whatever parses must
// pack and parse back to the same message.
#include <random>

#include <gtest/gtest.h>

#include "lib/dns/message.h"
#include "lib/dns/wire.h"

namespace tarvok::lib::dns {
namespace {

using netip::MustParseAddr;

// Valid starting points for the mutations: a small query with a client subnet option, and a reply
// that fills every section with repeated names, several record types and an OPT record. Starting
// from valid bytes lets a few edits get past the first structural checks.
std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  Message q = Message::NewQuery("www.example.com.", kTypeA, 1);
  q.SetClientSubnet(netip::MustParsePrefix("192.0.2.0/24"), false, 1232);
  seeds.push_back(q.Pack().value());

  Message r = Message::NewQuery("www.Example.com.", kTypeHTTPS, 2);
  r.SetReply(q);
  r.Answer().push_back(Record::CNAME("www.example.com.", 60, "cdn.example.com.").value());
  r.Answer().push_back(Record::A("cdn.example.com.", 30, MustParseAddr("192.0.2.1")).value());
  r.Answer().push_back(Record::AAAA("cdn.example.com.", 30, MustParseAddr("2001:db8::1")).value());
  r.Answer().push_back(Record::TXT("cdn.example.com.", 30, {"a", "bc"}));
  r.Answer().push_back(Record{"example.com.", kTypeHTTPS, kClassIN, 300,
                              {0, 1, 0, 0, 1, 0, 3, 2, 'h', '2', 0, 5, 0, 1, 0xaa}});
  r.Answer().push_back(Record{"example.com.", kTypeMX, kClassIN, 300,
                              {0, 5, 2, 'm', 'x', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o',
                               'm', 0}});
  r.Authority().push_back(
      Record::SOA("example.com.", 900, Soa{"ns.example.com.", "h.example.com.", 1, 2, 3, 4, 5})
          .value());
  r.Additional().push_back(Record::A("ns.example.com.", 30, MustParseAddr("192.0.2.53")).value());
  r.SetEdns(4096);
  seeds.push_back(r.Pack().value());
  return seeds;
}

// Checks one input against the rules that tie the functions together: AgeWireTtl accepts exactly
// what Scan accepts, whatever parses also scans, packs and parses back equal, and truncation
// respects its limit.
void Exercise(const std::vector<uint8_t>& wire) {
  auto layout = WireLayout::Scan(wire);
  auto copy = wire;
  // Ageing works in place, so it gets a copy and wire stays available for comparison.
  const bool aged = static_cast<bool>(AgeWireTtl(copy, 7));
  EXPECT_EQ(aged, layout.has_value());
  if (!aged) {
    EXPECT_EQ(copy, wire) << "a refused message must stay untouched";
  }
  auto m = Message::Parse(wire);
  // A refused input is a normal result; the remaining checks need a message.
  if (!m) return;
  EXPECT_TRUE(layout) << "what parses must also scan";
  auto packed = m->Pack();
  ASSERT_TRUE(packed) << "what parses must pack: " << packed.error().Message();
  auto back = Message::Parse(*packed);
  ASSERT_TRUE(back) << back.error().Message();
  // Pack moves OPT records to the end of the additional section.
  Message expected = *m;
  // The partition has to be stable, since Pack keeps the order among OPT records and among the
  // others.
  std::stable_partition(expected.Additional().begin(), expected.Additional().end(),
                        [](const Record& r) { return r.type != kTypeOPT; });
  EXPECT_EQ(*back, expected);
  auto cut = m->PackTruncated(512);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), 512u);
}

TEST(Fuzz, MutatedMessages) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20240607);
  const auto seeds = Seeds();
  for (int iter = 0; iter < 6000; ++iter) {
    auto wire = seeds[iter % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An edit can leave the message empty (a resize to 0, say), and the modulo below needs a size
    // above zero.
    for (int e = 0; e < edits && !wire.empty(); ++e) {
      const size_t at = rng() % wire.size();
      switch (rng() % 6) {
        case 0: wire[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: wire[at] = static_cast<uint8_t>(rng()); break;
        case 2: wire.resize(at); break;
        case 3: wire.insert(wire.begin() + at, static_cast<uint8_t>(rng())); break;
        case 4: wire[at] = 0xc0; break;  // provoke pointers
        case 5: wire.erase(wire.begin() + at); break;
      }
    }
    Exercise(wire);
    // A failed ASSERT only returns from Exercise, so the loop has to be ended here.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Fuzz, RandomBytes) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<uint8_t> wire(rng() % 200);
    for (auto& b : wire) b = static_cast<uint8_t>(rng());
    // Small counts make the walk go further than random ones would.
    if (wire.size() >= 12) {
      // Offsets 4 to 11 hold the four section counts; each becomes 0, 1 or 2.
      for (size_t i = 4; i < 12; i += 2) {
        wire[i] = 0;
        wire[i + 1] = static_cast<uint8_t>(rng() % 3);
      }
    }
    Exercise(wire);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tarvok::lib::dns
