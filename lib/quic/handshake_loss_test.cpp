// Handshakes that lose chosen datagrams: every flight, probe and
// confirmation can go missing, and each handshake must still finish, with a
// first request and its answer across, within a few seconds of simulated
// time on a 20 ms path. A loss the recovery cannot mend shows as a handshake
// that needs its full time-out (or never ends) instead of a second or two.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "lib/quic/connection.h"
#include "lib/quic/connection_testing.h"
#include "lib/quic/packet.h"

namespace tarvok::lib::quic {
namespace {

using testing::Pair;
using testing::Pattern;
using testing::ReadAll;

// What a datagram on the wire is, told from its clear headers and from the
// sender's state when it left.
struct Seen {
  bool to_server = false;
  int n = 0;      // datagrams before it in its direction
  int burst = 0;  // sending instants before its own in its direction
  bool first_of_burst = false;
  bool initial = false, handshake = false, one_rtt = false;
  int nth_initial = -1, nth_handshake = -1;  // among its direction's datagrams holding one
  bool sender_complete = false;
  int nth_one_rtt_complete = -1;  // among 1-RTT datagrams sent after the sender's handshake completed
  Time at = 0;
};

class Classifier {
 public:
  Seen Classify(const Pair& p, const Pair::InFlight& f) {
    Side& s = sides_[f.to_server ? 0 : 1];
    Seen out;
    out.to_server = f.to_server;
    out.at = p.now;
    out.n = s.datagrams++;
    if (s.datagrams == 1 || p.now != s.last_time) {
      if (s.datagrams > 1) ++s.bursts;
      out.first_of_burst = true;
      s.last_time = p.now;
    }
    out.burst = s.bursts;
    ByteView rest(f.data);
    while (!rest.empty()) {
      auto h = ParseHeader(rest, 8);
      if (!h) break;
      if (h->type == PacketType::kInitial) out.initial = true;
      if (h->type == PacketType::kHandshake) out.handshake = true;
      if (h->type == PacketType::kOneRTT) out.one_rtt = true;
      if (h->packet_size == 0 || h->packet_size > rest.size()) break;
      rest = rest.subspan(h->packet_size);
    }
    if (out.initial) out.nth_initial = s.initials++;
    if (out.handshake) out.nth_handshake = s.handshakes++;
    const Connection* sender = f.to_server ? p.client.get() : p.server.get();
    out.sender_complete = sender && sender->HandshakeComplete();
    if (out.one_rtt && out.sender_complete) out.nth_one_rtt_complete = s.one_rtt_complete++;
    return out;
  }

 private:
  struct Side {
    int datagrams = 0, bursts = 0, initials = 0, handshakes = 0, one_rtt_complete = 0;
    Time last_time = 0;
  };
  Side sides_[2];
};

struct Outcome {
  bool done = false;
  Duration took = 0;
  Duration handshake_took = 0;  // until the client is confirmed and the server complete
  std::string detail;
};

// A handshake followed at once by a request the client writes as soon as
// its own handshake completes (before it is confirmed), and the server's
// answer. drop says which datagrams the link loses.
using Hold = std::function<Duration(const Seen&)>;

Outcome HandshakeAndExchange(Pair& p, const std::function<bool(const Seen&)>& drop, Duration bound,
                             const Hold& hold = nullptr) {
  Classifier classes;
  p.fate = [&](const Pair::InFlight& f, Duration& delay) {
    const Seen s = classes.Classify(p, f);
    if (hold) delay += hold(s);
    return !drop(s) && !f.lost;
  };
  const Bytes request = Pattern(3000, 1), answer = Pattern(20000, 2);
  std::optional<uint64_t> cid, sid;
  Bytes got_request, got_answer;
  bool fin_request = false, fin_answer = false, answered = false;
  const Time start = p.now;
  Outcome out;
  p.Start();
  out.done = p.RunUntil([&] {
    if (p.client->Closed() || (p.server && p.server->Closed())) return true;
    if (!cid && p.client->HandshakeComplete()) {
      auto id = p.client->OpenStream(true);
      if (!id) return true;
      cid = *id;
      (void)p.client->StreamWrite(*cid, request, true);
    }
    if (p.server && !sid) sid = p.server->AcceptStream(true);
    if (sid) ReadAll(*p.server, *sid, got_request, &fin_request);
    if (sid && fin_request && !answered) {
      (void)p.server->StreamWrite(*sid, answer, true);
      answered = true;
    }
    if (cid) ReadAll(*p.client, *cid, got_answer, &fin_answer);
    if (out.handshake_took == 0 && p.client->HandshakeConfirmed() && p.server->HandshakeComplete()) {
      out.handshake_took = p.now - start;
    }
    return fin_answer && p.client->HandshakeConfirmed() && p.server->HandshakeComplete();
  }, bound);
  out.took = p.now - start;
  out.done = out.done && fin_answer && got_request == request && got_answer == answer;
  std::ostringstream d;
  d << "client complete " << p.client->HandshakeComplete() << " confirmed " << p.client->HandshakeConfirmed() << " ("
    << p.client->Err().Message() << "), server complete " << (p.server && p.server->HandshakeComplete()) << " ("
    << (p.server ? p.server->Err().Message() : std::string("none")) << "), request " << got_request.size()
    << ", answer " << got_answer.size() << ", dropped " << p.dropped << ", at " << static_cast<double>(out.took) / kSecond
    << " s";
  out.detail = d.str();
  return out;
}

constexpr Duration kBound = 5 * kSecond;

struct DropCase {
  const char* name;
  std::function<bool(const Seen&)> drop;
};

// Fresh each time: some cases keep state (when their window opened).
std::vector<DropCase> DropCases() {
  return {
      {"client's first Initial", [](const Seen& s) { return s.to_server && s.n == 0; }},
      // Probes carried a PING only: the server was made from a PING and
      // the ClientHello went again a further round trip later.
      {"client's first Initial twice", [](const Seen& s) { return s.to_server && s.n < 2; }},
      {"server's first datagram", [](const Seen& s) { return !s.to_server && s.n == 0; }},
      {"server's whole first flight", [](const Seen& s) { return !s.to_server && s.burst == 0; }},
      // Once the server's only answer is an ACK, the client has nothing in
      // flight: its anti-deadlock probe timer, counted from each query's own
      // time, never expired, and the handshake waited for its time-out.
      {"server's first two flights", [](const Seen& s) { return !s.to_server && s.burst < 2; }},
      {"each flight's first datagram",
       [](const Seen& s) {
         const bool hello = s.n == 0;
         const bool finished = s.to_server && s.handshake && s.sender_complete && s.nth_handshake == 0;
         const bool done = !s.to_server && s.nth_one_rtt_complete == 0;
         return hello || finished || done;
       }},
      // With the long chain the server is held by the amplification limit
      // here and the client has nothing in flight: only the client's
      // anti-deadlock probe frees it (it never fired before).
      {"client's second Initial", [](const Seen& s) { return s.to_server && s.nth_initial == 1; }},
      {"client's Handshake datagrams once",
       [](const Seen& s) { return s.to_server && s.handshake && s.nth_handshake < 2; }},
      {"client's Finished",
       [](const Seen& s) { return s.to_server && s.handshake && s.sender_complete && s.nth_handshake == 0; }},
      {"client's Finished and its first request",
       [](const Seen& s) {
         return s.to_server && s.sender_complete && (s.handshake || s.nth_one_rtt_complete == 0) && s.burst < 3;
       }},
      {"client's every datagram after completing, for 300 ms",
       [first = std::make_shared<Time>(0)](const Seen& s) {
         if (!s.to_server || !s.sender_complete) return false;
         if (*first == 0) *first = s.at;
         return s.at < *first + 300 * kMillisecond;
       }},
      {"HANDSHAKE_DONE", [](const Seen& s) { return !s.to_server && s.nth_one_rtt_complete == 0; }},
      {"HANDSHAKE_DONE twice", [](const Seen& s) { return !s.to_server && s.nth_one_rtt_complete >= 0 &&
                                                          s.nth_one_rtt_complete < 2; }},
      {"HANDSHAKE_DONE and the client's first request",
       [](const Seen& s) {
         return (!s.to_server && s.nth_one_rtt_complete == 0) || (s.to_server && s.nth_one_rtt_complete == 0);
       }},
      {"server's 1-RTT datagrams for 300 ms after completing",
       [first = std::make_shared<Time>(0)](const Seen& s) {
         if (s.to_server || s.nth_one_rtt_complete < 0) return false;
         if (*first == 0) *first = s.at;
         return s.at < *first + 300 * kMillisecond;
       }},
  };
}

// A certificate chain long enough that the server's first flight exceeds
// three times the client's first datagram (about 3.6 kB go out, the rest
// waits): the amplification limit holds the server until the client sends
// more.
std::shared_ptr<tls::Config> LongChainTLS() {
  auto t = std::make_shared<tls::Config>(*testing::ServerTLS());
  tls::Certificate cert = t->certificates.front();
  const Bytes leaf = cert.chain.front();
  while (cert.chain.size() < 40) cert.chain.push_back(leaf);
  t->certificates = {cert};
  return t;
}

TEST(QuicHandshakeLoss, EachChosenLossIsRecoveredWithinBound) {
  for (bool long_chain : {false, true}) {
    for (const DropCase& c : DropCases()) {
      SCOPED_TRACE(c.name);
      Pair p;
      if (long_chain) p.scfg->tls = LongChainTLS();
      const Outcome o = HandshakeAndExchange(p, c.drop, kBound);
      EXPECT_TRUE(o.done) << (long_chain ? "long chain, " : "") << c.name << ": " << o.detail;
    }
  }
}

// Datagrams overtaken by later ones: the server's Initial arrives after its
// Handshake packets (which the client cannot open yet), the client's
// Finished after its first requests.
TEST(QuicHandshakeLoss, PacketsBeforeTheirKeys) {
  const struct {
    const char* name;
    Hold hold;
  } cases[] = {
      {"server's first datagram 30 ms late", [](const Seen& s) { return !s.to_server && s.n == 0 ? 30 * kMillisecond : 0; }},
      {"client's Finished 30 ms late",
       [](const Seen& s) {
         return s.to_server && s.handshake && s.sender_complete && s.nth_handshake == 0 ? 30 * kMillisecond : 0;
       }},
  };
  for (const auto& c : cases) {
    Pair p;
    const Outcome o = HandshakeAndExchange(p, [](const Seen&) { return false; }, kBound, c.hold);
    EXPECT_TRUE(o.done) << c.name << ": " << o.detail;
  }
}

// Random loss both ways over many seeds, also with the long chain. At 5%
// every exchange ends within the bound. Heavier loss legitimately backs
// the probe timeout off past it (1 s, then 2 s, 4 s, ...) on a run of lost
// probes, and a first RTT sample taken across a lost flight can be a
// second or more; there the bound holds for nine in ten, and every
// handshake still completes before the handshake time-out and every
// exchange before the idle time-out. A probe that carries nothing useful,
// or a timer that never fires, shows as a larger share over the bound or
// as time-outs.
TEST(QuicHandshakeLoss, SeededLossBothWays) {
  const struct {
    double loss;
    bool long_chain;
    double within_bound;  // the share that must end within kBound
  } cases[] = {{0.05, false, 1.0}, {0.05, true, 1.0}, {0.15, true, 0.9}, {0.3, false, 0.9}};
  constexpr int kSeeds = 200;
  for (const auto& c : cases) {
    int within = 0;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
      Pair p;
      p.link.loss = c.loss;
      p.link.seed = seed;
      if (c.long_chain) p.scfg->tls = LongChainTLS();
      const Outcome o = HandshakeAndExchange(p, [](const Seen&) { return false; }, 60 * kSecond);
      EXPECT_TRUE(o.done) << "loss " << c.loss << (c.long_chain ? " long chain" : "") << " seed " << seed << ": " << o.detail;
      EXPECT_GT(o.handshake_took, 0) << "loss " << c.loss << (c.long_chain ? " long chain" : "") << " seed " << seed << ": " << o.detail;
      EXPECT_LT(o.handshake_took, p.ccfg->handshake_timeout) << "loss " << c.loss << (c.long_chain ? " long chain" : "") << " seed " << seed;
      if (o.done && o.took <= kBound) ++within;
    }
    EXPECT_GE(within, static_cast<int>(c.within_bound * kSeeds)) << "loss " << c.loss << (c.long_chain ? " long chain" : "");
  }
}

}  // namespace
}  // namespace tarvok::lib::quic
