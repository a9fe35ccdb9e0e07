// Behaviours of the connection beyond plain transfer: flow control,
// stream endings with codes, datagrams, closing and time-outs, key update,
// migration, retry, version negotiation, stateless reset and a controller
// replaced mid-transfer.
#include <gtest/gtest.h>

#include <set>

#include "lib/quic/connection.h"
#include "lib/quic/connection_testing.h"

namespace tarvok::lib::quic {
namespace {

using testing::Pair;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
  return b;
}

// The server's side of one client stream: accepts it and reads it to its
// end, a step at a time while the link runs.
struct ServerReader {
  std::optional<uint64_t> sid;
  Bytes got;
  bool fin = false;

  // Reads at most budget bytes now; true once the whole stream is in.
  bool Step(Connection& server, size_t budget = SIZE_MAX) {
    if (!sid) sid = server.AcceptStream(true);
    uint8_t buf[8192];
    while (sid && !fin && budget > 0) {
      bool end = false;
      auto n = server.StreamRead(*sid, std::span<uint8_t>(buf, std::min(sizeof buf, budget)), &end);
      if (!n || (*n == 0 && !end)) break;
      got.insert(got.end(), buf, buf + *n);
      budget -= *n;
      fin = end;
    }
    return fin;
  }
};

// Sends `data` from the client on a new stream and reads it at the server,
// at most `read_per_step` bytes whenever the link moves (a slow reader).
// Returns what arrived.
Bytes Send(Pair& p, const Bytes& data, size_t read_per_step = SIZE_MAX) {
  auto id = p.client->OpenStream(true);
  EXPECT_TRUE(id);
  EXPECT_TRUE(p.client->StreamWrite(*id, data, true));
  ServerReader r;
  // A slow reader reads on its own clock, also while the link is quiet.
  if (read_per_step != SIZE_MAX) p.tick = 5 * kMillisecond;
  EXPECT_TRUE(p.RunUntil([&] { return r.Step(*p.server, read_per_step); }, 300 * kSecond))
      << p.client->Err().Message() << " | " << p.server->Err().Message() << " got " << r.got.size();
  p.tick = 0;
  return r.got;
}

TEST(QuicFeatures, FlowControlHoldsTheSenderAndTunesUp) {
  // Small windows and a slow reader: the transfer completes without any
  // side closing for a flow-control error (which the receiver raises for
  // data past its window), and the windows grew from their start.
  Pair p;
  for (auto* cfg : {p.ccfg.get(), p.scfg.get()}) {
    cfg->streams.initial_stream_window = 16 * 1024;
    cfg->streams.max_stream_window = 256 * 1024;
    cfg->streams.initial_connection_window = 24 * 1024;
    cfg->streams.max_connection_window = 512 * 1024;
  }
  ASSERT_TRUE(p.Handshake());
  const Bytes data = Pattern(1 << 20);
  EXPECT_EQ(Send(p, data, 3000), data);
  EXPECT_FALSE(p.client->Closing());
  EXPECT_FALSE(p.server->Closing());
  // A fast reader on a path with a long round trip: the window grows.
  Pair q;
  q.link.delay = 50 * kMillisecond;
  for (auto* cfg : {q.ccfg.get(), q.scfg.get()}) {
    cfg->streams.initial_stream_window = 16 * 1024;
    cfg->streams.max_stream_window = 1 << 20;
  }
  ASSERT_TRUE(q.Handshake());
  const Time start = q.now;
  EXPECT_EQ(Send(q, data), data);
  const Duration took = q.now - start;
  // At a fixed 16 KiB window and 100 ms round trips, 1 MiB takes over 6 s.
  EXPECT_LT(took, 4 * kSecond);
}

TEST(QuicFeatures, ResetAndStopSendingCarryTheirCodes) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  auto id = p.client->OpenStream(true).value();
  ASSERT_TRUE(p.client->StreamWrite(id, Pattern(1000)));
  std::optional<uint64_t> sid;
  ASSERT_TRUE(p.RunUntil([&] { return (sid = sid ? sid : p.server->AcceptStream(true)).has_value(); }));
  ASSERT_TRUE(p.client->ResetStream(id, 0x3fffffffffffffffull));
  Result<size_t> read = 0;
  ASSERT_TRUE(p.RunUntil([&] {
    uint8_t buf[2000];
    bool fin = false;
    read = p.server->StreamRead(*sid, buf, &fin);
    return !read;
  }));
  EXPECT_TRUE(Is(read.error(), ErrStreamReset()));
  EXPECT_NE(read.error().Message().find("0x3fffffffffffffff"), std::string::npos) << read.error().Message();
  EXPECT_FALSE(IsNetworkLevel(read.error()));

  // The server stops reading its half of another stream: the client's
  // writes fail with the code, and the connection stays up.
  auto id2 = p.client->OpenStream(true).value();
  ASSERT_TRUE(p.client->StreamWrite(id2, Pattern(10)));
  std::optional<uint64_t> sid2;
  ASSERT_TRUE(p.RunUntil([&] { return (sid2 = sid2 ? sid2 : p.server->AcceptStream(true)).has_value(); }));
  ASSERT_TRUE(p.server->StopSending(*sid2, 77));
  Status wrote;
  ASSERT_TRUE(p.RunUntil([&] { return !(wrote = p.client->StreamWrite(id2, Pattern(10))); }));
  EXPECT_TRUE(Is(wrote.error(), ErrStopSending()));
  EXPECT_NE(wrote.error().Message().find("0x4d"), std::string::npos);
  EXPECT_FALSE(p.client->Closing());
}

TEST(QuicFeatures, DatagramsAndTheirLimit) {
  Pair p;
  p.ccfg->datagrams = p.scfg->datagrams = true;
  ASSERT_TRUE(p.Handshake());
  const size_t limit = p.client->MaxDatagramPayload();
  ASSERT_GT(limit, 1000u);
  ASSERT_LT(limit, 1452u);
  auto too_large = p.client->SendDatagram(Bytes(limit + 1, 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(DatagramTooLargeLimit(too_large.error()), limit);
  EXPECT_FALSE(IsNetworkLevel(too_large.error()));
  ASSERT_TRUE(p.client->SendDatagram(Bytes(limit, 2)));
  ASSERT_TRUE(p.client->SendDatagram(Bytes{3, 4}));
  std::vector<Bytes> got;
  ASSERT_TRUE(p.RunUntil([&] {
    while (auto d = p.server->ReceiveDatagram()) got.push_back(*d);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0], Bytes(limit, 2));
  EXPECT_EQ(got[1], (Bytes{3, 4}));

  // A peer that did not offer datagrams takes none.
  Pair q;
  q.ccfg->datagrams = true;
  ASSERT_TRUE(q.Handshake());
  auto refused = q.client->SendDatagram(Bytes{1});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrDatagramsDisabled()));
}

TEST(QuicFeatures, ApplicationCloseReachesThePeer) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  const uint64_t code = (uint64_t{1} << 62) - 1;
  p.client->Close(code, "going away");
  ASSERT_TRUE(p.RunUntil([&] { return p.server->Closing(); }));
  const CloseReason& r = p.server->Reason();
  EXPECT_EQ(r.kind, CloseReason::Kind::kApplication);
  EXPECT_TRUE(r.remote);
  EXPECT_EQ(r.code, code);
  EXPECT_EQ(r.reason, "going away");
  EXPECT_TRUE(IsNetworkLevel(p.server->Err()));
  EXPECT_TRUE(IsNetworkLevel(p.client->Err()));
  EXPECT_FALSE(p.client->OpenStream(true));
  // Both ends go quiet after the closing period.
  ASSERT_TRUE(p.RunUntil([&] { return p.client->Closed() && p.server->Closed(); }));
}

TEST(QuicFeatures, TimeOutsAreNetworkLevel) {
  {
    Pair p;
    p.ccfg->handshake_timeout = 3 * kSecond;
    p.link.blackhole_to_server = true;
    p.Start();
    ASSERT_TRUE(p.RunUntil([&] { return p.client->Closed(); }));
    EXPECT_TRUE(Is(p.client->Err(), ErrHandshakeTimeout()));
    EXPECT_TRUE(p.client->Err().Timeout());
    EXPECT_TRUE(IsNetworkLevel(p.client->Err()));
  }
  {
    Pair p;
    p.ccfg->max_idle_timeout = 5 * kSecond;
    ASSERT_TRUE(p.Handshake());
    p.link.blackhole_to_server = p.link.blackhole_to_client = true;
    ASSERT_TRUE(p.RunUntil([&] { return p.client->Closed() && p.server->Closed(); }));
    EXPECT_TRUE(Is(p.client->Err(), ErrIdleTimeout()));
    EXPECT_TRUE(Is(p.server->Err(), ErrIdleTimeout()));
    EXPECT_TRUE(IsNetworkLevel(p.client->Err()));
  }
  {
    // A keep-alive holds a quiet connection open past the idle time-out.
    Pair p;
    p.ccfg->max_idle_timeout = 5 * kSecond;
    p.ccfg->keep_alive = 2 * kSecond;
    ASSERT_TRUE(p.Handshake());
    const Time until = p.now + 20 * kSecond;
    p.RunUntil([&] { return p.now >= until; }, 25 * kSecond);
    EXPECT_FALSE(p.client->Closing());
    EXPECT_FALSE(p.server->Closing());
  }
}

TEST(QuicFeatures, KeyUpdateKeepsTheTransferGoing) {
  // Phase bits flipped on the wire make packets the receiver tries (and
  // fails) to open with its next keys; later real updates must still work.
  struct Case {
    const char* name;
    uint64_t server_interval;
    int flip_every;  // 0: none
  } cases[] = {
      {"client updates", 0, 0},
      {"both update", 300, 0},
      {"both update, flipped phase bits", 300, 37},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    p.ccfg->key_update_interval = 200;  // the client updates now and then
    if (tc.server_interval) p.scfg->key_update_interval = tc.server_interval;
    int seen = 0;
    p.on_wire = [&](Pair::InFlight& f) {
      if (tc.flip_every && !f.data.empty() && (f.data[0] & 0x80) == 0 && ++seen % tc.flip_every == 0) {
        f.data[0] ^= 0x04;
      }
    };
    ASSERT_TRUE(p.Handshake());
    ASSERT_TRUE(p.client->UpdateKeys());
    EXPECT_FALSE(p.client->UpdateKeys()) << "a second update before the first is acknowledged";
    const Bytes data = Pattern(1 << 20);
    EXPECT_EQ(Send(p, data), data);
    EXPECT_GE(p.client->GetStats().key_updates, 2u);
    EXPECT_EQ(p.server->GetStats().key_updates, p.client->GetStats().key_updates);
  }
}

TEST(QuicFeatures, ClientMigratesAndTheServerFollows) {
  // A migration names a fresh ID of the server's, and the server answers
  // with a fresh one of the client's; a NAT rebinding changes neither.
  for (bool migrate : {true, false}) {
    SCOPED_TRACE(migrate ? "migration" : "NAT rebinding");
    Pair q;
    ASSERT_TRUE(q.Handshake());
    // Let the spare connection IDs arrive.
    q.RunUntil([&] { return false; }, 200 * kMillisecond);
    const Path moved{netip::MustParseAddrPort("10.0.0.1:5000"), q.cpath.remote};
    std::set<ConnectionID> to_old, to_new;  // server to client, by path
    bool rebound = false;
    q.on_wire = [&](Pair::InFlight& f) {
      if (f.to_server) {
        if (rebound) f.path.local = moved.local;  // the NAT's new port
        return;
      }
      ConnectionID id;
      if (!PeekDestinationID(f.data, q.ccfg->connection_id_length, &id)) return;
      (f.path.remote == moved.local ? to_new : to_old).insert(id);
    };
    const Bytes before = Pattern(5000);
    EXPECT_EQ(Send(q, before), before);
    rebound = !migrate;
    if (migrate) {
      ASSERT_TRUE(q.client->Migrate(moved, q.now)) << "no spare connection ID";
      q.cpath = moved;
    }
    const Bytes data = Pattern(200000);
    EXPECT_EQ(Send(q, data), data);
    EXPECT_EQ(q.server->CurrentPath().remote, moved.local);
    EXPECT_FALSE(q.client->Closing());
    EXPECT_FALSE(q.server->Closing());
    ASSERT_EQ(to_old.size(), 1u);
    ASSERT_FALSE(to_new.empty());
    EXPECT_EQ(to_new.count(*to_old.begin()), migrate ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tarvok::lib::quic

namespace tarvok::lib::quic {
namespace {

TEST(QuicFeatures, RetryValidatesTheAddressFirst) {
  Pair p;
  p.retry.emplace(Bytes(16, 9));
  ASSERT_TRUE(p.Handshake());
  EXPECT_EQ(p.retries_sent, 1u);
  const Bytes data = Pattern(50000);
  EXPECT_EQ(Send(p, data), data);

  // Tokens are bound to the address and the IDs, and expire.
  RetryTokens tokens(Bytes(16, 9), 10 * kSecond);
  auto from = netip::MustParseAddrPort("192.0.2.1:1234");
  ConnectionID odcid = ConnectionID::Random(8), rscid = ConnectionID::Random(8);
  Bytes t = tokens.Make(from, odcid, rscid, kSecond);
  auto ok = tokens.Check(t, from, rscid, 2 * kSecond);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->original_dcid, odcid);
  EXPECT_FALSE(tokens.Check(t, netip::MustParseAddrPort("192.0.2.1:1235"), rscid, 2 * kSecond));
  EXPECT_FALSE(tokens.Check(t, from, odcid, 2 * kSecond));
  EXPECT_FALSE(tokens.Check(t, from, rscid, 12 * kSecond));
  t[20] ^= 1;
  EXPECT_FALSE(tokens.Check(t, from, rscid, 2 * kSecond));
}

TEST(QuicFeatures, VersionNegotiationWithoutACommonVersionEnds) {
  Pair p;
  p.first_answer = [](ByteView first) -> std::optional<Bytes> {
    auto h = ParseHeader(first, 0);
    const uint32_t versions[] = {0x6b3343cf, 0x1a2a3a4a};
    return BuildVersionNegotiation(h->scid, h->dcid, versions, 0x11);
  };
  p.Start();
  ASSERT_TRUE(p.RunUntil([&] { return p.client->Closed(); }, 5 * kSecond));
  EXPECT_TRUE(Is(p.client->Err(), ErrNoCommonVersion()));
  EXPECT_TRUE(IsNetworkLevel(p.client->Err()));

  // A negotiation packet that lists our own version is ignored.
  Pair q;
  q.first_answer = [](ByteView first) -> std::optional<Bytes> {
    auto h = ParseHeader(first, 0);
    const uint32_t versions[] = {kVersion1};
    return BuildVersionNegotiation(h->scid, h->dcid, versions, 0x11);
  };
  q.ccfg->handshake_timeout = 2 * kSecond;
  q.Start();
  ASSERT_TRUE(q.RunUntil([&] { return q.client->Closed(); }, 5 * kSecond));
  EXPECT_TRUE(Is(q.client->Err(), ErrHandshakeTimeout()));
}

TEST(QuicFeatures, StatelessResetEndsTheConnection) {
  Pair p;
  p.scfg->stateless_reset_key = Bytes(32, 5);
  ASSERT_TRUE(p.Handshake());
  p.RunUntil([&] { return false; }, 200 * kMillisecond);
  // The server forgot the connection; the client's next packet is answered
  // with a reset for the ID it used.
  p.server.reset();
  auto id = p.client->OpenStream(true).value();
  ASSERT_TRUE(p.client->StreamWrite(id, Pattern(100)));
  auto d = p.client->Send(p.now);
  ASSERT_TRUE(d);
  ConnectionID dcid;
  ASSERT_TRUE(PeekDestinationID(d->data, 8, &dcid));
  // A reset with a wrong token does nothing.
  auto wrong = BuildStatelessReset(StatelessResetToken(Bytes(32, 6), dcid), d->data.size());
  ASSERT_TRUE(wrong);
  p.client->Receive(*wrong, p.cpath, p.now);
  EXPECT_FALSE(p.client->Closing());
  auto reset = BuildStatelessReset(StatelessResetToken(Bytes(32, 5), dcid), d->data.size());
  ASSERT_TRUE(reset);
  EXPECT_LT(reset->size(), d->data.size());
  p.client->Receive(*reset, Pair::Reverse(Pair::Reverse(p.cpath)), p.now);
  EXPECT_TRUE(p.client->Closed());
  EXPECT_TRUE(Is(p.client->Err(), ErrStatelessReset()));
  EXPECT_TRUE(IsNetworkLevel(p.client->Err()));
  EXPECT_FALSE(BuildStatelessReset({}, 21)) << "too small to answer without a loop";
}

// Records what reaches it and forwards to the default sender.
class RecordingSender final : public SendAlgorithm {
 public:
  RecordingSender(std::vector<std::string>* log, std::string name)
      : log_(log), name_(std::move(name)), inner_(NewDefaultSender(1280)) {}
  bool CanSend(ByteCount b) override { return Note("CanSend"), inner_->CanSend(b); }
  ByteCount GetCongestionWindow() override { return inner_->GetCongestionWindow(); }
  bool HasPacingBudget(Time now) override { return Note("HasPacingBudget"), inner_->HasPacingBudget(now); }
  bool InRecovery() override { return inner_->InRecovery(); }
  bool InSlowStart() override { return inner_->InSlowStart(); }
  void MaybeExitSlowStart() override { Note("MaybeExitSlowStart"), inner_->MaybeExitSlowStart(); }
  void OnCongestionEvent(PacketNumber n, ByteCount l, ByteCount p) override {
    Note("OnCongestionEvent"), inner_->OnCongestionEvent(n, l, p);
  }
  void OnPacketAcked(PacketNumber n, ByteCount a, ByteCount p, Time t) override {
    Note("OnPacketAcked"), inner_->OnPacketAcked(n, a, p, t);
  }
  void OnPacketSent(Time t, ByteCount f, PacketNumber n, ByteCount b, bool r) override {
    Note("OnPacketSent"), inner_->OnPacketSent(t, f, n, b, r);
  }
  void OnRetransmissionTimeout(bool r) override { Note("OnRetransmissionTimeout"), inner_->OnRetransmissionTimeout(r); }
  void SetMaxDatagramSize(ByteCount s) override { Note("SetMaxDatagramSize"), inner_->SetMaxDatagramSize(s); }
  void SetRTTStatsProvider(const RttStats* s) override { Note("SetRTTStatsProvider"), inner_->SetRTTStatsProvider(s); }
  Time TimeUntilSend(ByteCount b) override { return inner_->TimeUntilSend(b); }

 private:
  void Note(const char* what) { log_->push_back(name_ + ":" + what); }
  std::vector<std::string>* log_;
  std::string name_;
  std::unique_ptr<SendAlgorithm> inner_;
};

TEST(QuicFeatures, ControllerReplacedMidTransfer) {
  Pair p;
  p.link.loss = 0.02;
  ASSERT_TRUE(p.Handshake());
  std::vector<std::string> log;
  p.client->ReplaceCongestionController(std::make_unique<RecordingSender>(&log, "old"));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "old:SetRTTStatsProvider");
  auto id = p.client->OpenStream(true).value();
  const Bytes data = Pattern(400000);
  ASSERT_TRUE(p.client->StreamWrite(id, data, true));
  p.RunUntil([&] { return false; }, 100 * kMillisecond);
  const size_t old_calls = log.size();
  p.client->ReplaceCongestionController(std::make_unique<RecordingSender>(&log, "new"));
  ASSERT_GT(log.size(), old_calls);
  EXPECT_EQ(log[old_calls], "new:SetRTTStatsProvider");
  ServerReader r;
  ASSERT_TRUE(p.RunUntil([&] { return r.Step(*p.server); }));
  EXPECT_EQ(r.got, data);
  for (size_t i = old_calls; i < log.size(); ++i) EXPECT_EQ(log[i].rfind("new:", 0), 0u) << log[i];
  EXPECT_NE(std::find(log.begin() + static_cast<long>(old_calls), log.end(), "new:OnPacketAcked"), log.end());
}

}  // namespace
}  // namespace tarvok::lib::quic

namespace tarvok::lib::quic {
namespace {

TEST(QuicFeatures, PathMtuOnlyGrowsForTheController) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  std::vector<std::string> log;
  p.client->ReplaceCongestionController(std::make_unique<RecordingSender>(&log, "cc"));
  EXPECT_EQ(p.client->MaxDatagramSize(), 1280u);
  const Bytes data = Pattern(200000);
  EXPECT_EQ(Send(p, data), data);
  // The probe at 1452 bytes got through: the controller heard of it once.
  EXPECT_EQ(p.client->MaxDatagramSize(), 1452u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "cc:SetMaxDatagramSize"), 1);

  // The path narrows (a black hole for large packets): the connection
  // falls back to the initial size and the controller hears nothing.
  p.link.mtu = 1300;
  const size_t before = std::count(log.begin(), log.end(), "cc:SetMaxDatagramSize");
  EXPECT_EQ(Send(p, data), data);
  EXPECT_EQ(p.client->MaxDatagramSize(), 1280u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "cc:SetMaxDatagramSize"), static_cast<long>(before));
}

TEST(QuicFeatures, BlackoutIsPersistentCongestion) {
  Pair p;
  ASSERT_TRUE(p.Handshake());
  std::vector<std::string> log;
  p.client->ReplaceCongestionController(std::make_unique<RecordingSender>(&log, "cc"));
  auto id = p.client->OpenStream(true).value();
  const Bytes data = Pattern(300000);
  ASSERT_TRUE(p.client->StreamWrite(id, data, true));
  const Time dark = p.now + 50 * kMillisecond, light = dark + 3 * kSecond;
  ServerReader r;
  ASSERT_TRUE(p.RunUntil([&] {
    p.link.blackhole_to_server = p.link.blackhole_to_client = p.now >= dark && p.now < light;
    return r.Step(*p.server);
  }));
  EXPECT_EQ(r.got, data);
  EXPECT_NE(std::find(log.begin(), log.end(), "cc:OnRetransmissionTimeout"), log.end());
  // Ordinary loss is not persistent congestion.
  Pair q;
  q.link.loss = 0.03;
  ASSERT_TRUE(q.Handshake());
  log.clear();
  q.client->ReplaceCongestionController(std::make_unique<RecordingSender>(&log, "cc"));
  EXPECT_EQ(Send(q, data), data);
  EXPECT_EQ(std::find(log.begin(), log.end(), "cc:OnRetransmissionTimeout"), log.end());
}

TEST(QuicFeatures, FourBillionStreamsAreAllowedLazily) {
  Pair p;
  p.scfg->streams.max_incoming_bidi = (uint64_t{1} << 32) - 1;
  ASSERT_TRUE(p.Handshake());
  EXPECT_EQ(p.client->PeerParameters().initial_max_streams_bidi, (uint64_t{1} << 32) - 1);
  // Many streams opened and finished one after another.
  for (int i = 0; i < 300; ++i) {
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(p.client->StreamWrite(*id, Bytes{1}, true));
  }
  size_t accepted = 0;
  ASSERT_TRUE(p.RunUntil([&] {
    while (auto sid = p.server->AcceptStream(true)) {
      ++accepted;
      EXPECT_TRUE(p.server->CloseWrite(*sid));
    }
    return accepted == 300;
  }));
}

}  // namespace
}  // namespace tarvok::lib::quic

namespace tarvok::lib::quic {
namespace {

TEST(QuicFeatures, ZeroRttOnAResumedSession) {
  auto client_tls = testing::ClientTLS();
  client_tls->client_session_cache = tls::NewLRUClientSessionCache();
  client_tls->early_data = true;
  auto server_tls = testing::ServerTLS();
  server_tls->early_data = true;
  server_tls->ticket_key = crypto::SecretBytes(Bytes(32, 7));
  for (bool server_takes_it : {true, false}) {
    SCOPED_TRACE(server_takes_it);
    {
      Pair first;
      first.ccfg->tls = client_tls;
      first.scfg->tls = server_tls;
      ASSERT_TRUE(first.Handshake());
      first.RunUntil([&] { return false; }, 300 * kMillisecond);  // the ticket arrives
    }
    Pair p;
    p.ccfg->tls = client_tls;
    auto second_server = std::make_shared<tls::Config>(*server_tls);
    second_server->early_data = server_takes_it;
    p.scfg->tls = second_server;
    bool rejected_event = false;
    p.on_event = [&](Connection& c, const Event& e) {
      if (&c == p.client.get() && e.kind == Event::Kind::kEarlyDataRejected) rejected_event = true;
    };
    p.Start();
    EXPECT_TRUE(p.client->EarlyDataPending());
    // Before any answer: the stream opens and its data leaves in 0-RTT.
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id) << id.error().Message();
    const Bytes data = Pattern(3000);
    ASSERT_TRUE(p.client->StreamWrite(*id, data, true));
    ServerReader r;
    bool early_stream = false;
    ASSERT_TRUE(p.RunUntil([&] {
      if (!p.server) return false;
      const bool had = r.sid.has_value();
      const bool done = r.Step(*p.server);
      if (!had && r.sid) early_stream = !p.server->HandshakeComplete();
      return done && p.client->HandshakeComplete();
    }));
    EXPECT_EQ(r.got, data);
    EXPECT_TRUE(p.client->TLSState().did_resume);
    EXPECT_EQ(p.client->TLSState().early_data_accepted, server_takes_it);
    EXPECT_EQ(p.client->EarlyDataRejected(), !server_takes_it);
    EXPECT_FALSE(p.client->EarlyDataPending());
    EXPECT_EQ(rejected_event, !server_takes_it);
    // Taken: the stream reached the server before its handshake completed.
    EXPECT_EQ(early_stream, server_takes_it);
  }
}

}  // namespace
}  // namespace tarvok::lib::quic

namespace tarvok::lib::quic {
namespace {

TEST(QuicFeatures, ServerSendsAtMostThreeTimesWhatItGotBeforeValidation) {
  Pair p;
  p.Start();
  // Only the client's first datagram arrives; the server then retransmits
  // into the void, within its amplification limit.
  ASSERT_TRUE(p.RunUntil([&] { return p.server != nullptr; }));
  p.link.blackhole_to_server = true;
  p.RunUntil([&] { return p.server->Closed(); }, 20 * kSecond);
  const auto& st = p.server->GetStats();
  EXPECT_GT(st.bytes_sent, 0u);
  EXPECT_LE(st.bytes_sent, 3 * st.bytes_received);
  EXPECT_TRUE(Is(p.server->Err(), ErrHandshakeTimeout()));
}

}  // namespace
}  // namespace tarvok::lib::quic

namespace tarvok::lib::quic {
namespace {

TEST(QuicFeatures, HandshakeFailureCarriesTheAlert) {
  Pair p;
  auto other = std::make_shared<tls::Config>(*testing::ServerTLS());
  other->next_protos = {"something-else"};
  p.scfg->tls = other;
  p.Start();
  ASSERT_TRUE(p.RunUntil([&] { return p.client->Closing(); }, 5 * kSecond));
  const CloseReason& r = p.client->Reason();
  EXPECT_EQ(r.kind, CloseReason::Kind::kTransport);
  EXPECT_TRUE(r.remote);
  EXPECT_EQ(r.code, 0x100u + 120) << "CRYPTO_ERROR with no_application_protocol";
  EXPECT_TRUE(IsNetworkLevel(p.client->Err()));
  EXPECT_FALSE(p.client->HandshakeComplete());
}

}  // namespace
}  // namespace tarvok::lib::quic

namespace tarvok::lib::quic {
namespace {

TEST(QuicFeatures, ListenerKeepsNothingForForgedInitials) {
  Pair p;
  p.Start();
  auto first = p.client->Send(p.now);
  ASSERT_TRUE(first);
  const Path server_path = Pair::Reverse(p.cpath);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"a flipped payload byte", [](Bytes& d) { d[d.size() - 40] ^= 1; }},
      {"cut below 1200 bytes", [](Bytes& d) { d.resize(1100); }},
      {"another version", [](Bytes& d) { d[4] = 2; }},
      {"a short destination ID", [](Bytes& d) { d[5] = 4; }},
  };
  for (const auto& c : cases) {
    Bytes d = first->data;
    c.damage(d);
    EXPECT_FALSE(Connection::Server(p.scfg, d, server_path, p.now, tls::testing::kNow)) << c.name;
  }
  EXPECT_TRUE(Connection::Server(p.scfg, first->data, server_path, p.now, tls::testing::kNow));
}

}  // namespace
}  // namespace tarvok::lib::quic
