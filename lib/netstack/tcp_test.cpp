/*
 * Drives pairs of TcpEndpoint objects through a simulated network and checks the bytes, states and
 * resets that come out. Link owns both endpoints, the clock and the queue of packets in flight;
 * its Run loop moves time to the next event, delivers, fires timers, pumps the application side
 * and collects output. Transfer runs bulk data over such a link, and Pair gives the smaller tests
 * a pair that is already connected. Because time is simulated and the random seed is fixed, long
 * waits cost little and a failure can be repeated.
 */
#include "lib/netstack/tcp.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace tarvok::lib::netstack {
namespace {

using netip::MustParseAddrPort;
using std::chrono::milliseconds;

// Deliver passes each packet through here, so a segment that an endpoint builds and the parsers
// refuse fails the running test.
TCPSegment Parse(const std::vector<uint8_t>& packet) {
  auto ip = ParseIP(packet);
  EXPECT_TRUE(ip);
  auto s = ParseTCP(*ip);
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

// Two endpoints over a simulated link that loses, delays and reorders
// packets; time only moves when the fixture moves it.
class Link {
 public:
  Link(double loss, Time delay, Time jitter, uint32_t seed, TcpOptions opt)
      : loss_(loss), delay_(delay), jitter_(jitter), rng_(seed), client_opt_(opt) {
    // The last argument is the initial sequence number; the two ends get different ones so that
    // mixed-up numbering shows.
    client_ = std::make_unique<TcpEndpoint>(MustParseAddrPort("10.0.0.1:40000"), MustParseAddrPort("203.0.113.7:80"),
                                            opt, 1000);
    client_->Connect(now_);
    Flush(*client_, true);
    // The SYN may be lost: the server appears when the first one arrives.
  }

  // Runs the link until done() or the time budget is spent.
  bool Run(const std::function<bool()>& done, Time budget) {
    const Time end = now_ + budget;
    while (!done() && now_ < end) {
      // What the test wrote or closed since the last step goes out first.
      for (auto [e, to_server] : {std::pair{client_.get(), true}, std::pair{server_.get(), false}}) {
        // The server is null until a SYN has been delivered.
        if (e) Flush(*e, to_server);
      }
      // Time jumps straight to the earliest arrival or timer, and never past the budget.
      Time next = end;
      if (!queue_.empty()) next = std::min(next, queue_.front().at);
      for (auto* e : {client_.get(), server_.get()}) {
        if (e && e->NextTimer()) next = std::min(next, *e->NextTimer());
      }
      // The pump's reads and writes have no timer of their own, so with a pump set the clock moves
      // at most 1 ms per step.
      if (pump_) next = std::min(next, now_ + milliseconds(1));
      // A timer may already be overdue; the clock still must not run backwards.
      now_ = std::max(now_, next);
      while (!queue_.empty() && queue_.front().at <= now_) {
        auto p = std::move(queue_.front());
        queue_.pop_front();
        Deliver(p);
      }
      for (auto* e : {client_.get(), server_.get()}) {
        // A delivery above may have moved or cleared the timer, so it is asked for again here.
        if (e && e->NextTimer() && *e->NextTimer() <= now_) e->OnTimer(now_);
      }
      if (pump_) pump_();
      for (auto [e, to_server] : {std::pair{client_.get(), true}, std::pair{server_.get(), false}}) {
        if (e) Flush(*e, to_server);
      }
    }
    // The last step may have met the condition just as the budget ran out, so it is evaluated once
    // more.
    return done();
  }

  TcpEndpoint& client() { return *client_; }
  TcpEndpoint* server() { return server_.get(); }
  Time now() const { return now_; }
  void SetPump(std::function<void()> pump) { pump_ = std::move(pump); }
  size_t sent = 0;

 private:
  struct InFlight {
    Time at;
    bool to_server;
    std::vector<uint8_t> packet;
  };

  void Flush(TcpEndpoint& e, bool to_server) {
    for (auto& p : e.TakeOutput(now_)) {
      // Counted before the loss draw, so lost packets are included.
      ++sent;
      // Draws lie in [0, 1), so a loss of 0 drops nothing.
      if (std::uniform_real_distribution<>(0, 1)(rng_) < loss_) continue;
      Time at = now_ + delay_ + Time(std::uniform_int_distribution<int64_t>(0, jitter_.count())(rng_));
      // upper_bound places a packet behind those with the same arrival time, so without jitter
      // packets keep their sending order. With 8 ms of jitter and 5 ms of delay, one sent at 100
      // ms may arrive at 113 ms, after one sent at 101 ms that arrives at 106 ms.
      auto it = std::upper_bound(queue_.begin(), queue_.end(), at, [](Time t, const InFlight& f) { return t < f.at; });
      queue_.insert(it, InFlight{at, to_server, std::move(p)});
    }
  }

  void Deliver(const InFlight& p) {
    TCPSegment s = Parse(p.packet);
    if (!p.to_server) {
      client_->Input(s, now_);
      return;
    }
    if (!server_) {
      // Only a SYN without ACK creates the server; anything else arriving before it is dropped.
      // Later copies of the SYN go to Input like other segments.
      if ((s.flags & (kSYN | kACK)) != kSYN) return;
      server_ = std::make_unique<TcpEndpoint>(MustParseAddrPort("203.0.113.7:80"), MustParseAddrPort("10.0.0.1:40000"),
                                              client_opt_, 777777);
      server_->AcceptSyn(s, now_);
      return;
    }
    server_->Input(s, now_);
  }

  double loss_;
  Time delay_;
  Time jitter_;
  std::mt19937 rng_;
  // Despite its name, the server is built with these options too.
  TcpOptions client_opt_;
  Time now_{milliseconds(1)};
  // Sorted by arrival time, earliest first; Run looks only at the front.
  std::deque<InFlight> queue_;
  std::unique_ptr<TcpEndpoint> client_;
  std::unique_ptr<TcpEndpoint> server_;
  std::function<void()> pump_;
};

// Moves `total` bytes each way and checks every byte.
void Transfer(Link& link, size_t total, bool both_ways) {
  size_t c_sent = 0, s_sent = 0, c_got = 0, s_got = 0;
  bool c_closed = false, s_closed = false;
  bool corrupt = false;
  // The multiplier alone repeats every 256 bytes, so i >> 12 shifts the pattern every 4096:
  // byte(0, 1) and byte(256, 1) are both 1, but byte(4096, 1) is 2. The salt tells the two
  // directions apart.
  auto byte = [](size_t i, int salt) { return static_cast<uint8_t>((i * 131 + salt + (i >> 12)) & 0xff); };
  std::vector<uint8_t> buf(1 << 16);
  // The pump refers to this function's locals, so the link must not run with it after Transfer
  // returns.
  link.SetPump([&] {
    auto& c = link.client();
    auto* s = link.server();
    if (!c.Established() || !s || !s->Established()) {
      // After the client's FIN the server sits in kCloseWait and still has data to read and its
      // own share to send, so pumping goes on.
      if (!(s && s->State() == TcpState::kCloseWait)) return;
    }
    while (c_sent < total) {
      size_t n = std::min(buf.size(), total - c_sent);
      for (size_t i = 0; i < n; ++i) buf[i] = byte(c_sent + i, 1);
      // Write may take only part of the chunk. The offset grows by what it took, and the next
      // round rebuilds the data from there; 0 ends this turn until a later pump.
      n = c.Write(std::span(buf).first(n));
      if (n == 0) break;
      c_sent += n;
    }
    if (c_sent == total && !c_closed) {
      c.Close(link.now());
      c_closed = true;
    }
    // The server's share is a quarter: 2 MiB against the client's 8 MiB.
    const size_t s_total = both_ways ? total / 4 : 0;
    while (s_sent < s_total) {
      size_t n = std::min(buf.size(), s_total - s_sent);
      for (size_t i = 0; i < n; ++i) buf[i] = byte(s_sent + i, 2);
      n = s->Write(std::span(buf).first(n));
      if (n == 0) break;
      s_sent += n;
    }
    // s_got grows only after the body, so the check uses the stream offset at which this chunk
    // starts.
    for (size_t n; (n = s->Read(buf)) > 0; s_got += n) {
      for (size_t i = 0; i < n; ++i) corrupt |= buf[i] != byte(s_got + i, 1);
    }
    for (size_t n; (n = c.Read(buf)) > 0; c_got += n) {
      for (size_t i = 0; i < n; ++i) corrupt |= buf[i] != byte(c_got + i, 2);
    }
    // The server half-closes once it has read everything and sent its part.
    if (s->ReadClosed() && s_sent == s_total && !s_closed) {
      s->Close(link.now());
      s_closed = true;
    }
  });
  // The hour is simulated time, a bound for transfers that stall.
  const bool done = link.Run(
      [&] { return link.server() && link.server()->Done() && link.client().Done(); }, std::chrono::seconds(3600));
  EXPECT_TRUE(done) << "client " << static_cast<int>(link.client().State()) << " got " << s_got << " of " << total;
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(s_got, total);
  EXPECT_EQ(c_got, both_ways ? total / 4 : 0);
  EXPECT_TRUE(link.client().ReadClosed());
  EXPECT_FALSE(link.client().Reset());
}

TEST(TcpEndpoint, MovesBytesExactlyOverALossyReorderingLink) {
  struct Case {
    const char* name;
    double loss;
    Time jitter;
    size_t bytes;
    uint16_t mss;
  } cases[] = {
      {"clean", 0, Time(0), 8 << 20, 1460},
      {"lossy and reordering, 64 MiB", 0.01, milliseconds(8), 64 << 20, 8960},
      {"heavy loss", 0.05, milliseconds(3), 2 << 20, 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpOptions opt;
    opt.mss = c.mss;
    // Each case gets a fresh link with the same seed, so one case's draws do not affect the next.
    Link link(c.loss, milliseconds(5), c.jitter, 42, opt);
    Transfer(link, c.bytes, true);
  }
}

TEST(TcpEndpoint, AnswersASynToAnyAddressWithOptions) {
  for (const char* dst : {"203.0.113.7:443", "[2001:db8::7]:443"}) {
    const bool v4 = dst[0] != '[';
    auto client = MustParseAddrPort(v4 ? "10.0.0.1:5000" : "[fd00::1]:5000");
    TCPHeader syn;
    syn.seq = 100;
    syn.flags = kSYN;
    syn.window = 65535;
    syn.mss = 1400;
    syn.window_scale = 6;
    syn.sack_permitted = true;
    auto packet = BuildTCP(client, MustParseAddrPort(dst), syn, {});
    TcpEndpoint e(MustParseAddrPort(dst), client, TcpOptions{}, 5000);
    e.AcceptSyn(Parse(packet), Time(0));
    auto out = e.TakeOutput(Time(0));
    ASSERT_EQ(out.size(), 1u);
    auto ip = ParseIP(out[0]);
    EXPECT_EQ(ip->src.String(), MustParseAddrPort(dst).Addr().String());
    auto sa = Parse(out[0]);
    EXPECT_EQ(sa.flags, kSYN | kACK);
    // A SYN takes up one sequence number, so 100 is acknowledged as 101.
    EXPECT_EQ(sa.ack, 101u);
    EXPECT_EQ(sa.seq, 5000u);
    // This is the endpoint's own scale, not an echo of the 6 the client offered.
    EXPECT_EQ(sa.window_scale, 7);
    EXPECT_TRUE(sa.sack_permitted);
    EXPECT_EQ(e.SendMss(), 1400);
    // Unanswered, the SYN-ACK goes out again after the initial RTO.
    ASSERT_TRUE(e.NextTimer());
    EXPECT_EQ(*e.NextTimer(), std::chrono::seconds(1));
    e.OnTimer(std::chrono::seconds(1));
    out = e.TakeOutput(std::chrono::seconds(1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Parse(out[0]).flags, kSYN | kACK);
  }
}

// A connected pair through a perfect link, stepped by hand.
struct Pair {
  Link link{0, milliseconds(1), Time(0), 1, TcpOptions{}};
  // The server is Established only once the client's final handshake ACK has arrived, so both ends
  // are ready.
  Pair() { EXPECT_TRUE(link.Run([&] { return link.server() && link.server()->Established(); }, std::chrono::seconds(5))); }
  // The condition is never true, so the full 50 ms pass; a round trip takes 2 ms here.
  void Settle() { link.Run([] { return false; }, milliseconds(50)); }
};

TEST(TcpEndpoint, HalfCloseEachWayKeepsTheOtherDirection) {
  Pair p;
  auto& c = p.link.client();
  auto& s = *p.link.server();
  std::vector<uint8_t> buf(100);
  // The client finishes first; the server still sends.
  c.Write(std::vector<uint8_t>{'a', 'b'});
  c.Close(p.link.now());
  p.Settle();
  EXPECT_EQ(s.Read(buf), 2u);
  EXPECT_TRUE(s.ReadClosed());
  EXPECT_EQ(s.State(), TcpState::kCloseWait);
  // kFinWait2 rather than kFinWait1 shows that the client's FIN was acknowledged as well as sent.
  EXPECT_EQ(c.State(), TcpState::kFinWait2);
  EXPECT_EQ(s.Write(std::vector<uint8_t>{'z'}), 1u);
  p.Settle();
  EXPECT_EQ(c.Read(buf), 1u);
  EXPECT_EQ(buf[0], 'z');
  s.Close(p.link.now());
  p.Settle();
  EXPECT_TRUE(c.ReadClosed());
  EXPECT_EQ(c.State(), TcpState::kTimeWait);
  EXPECT_TRUE(s.Done());
  // The client leaves kTimeWait by timer, which must happen within 5 simulated seconds.
  p.link.Run([&] { return c.Done(); }, std::chrono::seconds(5));
  EXPECT_TRUE(c.Done());
  EXPECT_FALSE(c.Reset());

  // The other way round: the server finishes first.
  Pair q;
  auto& c2 = q.link.client();
  auto& s2 = *q.link.server();
  s2.Close(q.link.now());
  q.Settle();
  EXPECT_TRUE(c2.ReadClosed());
  EXPECT_EQ(c2.Write(std::vector<uint8_t>{'y'}), 1u);
  q.Settle();
  EXPECT_EQ(s2.Read(buf), 1u);
  c2.Close(q.link.now());
  q.link.Run([&] { return c2.Done() && s2.Done(); }, std::chrono::seconds(5));
  EXPECT_TRUE(c2.Done() && s2.Done());
}

TEST(TcpEndpoint, AnIdleConnectionHoldsLittleMemory) {
  Pair p;
  auto& c = p.link.client();
  auto& s = *p.link.server();
  std::vector<uint8_t> chunk(200000, 'm'), sink(1 << 16);
  size_t got = 0;
  p.link.SetPump([&] {
    // Only the prefix that Write accepted is removed; the rest is offered again at the next pump.
    if (!chunk.empty()) chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(c.Write(chunk)));
    for (size_t n; (n = s.Read(sink)) > 0;) got += n;
  });
  p.link.Run([&] { return got == 200000; }, std::chrono::seconds(30));
  ASSERT_EQ(got, 200000u);
  p.link.SetPump(nullptr);
  // Gives the last acknowledgements time to cross before memory is measured.
  p.Settle();
  // The limit is under a sixth of the 200000 bytes moved, so buffers that stayed grown for the
  // transfer would fail it.
  EXPECT_LE(c.MemoryHeld(), 32u * 1024) << "client";
  EXPECT_LE(s.MemoryHeld(), 32u * 1024) << "server";
}

TEST(TcpEndpoint, ClosingWithUnreadDataResetsAndAResetEndsThePeer) {
  Pair p;
  auto& c = p.link.client();
  auto& s = *p.link.server();
  c.Write(std::vector<uint8_t>{'G', 'E', 'T'});
  p.Settle();
  ASSERT_EQ(s.Readable(), 3u);
  // What a failed dial does: the connection is closed unread.
  s.Close(p.link.now());
  // Checked before time moves: the closing side is finished without waiting for the peer, which
  // learns of the reset in Settle.
  EXPECT_TRUE(s.Done());
  p.Settle();
  EXPECT_TRUE(c.Reset());
  EXPECT_TRUE(c.Done());
}

}  // namespace
}  // namespace tarvok::lib::netstack
