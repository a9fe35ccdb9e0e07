/*
 * Hands out streams and packet flows from a pool of multiplexed connections, dialling another when
 * the pool should not take the next one. DialContext and ListenPacket get a stream through
 * OpenStream, which asks Offer for a session; Offer picks one under mu_ or runs OpenSession, which
 * dials, starts the pump and adds it to the pool. Dials run without the lock, so Reset and Close
 * cancel them, and a generation counter catches those that finish too late.
 */
#include "transport/mux/client.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/mux/markers.h"
#include "lib/mux/session/protocol.h"
#include "lib/runtime/sync.h"
#include "log/log.h"
#include "transport/mux/brutal.h"
#include "transport/mux/codecs.h"
#include "transport/mux/pump.h"
#include "transport/mux/streams.h"

namespace tarvok::transport::mux {

namespace asio = boost::asio;
using lib::mux::session::Protocol;
using lib::mux::session::SocksAddr;
using lib::runtime::CancelFunc;
using lib::runtime::Fail;

const Error& ErrClientClosed() {
  // Allocated and never freed, so the reference stays valid even while other statics are destroyed
  // at exit.
  static const Error& e = *new Error(Error::Sentinel("multiplexing client closed"));
  return e;
}

namespace {

// How long the rate exchange of a new connection may take.
constexpr auto kExchangeTimeout = std::chrono::seconds(15);
// A stream whose session ended between choice and open chooses again.
constexpr int kOpenAttempts = 3;

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(ClientOptions opt, Protocol p) : opt_(std::move(opt)), protocol_(p) {}

  asio::awaitable<Result<std::shared_ptr<Conn>>> DialContext(Context ctx,
                                                             Address destination) override {
    // Keeps the client alive while the coroutine is suspended, even if the caller drops its last
    // reference.
    auto self = shared_from_this();
    // Checked first, so that a bad destination costs no stream and no connection.
    auto addr = ToSocksAddr(destination);
    if (!addr) co_return Fail(addr.error());
    auto opening = OpenStream(ctx);
    auto stream = co_await std::move(opening);
    if (!stream) co_return Fail(stream.error());
    auto wrapping = NewClientConn(std::move(*stream), std::move(*addr));
    co_return co_await std::move(wrapping);
  }

  asio::awaitable<Result<std::shared_ptr<PacketConn>>> ListenPacket(Context ctx,
                                                                    Address destination) override {
    auto self = shared_from_this();
    auto addr = ToSocksAddr(destination);
    if (!addr) co_return Fail(addr.error());
    auto opening = OpenStream(ctx);
    auto stream = co_await std::move(opening);
    if (!stream) co_return Fail(stream.error());
    auto wrapping = NewClientPacketConn(std::move(*stream), std::move(*addr));
    co_return co_await std::move(wrapping);
  }

  void Reset() override { Drop(false); }
  void Close() override { Drop(true); }

  // Ended sessions stay in sessions_ until the next Offer drops them, so the count leaves them
  // out.
  size_t NumSessions() const override {
    std::lock_guard lock(mu_);
    return size_t(std::count_if(sessions_.begin(), sessions_.end(),
                                [](const auto& p) { return !p->IsClosed(); }));
  }

 private:
  // The lists are moved out under mu_, and the cancel functions and Close calls run after it is
  // released. dialing_ is left alone: the Offer that set it clears it when its dial returns.
  void Drop(bool close) {
    std::vector<std::shared_ptr<Pump>> sessions;
    std::vector<CancelFunc> dials;
    {
      std::lock_guard lock(mu_);
      if (close) closed_ = true;
      // Makes a connection that is past cancelling, for example in its rate exchange, fail the
      // generation check in OpenSession.
      ++generation_;
      sessions.swap(sessions_);
      for (auto& [id, cancel] : dials_) dials.push_back(cancel);
      dials_.clear();
    }
    for (auto& cancel : dials) cancel(close ? ErrClientClosed() : Error());
    for (auto& p : sessions) p->Close();
  }

  // Retries only a failed Open, since a session can end after Offer has chosen it. An error from
  // Offer itself, such as a failed dial or an ended ctx, is returned at once.
  asio::awaitable<Result<std::shared_ptr<Conn>>> OpenStream(Context ctx) {
    Error last;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      auto offering = Offer(ctx);
      auto pump = co_await std::move(offering);
      if (!pump) co_return Fail(pump.error());
      auto stream = (*pump)->Open();
      if (stream) co_return std::move(*stream);
      last = stream.error();
    }
    co_return Fail(last);
  }

  // The session for the next stream: an existing one, or a new connection.
  // A dial never holds up a stream that an existing session can take: while
  // one is on its way, streams go to the least loaded usable session, and
  // only when there is none do they wait for the dial and choose again.
  asio::awaitable<Result<std::shared_ptr<Pump>>> Offer(Context ctx) {
    for (;;) {
      std::shared_ptr<Pump> chosen;
      std::optional<lib::runtime::Event> in_flight;
      uint64_t generation;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Fail(ErrClientClosed());
        generation = generation_;
        std::erase_if(sessions_, [](const std::shared_ptr<Pump>& p) {
          if (!p->IsClosed()) return false;
          p->Close();
          return true;
        });
        chosen = Choose();
        // The limits give way while a dial is running: with max_streams 8 and one session carrying
        // 8, a ninth stream joins that session if it is still usable.
        if (!chosen && dialing_) {
          chosen = LeastLoaded();
          if (!chosen) in_flight = dial_done_;
        }
        // Claiming the dial under the lock that made the choice keeps two streams from both
        // dialling. The fresh event is unset, so new waiters do not see the end of the previous
        // dial.
        if (!chosen && !in_flight) {
          dialing_ = true;
          dial_done_ = lib::runtime::Event();
        }
      }
      if (chosen) co_return chosen;
      if (in_flight) {
        auto waiting = in_flight->Wait(ctx);
        auto waited = co_await std::move(waiting);
        if (!waited) co_return Fail(waited.error());
        // The dial may have failed or its session may be full by now, so the choice starts over; a
        // waiter that still finds nothing dials with its own ctx.
        continue;
      }
      auto opening = OpenSession(ctx, generation);
      auto opened = co_await std::move(opening);
      lib::runtime::Event done;
      {
        // Done for success and failure alike, or waiters would hang and no further dial could
        // start. On success OpenSession has already added the session, so woken waiters can find
        // it.
        std::lock_guard lock(mu_);
        dialing_ = false;
        done = dial_done_;
      }
      done.Set();
      co_return opened;
    }
  }

  // Under mu_: the usable session with the fewest streams, whatever the
  // limits say.
  std::shared_ptr<Pump> LeastLoaded() const {
    std::shared_ptr<Pump> least;
    for (const auto& p : sessions_) {
      if (!p->CanTakeNewRequest()) continue;
      if (!least || p->NumStreams() < least->NumStreams()) least = p;
    }
    return least;
  }

  // Under mu_, over live sessions.
  std::shared_ptr<Pump> Choose() const {
    if (sessions_.empty()) return nullptr;
    if (opt_.brutal.enabled) return sessions_.front();
    std::shared_ptr<Pump> least;
    size_t least_streams = 0;
    for (const auto& p : sessions_) {
      if (!p->CanTakeNewRequest()) continue;
      const size_t n = p->NumStreams();
      if (!least || n < least_streams) {
        least = p;
        least_streams = n;
      }
    }
    if (!least) return nullptr;
    if (least_streams == 0) return least;
    if (opt_.max_connections > 0) {
      // With max_connections 4 and min_streams 8, two sessions carrying 8 and 10 streams lead to a
      // dial, while with 7 and 10 the first is reused. With four sessions the least loaded one is
      // reused at any count.
      if (sessions_.size() >= size_t(opt_.max_connections) ||
          least_streams < size_t(std::max(opt_.min_streams, 0))) {
        return least;
      }
    } else if (opt_.max_streams > 0 && least_streams < size_t(opt_.max_streams)) {
      return least;
    }
    return nullptr;
  }

  asio::awaitable<Result<std::shared_ptr<Pump>>> OpenSession(Context ctx, uint64_t generation) {
    auto cancelable = lib::runtime::WithCancel(ctx);
    Context dial_ctx = cancelable.first;
    CancelFunc cancel = cancelable.second;
    uint64_t dial_id;
    {
      // The check and the registration share one lock, so a Close is either seen here or finds the
      // cancel function in dials_.
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrClientClosed());
      dial_id = next_dial_++;
      dials_[dial_id] = cancel;
    }
    auto dialing = opt_.dial(dial_ctx);
    auto conn = co_await std::move(dialing);
    {
      std::lock_guard lock(mu_);
      // From here until the pump joins sessions_, Drop cannot reach this connection; the
      // generation check below covers that gap.
      dials_.erase(dial_id);
    }
    cancel();
    if (!conn) co_return Fail(conn.error());

    auto codec = NewCodec(protocol_, true);
    if (!codec) {
      (void)(*conn)->Close();
      co_return Fail(codec.error());
    }
    PumpOptions po;
    po.padding = opt_.padding;
    // Version 1 goes with padding and version 0 without, and the pump gets the same flag, so
    // preamble and framing agree.
    po.prefix = lib::mux::session::EncodePreamble(
        {.version = opt_.padding ? lib::mux::session::kVersion1 : lib::mux::session::kVersion0,
         .protocol = protocol_,
         .padding = opt_.padding},
        lib::mux::session::RandomPaddingLength());
    auto pump = Pump::Start(std::move(*conn), std::move(*codec), std::move(po));

    if (opt_.brutal.enabled) {
      // Done before the pump joins sessions_, so no other stream can be given this session until
      // the exchange has succeeded.
      auto exchanging = BrutalExchange(pump, opt_.brutal);
      auto exchanged = co_await std::move(exchanging);
      if (!exchanged) {
        pump->Close();
        co_return Fail(exchanged.error());
      }
    }
    {
      std::lock_guard lock(mu_);
      // A connection that was dialled while the client reset or closed
      // belongs to nobody: it must not outlive the reset.
      if (closed_ || generation_ != generation) {
        pump->Close();
        co_return Fail(closed_ ? ErrClientClosed() : ErrSessionClosed());
      }
      sessions_.push_back(pump);
    }
    co_return pump;
  }

  static asio::awaitable<Status> BrutalExchange(std::shared_ptr<Pump> pump, BrutalOptions brutal) {
    auto opened = pump->Open();
    if (!opened) co_return Fail(opened.error());
    std::shared_ptr<Conn> stream = std::move(*opened);
    (void)stream->SetDeadline(common::net::DeadlineClock::now() + kExchangeTimeout);
    auto request = lib::mux::session::EncodeStreamRequest(
        {.destination = SocksAddr::Domain(std::string(lib::mux::kBrutalExchangeDomain), 0)});
    if (!request) co_return Fail(request.error());
    const auto rate = lib::mux::session::EncodeBrutalRequest(brutal.receive_bps);
    request->insert(request->end(), rate.begin(), rate.end());
    auto writing = stream->Write(std::as_bytes(std::span(*request)));
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return Fail(Errorf("write brutal request: {}", wrote.error()));
    auto status = ReadStreamResponse(*stream);
    auto st = co_await std::move(status);
    if (!st) co_return Fail(Errorf("read brutal response: {}", st.error()));
    auto answering = ReadBrutalResponse(*stream);
    auto answer = co_await std::move(answering);
    (void)stream->Close();
    if (!answer) co_return Fail(Errorf("read brutal response: {}", answer.error()));
    if (!answer->ok) co_return Fail("read brutal response: " + answer->message);
    // The slower side sets the pace: with 12'500'000 to send and a peer that receives 6'250'000,
    // the rate is 6'250'000. If it cannot be set, or is 0, that is only logged and the session is
    // still used.
    const uint64_t send = std::min(brutal.send_bps, answer->receive_bps);
    auto set = SetBrutalOptions(pump->Underlying(), send);
    if (!set) log::Debugln("[Mux] failed to enable TCP Brutal at client: {}", set.error());
    co_return Status();
  }

  const ClientOptions opt_;
  const Protocol protocol_;
  // Guards dialing_ and the fields after it, and is not held across a co_await.
  mutable std::mutex mu_;
  // Whether a stream is dialling a new connection, and the event set when
  // that dial has ended.
  bool dialing_ = false;
  lib::runtime::Event dial_done_;
  std::vector<std::shared_ptr<Pump>> sessions_;
  std::map<uint64_t, CancelFunc> dials_;
  uint64_t next_dial_ = 0;
  uint64_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace

// Both checks come before construction, so a ClientImpl starts with a parsed protocol and a
// callable dial. It must be owned by a shared_ptr, because its dial methods call shared_from_this.
Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto p = lib::mux::session::ParseProtocol(options.protocol);
  if (!p) return Fail(p.error());
  if (!options.dial) return Fail("multiplexing client needs a dialer");
  return std::shared_ptr<Client>(std::make_shared<ClientImpl>(std::move(options), *p));
}

}  // namespace tarvok::transport::mux
