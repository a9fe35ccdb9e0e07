// The UDP underlay's segments and its per-session reliability, over a
// simulated link that loses, duplicates and reorders datagrams (seeded).
#include "lib/mieru/udp.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tarvok::lib::mieru {
namespace {

// Keys from different seeds differ in every byte, as each byte is the seed plus its index modulo
// 256.
Key TestKey(uint8_t seed) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

crypto::Aead AeadOf(const Key& k) {
  return std::move(*crypto::Aead::New(crypto::AeadAlgorithm::kAes256Gcm, k));
}

std::vector<uint8_t> Sealed(const Key& k, Metadata md, std::vector<uint8_t> payload,
                            std::vector<uint8_t> suffix = {}) {
  auto aead = AeadOf(k);
  Nonce n{};
  n[11] = 0xfe;  // the payload's nonce carries into the next byte
  std::vector<uint8_t> out;
  EXPECT_TRUE(SealDatagram(aead, n, md, payload, suffix, out));
  return out;
}

TEST(MieruDatagram, OpensUnderTheRightKeyAndRefusesDamage) {
  const Metadata md{.type = Protocol::kDataClientToServer, .timestamp = 29000000,
                    .session_id = 7, .seq = 3, .unack_seq = 2, .window = 256};
  const auto d = Sealed(TestKey(1), md, {1, 2, 3}, {9, 9});
  // Nonce, sealed metadata, payload, payload tag and suffix add up to 81 bytes, the base of the
  // offsets below.
  ASSERT_EQ(d.size(), 12 + 48 + 3 + 16 + 2u);
  // The second candidate opens, with or without the hint.
  DatagramOpener o({TestKey(5), TestKey(1)});
  // The hints stand for none, a wrong key and the right key; a wrong hint may cost a try but must
  // not change the result.
  for (int hint : {-1, 0, 1}) {
    auto got = o.Open(d, hint);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->key, 1);
    EXPECT_EQ(got->seg.payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(got->seg.md.seq, 3u);
    EXPECT_EQ(got->seg.md.suffix_len, 2u);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  auto flipped = [&](size_t at) {
    auto c = d;
    c[at] ^= 1;
    return c;
  };
  // Forty bytes are under the 60-byte minimum. Cutting 3 bytes or adding one leaves the metadata
  // intact, so the length check refuses them. Byte 52 lies in the metadata tag and byte 68 in the
  // payload tag, which spans 63 to 78. A changed nonce fails at the metadata under every key.
  const std::vector<Case> cases = {
      {"short", std::vector<uint8_t>(d.begin(), d.begin() + 40), "short datagram"},
      {"truncated payload", std::vector<uint8_t>(d.begin(), d.end() - 3), "length mismatch"},
      {"extra byte", [&] { auto c = d; c.push_back(0); return c; }(), "length mismatch"},
      {"metadata tag", flipped(12 + 40), "no key opens"},
      {"payload tag", flipped(12 + 48 + 3 + 5), "message authentication"},
      {"nonce", flipped(0), "no key opens"},
  };
  for (const Case& c : cases) {
    auto got = o.Open(c.bytes);
    ASSERT_FALSE(got) << c.name;
    // Errors are matched by substring because a payload failure is wrapped in a longer message.
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << got.error().Message();
  }
  EXPECT_FALSE(DatagramOpener({TestKey(2)}).Open(d));
}

// Two sessions and a link between them; every datagram is sealed and opened.
struct Link {
  // jitter: datagrams take 5 ms plus up to this many, so later ones overtake.
  Link(uint32_t seed, double loss, int jitter = 35) : rng(seed), loss(loss), jitter(jitter) {}
  UdpSession client{true, 42}, server{false, 42};
  std::mt19937 rng;
  double loss;
  int jitter;
  int64_t now = 0;
  // Datagrams on the way: arrival time, to the server?, bytes.
  std::multimap<int64_t, std::pair<bool, std::vector<uint8_t>>> wire;
  crypto::Aead aead = AeadOf(TestKey(3));
  DatagramOpener opener{{TestKey(3)}};
  uint64_t sent = 0, resent = 0;
  // Direction and sequence number of what was sent; the direction is needed because both ends
  // count from 0.
  std::set<std::pair<bool, uint32_t>> seen;

  void Send(bool to_server, const Outgoing& o) {
    std::vector<uint8_t> d;
    Nonce n{};
    // Nonces come from the seeded generator too, so a run with the same seed repeats exactly.
    for (auto& b : n) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(SealDatagram(aead, n, o.md, o.payload, {}, d));
    // A full data segment takes 12 + 48 + 1280 + 16 = 1356 bytes here, within the 1400 allowed.
    ASSERT_LE(d.size(), kMaxDatagram);
    ++sent;
    // Acknowledgements are left out because they show a sequence number they do not use up: the
    // next data segment carries the same one and would look resent.
    if (o.md.type != Protocol::kAckClientToServer && o.md.type != Protocol::kAckServerToClient &&
        !seen.emplace(to_server, o.md.seq).second) {
      ++resent;
    }
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < loss) return;
    // With a jitter of 0 each datagram takes 5 ms, and the multimap keeps equal arrival times in
    // insertion order, so apart from duplicates nothing is overtaken.
    const int64_t at = now + 5 + static_cast<int64_t>(rng() % static_cast<uint32_t>(jitter + 1));
    // The duplicate copies d and must come before the next line moves it away. It bypasses the
    // resent counter, which counts only what a session sends again.
    if (u(rng) < 0.05) wire.emplace(at + 3, std::pair{to_server, d});  // duplicated
    wire.emplace(at, std::pair{to_server, std::move(d)});
  }
  // Polls both ends and delivers what is due; false when an end gave up.
  bool Step() {
    for (bool c : {true, false}) {
      auto out = (c ? client : server).Poll(now);
      if (!out) return false;
      for (const Outgoing& o : *out) Send(c, o);
    }
    // One step is one millisecond. Replies to what is delivered below leave at the next step's
    // Poll.
    ++now;
    while (!wire.empty() && wire.begin()->first <= now) {
      // The pair is moved into locals before the erase destroys the map's entry.
      auto [to_server, d] = std::move(wire.begin()->second);
      wire.erase(wire.begin());
      auto opened = opener.Open(d);
      EXPECT_TRUE(opened);
      (to_server ? server : client).OnSegment(opened->seg, now);
    }
    return true;
  }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  // The i / 251 term keeps fragments distinct. Without it the pattern would repeat every 256
  // bytes, and as 1280 is 5 * 256, all full fragments would be equal and a swapped pair would go
  // unnoticed.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + salt + i / 251);
  return v;
}

TEST(MieruUdpSession, BothDirectionsArriveWholeOverALossyLink) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    for (double loss : {0.0, 0.1, 0.3}) {
      // Without loss, in order: nothing may be sent twice. With loss, the
      // datagrams also overtake one another.
      Link l(seed, loss, loss == 0.0 ? 0 : 35);
      const auto up = Pattern(300000, 1), down = Pattern(120001, 2);
      // Queued before any data, so it takes sequence number 0 and must be the first segment the
      // server reads.
      l.client.PushControl(Protocol::kOpenSessionRequest, {5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
      size_t up_at = 0, down_at = 0;
      std::vector<uint8_t> got_up, got_down;
      bool server_closed = false, client_closed = false, opened = false;
      for (int i = 0; i < 600000 && !(server_closed && client_closed && l.client.AllAcked() &&
                                     l.server.AllAcked());
           ++i) {
        // The 300000 bytes need 235 segments, more than the 128 the send queue allows, so Push
        // takes them over several passes.
        up_at += l.client.Push(std::span(up).subspan(up_at));
        // Runs on every pass once the data is taken; PushControl queues only the first close,
        // which follows all data in sequence.
        if (up_at == up.size()) l.client.PushControl(Protocol::kCloseSessionRequest);
        if (opened) {
          down_at += l.server.Push(std::span(down).subspan(down_at));
          if (down_at == down.size()) l.server.PushControl(Protocol::kCloseSessionRequest);
        }
        ASSERT_TRUE(l.Step()) << seed << " " << loss;
        while (auto s = l.server.Take()) {
          if (s->md.type == Protocol::kOpenSessionRequest) {
            EXPECT_TRUE(got_up.empty());
            opened = true;
          }
          if (s->md.type == Protocol::kCloseSessionRequest) server_closed = true;
          // Session payloads are added too: the open request's 10 bytes are cut off after the
          // loop, and the close has none.
          got_up.insert(got_up.end(), s->payload.begin(), s->payload.end());
        }
        while (auto s = l.client.Take()) {
          if (s->md.type == Protocol::kCloseSessionRequest) client_closed = true;
          got_down.insert(got_down.end(), s->payload.begin(), s->payload.end());
        }
      }
      ASSERT_TRUE(server_closed && client_closed) << seed << " " << loss;
      got_up.erase(got_up.begin(), got_up.begin() + 10);  // the open request's payload
      EXPECT_EQ(got_up, up) << seed << " " << loss;
      EXPECT_EQ(got_down, down) << seed << " " << loss;
      EXPECT_TRUE(l.client.AllAcked() && l.server.AllAcked());
      if (loss == 0.0) {
        // A round trip takes about 10 ms, well below the 50 ms floor of the retransmission
        // timeout, so no timer should fire on a clean link.
        EXPECT_EQ(l.resent, 0u) << "resent without loss";
      } else {
        EXPECT_GT(l.resent, 0u);
      }
    }
  }
}

TEST(MieruUdpSession, AReceiverThatDoesNotReadStopsTheSender) {
  Link l(7, 0.0);
  // This is 327680 bytes in 256 segments. The server can hold 64 and the client 128 more, so at
  // most 192 are taken while nobody reads.
  const auto data = Pattern(kUdpFragment * kUdpWindow * 4, 3);
  size_t at = 0;
  for (int i = 0; i < 5000; ++i) {
    at += l.client.Push(std::span(data).subspan(at));
    // The 5000 ms exceed the 4000 ms silence limit, so this also checks that a closed window is
    // not taken for a dead peer: its acknowledgements keep the session going.
    ASSERT_TRUE(l.Step());
  }
  // The receiver holds one window; the sender keeps at most two queued.
  EXPECT_LT(at, data.size());
  size_t held = 0;
  std::vector<uint8_t> got;
  while (auto s = l.server.Take()) {
    got.insert(got.end(), s->payload.begin(), s->payload.end());
    ++held;
  }
  // Probes sent against the closed window were refused, so exactly 64 segments are held.
  EXPECT_EQ(held, kUdpWindow);
  // Reading reopens the window and the rest flows, in order.
  for (int i = 0; i < 200000 && got.size() < data.size(); ++i) {
    at += l.client.Push(std::span(data).subspan(at));
    ASSERT_TRUE(l.Step());
    while (auto s = l.server.Take()) got.insert(got.end(), s->payload.begin(), s->payload.end());
  }
  EXPECT_EQ(got, data);
}

// With the timeout at 200 ms, the request goes out at 0, 200, 600, 1400, 2200, 3000, 3800 and 4600
// ms. At 5400 ms it has had its 8 tries and the peer has been silent for over 4000 ms, so Poll
// fails and Step returns false.
TEST(MieruUdpSession, GivesUpWhenNothingIsAcknowledged) {
  Link l(9, 1.0);
  l.client.PushControl(Protocol::kOpenSessionRequest, {5, 1, 0});
  int steps = 0;
  while (l.Step() && steps < 1000000) ++steps;
  EXPECT_LT(steps, 1000000);
  // Send counts a datagram before the link drops it, so the total equals the tries.
  EXPECT_EQ(l.sent, static_cast<uint64_t>(kUdpMaxTries));
}

}  // namespace
}  // namespace tarvok::lib::mieru
