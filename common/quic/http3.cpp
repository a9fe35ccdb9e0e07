#include "common/quic/http3.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/quic/stream.h"

namespace tarvok::common::quic {

namespace asio = boost::asio;
namespace h3 = lib::http3;
using Wakeup = net::deadline::detail::Wakeup;

// One session and the streams it speaks on. Every call runs on the
// connection's strand.
class H3Pump : public std::enable_shared_from_this<H3Pump> {
 public:
  struct Exchange {
    H3Message message;
    bool headers = false, done = false;
    uint64_t error = 0;
    Error cause;  // why the stream could not be read to its end, if it was that
    std::shared_ptr<Waker> waker = Waker::Make();
  };

  H3Pump(std::shared_ptr<Connection> c, std::unique_ptr<h3::Session> s, bool server)
      : c_(std::move(c)), s_(std::move(s)), server_(server) {}

  Status Start() {
    auto& q = c_->EngineOnStrand();
    int64_t ids[3];
    for (auto& id : ids) {
      auto opened = q.OpenStream(false);
      if (!opened) return std::unexpected(opened.error());
      id = static_cast<int64_t>(*opened);
    }
    if (auto st = s_->Start(ids[0], ids[1], ids[2]); !st) return st;
    Flush();
    return {};
  }

  // Writes what the session has for its streams and hands out events.
  void Flush() {
    auto& q = c_->EngineOnStrand();
    // Events may queue output (a server's answer) and output events.
    for (bool busy = true; busy;) {
      busy = false;
      while (auto o = s_->NextOutput()) {
        (void)q.StreamWrite(static_cast<uint64_t>(o->stream), o->data, o->fin);
        if (o->fin) Ended(o->stream, false);
        busy = true;
      }
      while (auto e = s_->NextEvent()) {
        OnEvent(std::move(*e));
        busy = true;
      }
    }
    c_->FlushOnStrand();
  }

  void OnEvent(h3::Event e) {
    using K = h3::Event::Kind;
    auto& q = c_->EngineOnStrand();
    switch (e.kind) {
      case K::kHeaders: {
        auto& x = At(e.stream);
        if (!x.headers) {
          x.message.headers = std::move(e.headers);
          x.headers = true;
        }
        if (e.end_stream) Finish(e.stream);
        break;
      }
      case K::kData: {
        auto& x = At(e.stream);
        x.message.body.insert(x.message.body.end(), e.data.begin(), e.data.end());
        break;
      }
      case K::kEndStream:
        Finish(e.stream);
        break;
      case K::kStreamClose:
        if (auto it = exchanges_.find(e.stream); it != exchanges_.end() && !it->second->done) {
          it->second->error = e.error_code ? e.error_code : 0x10c;  // H3_REQUEST_INCOMPLETE
          Finish(e.stream);
        }
        // The exchange's waiter holds its own reference.
        exchanges_.erase(e.stream);
        streams_.erase(e.stream);
        ends_.erase(e.stream);
        break;
      case K::kStopSending:
        (void)q.StopSending(static_cast<uint64_t>(e.stream), e.error_code);
        break;
      case K::kResetStream:
        (void)q.ResetStream(static_cast<uint64_t>(e.stream), e.error_code);
        break;
      case K::kGoAway:
        break;
    }
  }

  Exchange& At(int64_t stream) {
    auto& x = exchanges_[stream];
    if (!x) x = std::make_shared<Exchange>();
    return *x;
  }

  void Finish(int64_t stream) {
    auto& x = At(stream);
    if (x.done) return;
    x.done = true;
    x.waker->Wake();
    if (server_ && x.error == 0) {
      asio::co_spawn(c_->Executor(), Answer(shared_from_this(), stream, std::move(x.message)), asio::detached);
    }
  }

  // A request stream is over once the peer's end arrived and ours went
  // out: the session then forgets it, and so does the pump, so a long
  // connection keeps state for open exchanges only.
  void Ended(int64_t stream, bool read) {
    if ((stream & 2) != 0) return;  // control and QPACK streams stay
    auto& e = ends_[stream];
    (read ? e.read : e.write) = true;
    if (e.read && e.write) (void)s_->CloseStream(stream, 0x100);  // H3_NO_ERROR; kStreamClose follows
  }

  // The handler's answer to one request, on the connection's strand like
  // every other step of the pump.
  static asio::awaitable<void> Answer(std::shared_ptr<H3Pump> self, int64_t stream, H3Message request) {
    auto handle = self->handler_(std::move(request));
    H3Message reply = co_await std::move(handle);
    const bool body = !reply.body.empty();
    // Fails when the client gave up on the stream meanwhile.
    if (auto st = self->s_->SubmitResponse(stream, reply.headers, !body); st && body) {
      (void)self->s_->SendData(stream, reply.body, true);
    }
    self->Flush();
  }

  // A server's peer stream: its first bytes decide whether HTTP/3 gets it.
  // True when the stream was handed away.
  static asio::awaitable<bool> MaybeClaim(std::shared_ptr<H3Pump> self, std::shared_ptr<Stream> s,
                                          std::vector<std::byte>& first) {
    std::array<std::byte, 8> buf;
    while (first.size() < buf.size()) {
      auto read = s->Read(std::span(buf).first(buf.size() - first.size()));
      auto n = co_await std::move(read);
      if (!n) co_return false;  // HTTP/3 sees the end on its own read
      first.insert(first.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      auto decided = self->claim_.claim({reinterpret_cast<const uint8_t*>(first.data()), first.size()});
      if (!decided) continue;
      if (!*decided) co_return false;
      // The stream belongs to its new owner from here, not to the pump.
      self->streams_.erase(static_cast<int64_t>(s->ID()));
      self->claim_.on_claimed(s, std::move(first));
      co_return true;
    }
    co_return false;
  }

  // Feeds one QUIC stream to the session until its end.
  static asio::awaitable<void> ReadStream(std::shared_ptr<H3Pump> self, std::shared_ptr<Stream> s,
                                         bool claimable = false) {
    std::vector<std::byte> buf(16384);
    if (claimable && self->claim_.claim) {
      std::vector<std::byte> first;
      auto claim = MaybeClaim(self, s, first);
      if (co_await std::move(claim)) co_return;
      if (!first.empty()) {
        auto st = self->Receive(static_cast<int64_t>(s->ID()),
                                {reinterpret_cast<const uint8_t*>(first.data()), first.size()}, false);
        if (!st) {
          self->Fail();
          co_return;
        }
        self->Flush();
      }
    }
    for (;;) {
      auto read = s->Read(buf);
      auto n = co_await std::move(read);
      const auto id = static_cast<int64_t>(s->ID());
      if (!n) {
        if (Is(n.error(), lib::runtime::ErrEOF())) {
          if (auto st = self->Receive(id, {}, true); !st) self->Fail();
          self->Ended(id, true);
        } else {
          // The caller learns why (a connection close keeps its code).
          if (auto it = self->exchanges_.find(id); it != self->exchanges_.end()) it->second->cause = n.error();
          (void)self->s_->ShutdownRead(id);
          (void)self->s_->CloseStream(id, 0x10c);
        }
        self->Flush();
        co_return;
      }
      auto st = self->Receive(id, {reinterpret_cast<const uint8_t*>(buf.data()), *n}, false);
      if (!st) {
        self->Fail();
        co_return;
      }
      self->Flush();
    }
  }

  // The peer's unidirectional streams (control, QPACK) and, for a server,
  // its request streams.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<H3Pump> self, bool bidi) {
    for (;;) {
      auto accept = self->c_->AcceptStream(bidi);
      auto s = co_await std::move(accept);
      if (!s) co_return;
      self->streams_[static_cast<int64_t>((*s)->ID())] = *s;
      asio::co_spawn(self->c_->Executor(), ReadStream(self, *s, bidi), asio::detached);
    }
  }

  // Stream bytes into the session. A server's session first learns how far
  // QUIC lets the client open request streams: browsers announce a
  // request's priority on the control stream before the request itself.
  Status Receive(int64_t stream, std::span<const uint8_t> bytes, bool fin) {
    if (server_) s_->SetMaxClientStreams(c_->EngineOnStrand().PeerStreamLimit(true));
    return s_->Receive(stream, bytes, fin);
  }

  void Fail() { c_->Close(s_->ErrorCode(), "http3"); }

  std::shared_ptr<Connection> c_;
  std::unique_ptr<h3::Session> s_;
  bool server_;
  H3AsyncHandler handler_;
  H3StreamClaim claim_;
  std::map<int64_t, std::shared_ptr<Exchange>> exchanges_;
  std::map<int64_t, std::shared_ptr<Stream>> streams_;
  struct Ends {
    bool read = false, write = false;
  };
  std::map<int64_t, Ends> ends_;  // request streams with one end done
};

namespace {

// Runs on the connection's strand, as every coroutine of the pump does.
asio::awaitable<Result<std::shared_ptr<H3Pump>>> StartPump(std::shared_ptr<Connection> c, bool server,
                                                           H3AsyncHandler handler, H3StreamClaim claim = {}) {
  if (server) {
    // A listener hands the connection out at the client's first Initial.
    // A ClientHello in several Initials leaves the client's transport
    // parameters, and with them the streams we may open, unknown until
    // the rest arrives: our control and QPACK streams wait for the
    // handshake.
    auto handshake = c->Handshake();
    if (auto st = co_await std::move(handshake); !st) co_return std::unexpected(st.error());
  }
  auto made = server ? h3::Session::NewServer({}) : h3::Session::NewClient({});
  if (!made) co_return std::unexpected(made.error());
  auto pump = std::make_shared<H3Pump>(c, std::move(*made), server);
  pump->handler_ = std::move(handler);
  pump->claim_ = std::move(claim);
  if (auto st = pump->Start(); !st) co_return std::unexpected(st.error());
  asio::co_spawn(c->Executor(), H3Pump::AcceptLoop(pump, false), asio::detached);
  if (server) asio::co_spawn(c->Executor(), H3Pump::AcceptLoop(pump, true), asio::detached);
  co_return pump;
}

}  // namespace

H3Client::~H3Client() = default;

asio::awaitable<Result<std::shared_ptr<H3Client>>> H3Client::Make(std::shared_ptr<Connection> c) {
  auto start = asio::co_spawn(c->Executor(), StartPump(c, false, nullptr), asio::use_awaitable);
  auto pump = co_await std::move(start);
  if (!pump) co_return std::unexpected(pump.error());
  co_return std::shared_ptr<H3Client>(new H3Client(*pump));
}

namespace {

asio::awaitable<Result<std::shared_ptr<H3Pump::Exchange>>> Submit(std::shared_ptr<H3Pump> p, H3Message request) {
  auto open = p->c_->OpenStream(true);
  auto s = co_await std::move(open);
  if (!s) co_return std::unexpected(s.error());
  const auto id = static_cast<int64_t>((*s)->ID());
  const bool body = !request.body.empty();
  if (auto st = p->s_->SubmitRequest(id, request.headers, !body); !st) co_return std::unexpected(st.error());
  if (body) {
    if (auto st = p->s_->SendData(id, request.body, true); !st) co_return std::unexpected(st.error());
  }
  p->At(id);
  auto shared = p->exchanges_[id];
  p->streams_[id] = *s;
  p->Flush();
  asio::co_spawn(p->c_->Executor(), H3Pump::ReadStream(p, *s), asio::detached);
  co_return shared;
}

asio::awaitable<bool> IsDone(std::shared_ptr<H3Pump::Exchange> x) { co_return x->done; }

}  // namespace

asio::awaitable<Result<H3Message>> H3Client::RoundTrip(H3Message request, net::Deadline deadline) {
  auto submit = asio::co_spawn(pump_->c_->Executor(), Submit(pump_, std::move(request)), asio::use_awaitable);
  auto x = co_await std::move(submit);
  if (!x) co_return std::unexpected(x.error());
  for (;;) {
    auto check = asio::co_spawn(pump_->c_->Executor(), IsDone(*x), asio::use_awaitable);
    const bool done = co_await std::move(check);
    if (done) break;
    auto woken = (*x)->waker->Wait(deadline);
    auto w = co_await std::move(woken);
    if (w == Wakeup::kCanceled) co_return std::unexpected(lib::runtime::ErrCanceled());
    if (w == Wakeup::kDeadline) co_return std::unexpected(lib::runtime::ErrTimeout());
  }
  if ((*x)->error != 0 || !(*x)->headers) {
    if ((*x)->cause) co_return std::unexpected(lib::runtime::Errorf("http3: the request failed: {}", (*x)->cause));
    co_return lib::runtime::Fail("http3: the request failed");
  }
  co_return (*x)->message;
}

namespace {

asio::awaitable<H3Message> AnswerAtOnce(H3Handler handler, H3Message request) { co_return handler(request); }

}  // namespace

asio::awaitable<Status> ServeH3(std::shared_ptr<Connection> c, H3Handler handler) {
  auto serve = ServeH3Async(std::move(c), [handler = std::move(handler)](H3Message request) {
    return AnswerAtOnce(handler, std::move(request));
  });
  auto served = co_await std::move(serve);
  co_return served;
}

asio::awaitable<Status> ServeH3Async(std::shared_ptr<Connection> c, H3AsyncHandler handler) {
  auto serve = ServeH3Async(std::move(c), std::move(handler), H3StreamClaim{});
  auto served = co_await std::move(serve);
  co_return served;
}

asio::awaitable<Status> ServeH3Async(std::shared_ptr<Connection> c, H3AsyncHandler handler, H3StreamClaim claim) {
  auto start = asio::co_spawn(c->Executor(), StartPump(c, true, std::move(handler), std::move(claim)),
                              asio::use_awaitable);
  auto pump = co_await std::move(start);
  if (!pump) co_return std::unexpected(pump.error());
  auto done = c->Done();
  (void)co_await std::move(done);
  co_return Status{};
}

}  // namespace tarvok::common::quic
