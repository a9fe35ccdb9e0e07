// Test helpers: our client and our server joined by a small seeded link
// (delay, random loss and reordering) on simulated time.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "lib/quic/connection.h"
#include "lib/quic/retry.h"
#include "lib/tls/pair_testing.h"

namespace tarvok::lib::quic::testing {

struct LinkOptions {
  uint64_t seed = 1;
  Duration delay = 10 * kMillisecond;  // one way
  double loss = 0;
  double reorder = 0;  // chance that a datagram is held back
  Duration reorder_extra = 7 * kMillisecond;
  // Drop every datagram in this direction while set.
  bool blackhole_to_server = false;
  bool blackhole_to_client = false;
  // Chance that a datagram has one byte changed, or is cut short.
  double corrupt = 0;
  // Datagrams larger than this are dropped (a path MTU).
  size_t mtu = 1500;
};

inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

// Reads everything readable from a stream; *fin set once its end was read.
inline void ReadAll(Connection& c, uint64_t id, Bytes& out, bool* fin) {
  uint8_t buf[4096];
  while (!*fin) {
    bool end = false;
    auto n = c.StreamRead(id, buf, &end);
    if (!n) return;
    out.insert(out.end(), buf, buf + *n);
    *fin = end;
    if (*n == 0) return;
  }
}

inline std::shared_ptr<tls::Config> ServerTLS() {
  static const tls::Certificate cert = tls::testing::MakeCert(crypto::KeyType::kEcdsaP256, 1);
  auto t = std::make_shared<tls::Config>();
  t->certificates = {cert};
  t->next_protos = {"test"};
  return t;
}

inline std::shared_ptr<tls::Config> ClientTLS() {
  auto t = std::make_shared<tls::Config>();
  t->server_name = "quic.test";
  t->insecure_skip_verify = true;
  t->next_protos = {"test"};
  return t;
}

struct Pair {
  std::shared_ptr<Config> ccfg = std::make_shared<Config>();
  std::shared_ptr<Config> scfg = std::make_shared<Config>();
  std::unique_ptr<Connection> client, server;
  LinkOptions link;
  std::mt19937_64 rng{1};
  Time now = kSecond;
  Path cpath{netip::MustParseAddrPort("10.0.0.1:4000"), netip::MustParseAddrPort("10.0.0.2:443")};
  struct InFlight {
    Bytes data;
    bool to_server;
    Path path;  // as the sender saw it
    bool lost = false;  // the link dropped it (fate sees it all the same)
  };
  std::multimap<Time, InFlight> wire;
  uint64_t delivered = 0, dropped = 0;
  std::function<void(Connection&, const Event&)> on_event;
  // Sees (and may rewrite, as a NAT would) every datagram put on the wire.
  std::function<void(InFlight&)> on_wire;
  // Then decides its fate: false drops it; it may lengthen its delay.
  // Datagrams the link lost anyway pass by too, marked lost.
  std::function<bool(const InFlight&, Duration& delay)> fate;
  // The listener asks for address validation with Retry first.
  std::optional<RetryTokens> retry;
  uint64_t retries_sent = 0;
  // When set, time moves at most this far per step: the caller's done()
  // then runs that often even on a quiet link (a reader that wakes on its
  // own, not only when a packet or timer wakes it).
  Duration tick = 0;
  // Replaces the server's answer to the client's first datagram.
  std::function<std::optional<Bytes>(ByteView)> first_answer;

  Pair() {
    ccfg->tls = ClientTLS();
    scfg->tls = ServerTLS();
  }

  void Start() {
    rng.seed(link.seed);
    client = Connection::Client(ccfg, cpath, now, tls::testing::kNow).value();
  }

  static Path Reverse(const Path& p) { return Path{p.remote, p.local}; }

  void Transmit(Connection& from, bool to_server) {
    while (auto d = from.Send(now)) {
      std::uniform_real_distribution<double> u(0, 1);
      const bool black = to_server ? link.blackhole_to_server : link.blackhole_to_client;
      if (black || u(rng) < link.loss || d->data.size() > link.mtu) {
        ++dropped;
        if (fate) {
          InFlight f{std::move(d->data), to_server, d->path, true};
          Duration delay = 0;
          (void)fate(f, delay);
        }
        continue;
      }
      if (u(rng) < link.corrupt && !d->data.empty()) {
        if (rng() % 2) {
          d->data[rng() % d->data.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        } else {
          d->data.resize(rng() % d->data.size());
        }
      }
      Duration delay = link.delay;
      if (u(rng) < link.reorder) delay += link.reorder_extra;
      InFlight f{std::move(d->data), to_server, d->path};
      if (on_wire) on_wire(f);
      if (fate && !fate(f, delay)) {
        ++dropped;
        continue;
      }
      wire.emplace(now + delay, std::move(f));
    }
  }

  void Drain(Connection& c) {
    while (auto e = c.PollEvent()) {
      if (on_event) on_event(c, *e);
    }
  }

  // Moves time to the next thing that happens and does it, or only to
  // `until` when nothing happens before it. False when nothing is left to
  // happen.
  bool Step(Time until = 0) {
    if (client) Transmit(*client, true);
    if (server) Transmit(*server, false);
    Time next = 0;
    auto take = [&next](std::optional<Time> t) {
      if (t && (next == 0 || *t < next)) next = *t;
    };
    if (!wire.empty()) take(wire.begin()->first);
    if (client) take(client->NextTimer());
    if (server) take(server->NextTimer());
    if (next == 0) return false;
    if (tick > 0 && (until == 0 || now + tick < until)) until = now + tick;
    if (until != 0 && next > until) {
      now = std::max(now, until);
      return true;
    }
    now = std::max(now, next);
    while (!wire.empty() && wire.begin()->first <= now) {
      InFlight f = std::move(wire.begin()->second);
      wire.erase(wire.begin());
      ++delivered;
      if (f.to_server) {
        if (!server) {
          Accept(f, now);
        } else {
          server->Receive(f.data, Reverse(f.path), now);
        }
      } else if (client) {
        client->Receive(f.data, Reverse(f.path), now);
      }
    }
    if (client && client->NextTimer() && *client->NextTimer() <= now) client->OnTimer(now);
    if (server && server->NextTimer() && *server->NextTimer() <= now) server->OnTimer(now);
    if (client) Drain(*client);
    if (server) Drain(*server);
    return true;
  }

  // Runs until done() or the time limit (simulated).
  bool RunUntil(const std::function<bool()>& done, Duration limit = 60 * kSecond) {
    const Time end = now + limit;
    while (now < end) {
      if (done()) return true;
      if (!Step(end)) return done();
    }
    return done();
  }

  // What a listener does with a datagram for no connection.
  void Accept(const InFlight& f, Time at) {
    const Path path = Reverse(f.path);
    if (first_answer) {
      if (auto answer = first_answer(f.data)) wire.emplace(at + link.delay, InFlight{*answer, false, path});
      return;
    }
    std::optional<Connection::RetryInfo> info;
    if (retry) {
      auto h = ParseHeader(f.data, 0);
      if (!h || h->type != PacketType::kInitial) return;
      if (h->token.empty()) {
        ConnectionID rscid = ConnectionID::Random(8);
        Bytes token = retry->Make(path.remote, h->dcid, rscid, at);
        ++retries_sent;
        wire.emplace(at + link.delay, InFlight{BuildRetry(kVersion1, h->scid, rscid, h->dcid, token), false, path});
        return;
      }
      info = retry->Check(h->token, path.remote, h->dcid, at);
      if (!info) return;
    }
    auto s = Connection::Server(scfg, f.data, path, at, tls::testing::kNow, info);
    if (s) server = std::move(*s);
  }

  bool Handshake() {
    Start();
    return RunUntil([&] { return client->HandshakeConfirmed() && server && server->HandshakeComplete(); });
  }
};

}  // namespace tarvok::lib::quic::testing
