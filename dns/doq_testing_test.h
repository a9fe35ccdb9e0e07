// A scripted DNS-over-QUIC server on our QUIC driver for the client tests:
// answers each stream by what a script says for (connection, stream), and
// records what arrived.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/tcp.h"
#include "common/quic/stream.h"
#include "dns/testing_test.h"
#include "lib/quic/connection_testing.h"
#include "lib/runtime/runtime.h"

namespace tarvok::dns::testing {

namespace quic = common::quic;

enum class DoQAct {
  kAnswer,        // the reply in one write
  kSplit,         // the reply in writes cut at DoQServer::cuts, apart in time
  kLongPrefix,    // the prefix says 10 bytes more than follow
  kShortPrefix,   // 3 bytes more follow than the prefix says
  kFinOnly,       // the stream ends with no data
  kCloseNoError,  // the connection is closed with application code 0
  kCloseError,    // ... with code 1
  kSilent,        // nothing at all (the client's idle time-out ends it)
};

struct DoQServer {
  struct State {
    std::mutex mu;
    std::function<DoQAct(int conn, int stream)> script = [](int, int) { return DoQAct::kAnswer; };
    std::vector<size_t> cuts = {1};
    std::vector<std::vector<uint8_t>> requests;  // raw stream bytes
    std::vector<uint64_t> stream_ids;
    std::vector<std::string> alpns;
    std::vector<std::string> ends;  // why each connection ended
    std::vector<std::shared_ptr<quic::Stream>> held;
    // Read the prefixed length and no further (never the end of the
    // request), as servers that frame by the prefix alone do.
    bool read_exact = false;
    std::atomic<int> conns{0};
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  std::shared_ptr<quic::Transport> t;
  std::shared_ptr<quic::Listener> ln;

  explicit DoQServer(lib::quic::Duration idle = 30 * lib::quic::kSecond) {
    auto ex = SharedRuntime().Next();
    t = quic::Transport::Make(*common::net::ListenUDP(ex, common::net::Address::IP("udp", "127.0.0.1", 0)));
    auto cfg = std::make_shared<lib::quic::Config>();
    auto tls = std::make_shared<lib::tls::Config>(*lib::quic::testing::ServerTLS());
    tls->next_protos = {"doq"};
    cfg->tls = tls;
    cfg->max_idle_timeout = idle;
    ln = *t->Listen(cfg);
    lib::runtime::Spawn(ex, Accepting(ln, st));
  }
  ~DoQServer() {
    (void)ln->Close();
    (void)t->Close();
  }
  uint16_t Port() const { return ln->Addr().Port(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  int Conns() const { return st->conns.load(); }
  // Why the connections ended, once at least n have (waits up to 5 s).
  std::vector<std::string> Ends(size_t n = 1) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(st->mu);
        if (st->ends.size() >= n) return st->ends;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(st->mu);
    return st->ends;
  }

  static Awaitable<void> Accepting(std::shared_ptr<quic::Listener> ln, std::shared_ptr<State> st) {
    for (;;) {
      auto accept = ln->Accept();
      auto c = co_await std::move(accept);
      if (!c) co_return;
      const int n = st->conns.fetch_add(1);
      lib::runtime::Spawn((*c)->Executor(), ServeConn(*c, st, n));
    }
  }
  static Awaitable<void> ServeConn(std::shared_ptr<quic::Connection> c, std::shared_ptr<State> st, int n) {
    auto hs = c->Handshake();
    if (co_await std::move(hs)) {
      std::lock_guard lock(st->mu);
      st->alpns.push_back(c->NegotiatedProtocol());
    }
    for (int i = 0;; ++i) {
      auto accept = c->AcceptStream(true);
      auto s = co_await std::move(accept);
      if (!s) break;
      lib::runtime::Spawn(c->Executor(), ServeStream(c, *s, st, n, i));
    }
    auto done = c->Done();
    Error why = co_await std::move(done);
    std::lock_guard lock(st->mu);
    st->ends.push_back(why.Message());
  }
  static Awaitable<void> ServeStream(std::shared_ptr<quic::Connection> c, std::shared_ptr<quic::Stream> s,
                                     std::shared_ptr<State> st, int conn, int stream) {
    std::vector<uint8_t> in;
    std::vector<std::byte> buf(2048);
    if (st->read_exact) {
      in.resize(2);
      auto head = common::net::ReadFull(*s, std::span(in));
      if (!co_await std::move(head)) co_return;
      in.resize(2 + ((size_t{in[0]} << 8) | in[1]));
      auto body = common::net::ReadFull(*s, std::span(in).subspan(2));
      if (!co_await std::move(body)) co_return;
    }
    while (!st->read_exact) {
      auto read = s->Read(buf);
      auto got = co_await std::move(read);
      if (!got) break;
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      in.insert(in.end(), p, p + *got);
    }
    DoQAct act;
    std::vector<size_t> cuts;
    {
      std::lock_guard lock(st->mu);
      st->requests.push_back(in);
      st->stream_ids.push_back(s->ID());
      act = st->script(conn, stream);
      cuts = st->cuts;
    }
    if (act == DoQAct::kSilent) {
      // Kept open: a dropped stream would end with a FIN.
      std::lock_guard lock(st->mu);
      st->held.push_back(s);
      co_return;
    }
    if (act == DoQAct::kCloseNoError || act == DoQAct::kCloseError) {
      c->Close(act == DoQAct::kCloseError ? 1 : 0, "");
      co_return;
    }
    std::vector<uint8_t> body;
    if (act != DoQAct::kFinOnly && in.size() > 2) {
      auto q = Message::Parse(std::span(in).subspan(2));
      if (q) body = *ReplyTo(*q, {"192.0.2.53"}).Pack();
    }
    std::vector<uint8_t> out;
    if (act != DoQAct::kFinOnly) {
      size_t said = body.size() + (act == DoQAct::kLongPrefix ? 10 : 0);
      out = {static_cast<uint8_t>(said >> 8), static_cast<uint8_t>(said)};
      out.insert(out.end(), body.begin(), body.end());
      if (act == DoQAct::kShortPrefix) out.insert(out.end(), {1, 2, 3});
    }
    if (act != DoQAct::kSplit) cuts.clear();
    size_t at = 0;
    cuts.push_back(out.size());
    for (size_t cut : cuts) {
      cut = std::min(cut, out.size());
      if (cut > at) {
        auto write = s->Write(std::as_bytes(std::span(out).subspan(at, cut - at)));
        if (!co_await std::move(write)) co_return;
        at = cut;
      }
      if (at < out.size()) {
        // Apart in time, so the pieces travel in frames of their own.
        auto pause = lib::runtime::Sleep(std::chrono::milliseconds(30));
        (void)co_await std::move(pause);
      }
    }
    (void)s->CloseWrite();
  }
};

}  // namespace tarvok::dns::testing
