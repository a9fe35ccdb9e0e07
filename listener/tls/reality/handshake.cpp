/*
 * Decides from a connection's first bytes whether the client holds a valid token, then either
 * finishes a TLS handshake with it or relays it to Dest. The first Accept starts one loop, which
 * takes a handshake slot, accepts a raw connection and hands both to a task of its own. That task
 * reads the hello, checks it and takes one of the two paths; authenticated connections reach
 * Accept's caller through ready_. The bytes read before the decision are kept and replayed on
 * either path, so the next reader sees the stream from its start.
 */
#include "listener/tls/reality/handshake.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "common/net/accept.h"
#include "common/net/relay.h"
#include "common/net/wrapper.h"
#include "common/net/wrappers.h"
#include "component/loopback/loopback.h"
#include "component/tls/uconn.h"
#include "lib/crypto/kex.h"
#include "lib/runtime/bug.h"
#include "lib/runtime/channel.h"
#include "lib/runtime/context.h"
#include "lib/runtime/future.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/sync.h"
#include "lib/tls/reality.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "common/clock/clock.h"

namespace tarvok::listener::tls::reality::detail {
namespace {

namespace asio = boost::asio;
namespace net = common::net;
using lib::runtime::Context;
using lib::runtime::Error;
using lib::runtime::Fail;
using lib::runtime::Status;
using lib::tls::Bytes;
using lib::tls::ByteView;

// Limits on one record's payload and on the whole hello, its 4-byte header included: a declared
// length of 65532 still fits, 65533 does not.
constexpr size_t kMaxRecord = 16384 + 256;
constexpr size_t kMaxHello = 64 * 1024;

// Authenticated connections: a TLS connection that offers no half-close.
class RealityConn final : public net::ConnWrapper, public net::WriteCloser {
 public:
  using ConnWrapper::ConnWrapper;
  // Ends both directions, so a relay that half-closes this connection also stops reading from it.
  Status CloseWrite() override { return inner_->Close(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

}  // namespace

// Lends 4096 bytes behind those already read. The resize may move the storage, so a span from an
// earlier call must not be used again.
std::span<uint8_t> FirstFlightCodec::Buffer() {
  if (Finished()) return {};
  flight_.wire.resize(have_ + 4096);
  return std::span(flight_.wire).subspan(have_);
}

// Trims the unused part of the lent room before Step, which takes wire.size() as the count of
// bytes received and would otherwise parse filler as records.
void FirstFlightCodec::Commit(size_t n) {
  have_ += n;
  flight_.wire.resize(have_);
  Step();
}

// Runs after each Commit and resumes from parsed_ and hs_, so no record is taken apart twice.
// Returning without Finish or Fail asks for more bytes.
void FirstFlightCodec::Step() {
  Bytes& wire = flight_.wire;
  if (wire[0] != 22) return Finish();  // not a handshake record: Dest decides what it is
  // Take whole records apart as far as they have come, and stop at the
  // record that completes the hello: what follows it (read with it) is
  // replayed to the TLS handshake, not judged here.
  for (;;) {
    // Four bytes give the message type and its 24-bit length. 01 00 01 fc means 4 + 508 = 512
    // bytes, so with 200-byte records the third one completes the hello.
    if (hs_.size() >= 4) {
      if (hs_[0] != 1) return Finish();
      size_t need = 4 + lib::tls::GetU24(hs_.data() + 1);
      // Judged by the declared length, before the body has arrived: 01 01 00 00 needs 65540 bytes
      // and fails at once.
      if (need > kMaxHello) return Fail(Error::New("REALITY: client hello too large"));
      if (hs_.size() >= need) {
        flight_.hello.assign(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(need));
        return Finish();
      }
    }
    if (wire.size() - parsed_ < 5) break;
    const uint8_t* h = wire.data() + parsed_;
    size_t len = lib::tls::GetU16(h + 3);
    // Finishing with hello empty sends the client to Dest. The minor version h[2] is not looked
    // at.
    if (h[0] != 22 || h[1] != 3 || len == 0 || len > kMaxRecord) return Finish();
    // parsed_ stays at this record's header, so the next Commit examines it again with more bytes
    // behind it.
    if (wire.size() - parsed_ < 5 + len) break;
    hs_.insert(hs_.end(), h + 5, h + 5 + len);
    parsed_ += 5 + len;
  }
  // Reached only while the hello is incomplete. It bounds the record overhead, which the check on
  // need misses: one-byte records cost six bytes on the wire for each hello byte.
  if (wire.size() > kMaxHello + 5 * 8) Fail(Error::New("REALITY: client hello too large"));
}

asio::awaitable<Result<FirstFlight>> ReadFirstFlight(std::shared_ptr<net::Conn> conn) {
  FirstFlightCodec codec;
  auto pump = net::PumpCodec(std::move(conn), &codec);
  if (auto st = co_await std::move(pump); !st) co_return Fail(st.error());
  co_return codec.Take();
}

// Each failed check gives the same nullopt, which Serve answers with the relay to Dest. The hello
// must be the whole message: the parser gets it without its 4-byte header, ZeroSessionID with it.
std::optional<lib::crypto::SecretBytes> Authenticate(const Settings& s, ByteView hello,
                                                     std::chrono::system_clock::time_point now) {
  if (hello.size() < 4) return std::nullopt;
  auto ch = lib::tls::ParseClientHello(hello.subspan(4));
  if (!ch) return std::nullopt;
  const lib::tls::Extension* sv = lib::tls::FindExtension(ch->extensions, lib::tls::kExtSupportedVersions);
  // A hello without the extension yields an empty list and is refused below, so older TLS versions
  // go to Dest.
  auto versions = sv ? lib::tls::ParseClientVersions(sv->data) : std::vector<uint16_t>{};
  if (!versions || std::find(versions->begin(), versions->end(), lib::tls::kVersionTLS13) == versions->end()) {
    return std::nullopt;
  }
  const lib::tls::Extension* sni = lib::tls::FindExtension(ch->extensions, lib::tls::kExtServerName);
  auto name = sni ? lib::tls::ParseServerName(sni->data) : std::string();
  if (!name || !s.server_names.contains(*name)) return std::nullopt;
  ByteView share = lib::tls::ClientX25519Share(*ch);
  if (share.empty()) return std::nullopt;
  auto shared = lib::crypto::X25519(s.private_key, share);
  if (!shared) return std::nullopt;
  lib::crypto::SecretBytes auth = lib::tls::RealityAuthKey(*shared, ch->random);
  // The token sits in the session ID and is bound to the rest of the hello, so it is opened
  // against a copy in which that field is zeroed.
  Bytes zeroed = lib::tls::ZeroSessionID(hello);
  if (zeroed.empty()) return std::nullopt;
  auto plain = lib::tls::OpenRealitySessionID(auth, ch->random, ch->session_id, zeroed);
  if (!plain) return std::nullopt;
  auto token = lib::tls::ParseRealityPlaintext(*plain);
  if (!s.short_ids.contains(token.short_id)) return std::nullopt;
  if (s.max_time_difference.count() > 0) {
    auto client = std::chrono::system_clock::time_point(std::chrono::seconds(token.unix_seconds));
    // Subtracts the earlier time from the later, so a client clock that is ahead counts like one
    // that is behind. A difference equal to the limit passes.
    auto diff = client > now ? client - now : now - client;
    if (diff > s.max_time_difference) return std::nullopt;
  }
  return auth;
}

// Copies one direction with a token bucket: each chunk is read, paid for, then written, so a wait
// here also holds back the next read.
asio::awaitable<uint64_t> LimitedCopy(std::shared_ptr<net::Conn> from, std::shared_ptr<net::Conn> to, Limit limit) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::byte> buf(32 * 1024);
  uint64_t total = 0;
  const double rate = static_cast<double>(limit.BytesPerSec);
  // The bucket holds at least one second's worth: a burst setting below the rate is raised to the
  // rate.
  const double burst = static_cast<double>(limit.BurstBytesPerSec > limit.BytesPerSec ? limit.BurstBytesPerSec
                                                                                      : limit.BytesPerSec);
  double tokens = burst;
  auto last = Clock::now();
  for (;;) {
    auto reading = from->Read(buf);
    auto got = co_await std::move(reading);
    if (!got) {
      // A clean end leaves the other direction running if to can half-close; otherwise, or if that
      // fails, to is closed entirely.
      if (Is(got.error(), lib::runtime::ErrEOF())) {
        auto* wc = dynamic_cast<net::WriteCloser*>(to.get());
        if (!wc || !wc->CloseWrite()) (void)to->Close();
      } else {
        (void)to->Close();
      }
      co_return total;
    }
    size_t n = *got;
    if (rate > 0 && total + n > limit.AfterBytes) {
      // Only the bytes past AfterBytes pay; the bucket refills at rate.
      double pay = static_cast<double>(std::min<uint64_t>(n, total + n - limit.AfterBytes));
      auto now = Clock::now();
      tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
      last = now;
      tokens -= pay;
      // A chunk may overdraw the bucket. At rate and burst 1000, a 3000-byte chunk leaves -2000
      // and sleeps 2 s; the next refill, counted from last, brings the balance back to about 0.
      if (tokens < 0) {
        auto wait = std::chrono::duration<double>(-tokens / rate);
        auto sleeping = lib::runtime::Sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
        (void)co_await std::move(sleeping);
      }
    }
    auto writing = to->Write(std::span<const std::byte>(buf.data(), n));
    auto written = co_await std::move(writing);
    // Closing both ends also stops the copy in the other direction. The failed chunk is not
    // counted in total.
    if (!written) {
      (void)from->Close();
      (void)to->Close();
      co_return total;
    }
    total += n;
  }
}

namespace {

// Must be owned by a shared_ptr. The accept loop holds one too, so Close is what ends the loop,
// not dropping the outside pointers.
class RealityListener final : public net::Listener, public std::enable_shared_from_this<RealityListener> {
 public:
  RealityListener(std::shared_ptr<net::Listener> inner, std::shared_ptr<const Settings> settings,
                  ListenerOptions opts)
      : inner_(std::move(inner)),
        settings_(std::move(settings)),
        opts_(opts),
        slots_(std::make_shared<lib::runtime::Semaphore>(opts.max_handshakes)),
        ready_(64) {
    // Cancelling ends waits for a slot, TLS handshakes and sends to ready_. Reading the first
    // flight does not use it and is bounded by the deadline.
    auto [ctx, cancel] = lib::runtime::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  asio::awaitable<Result<std::shared_ptr<net::Conn>>> Accept() override {
    Start();
    auto receiving = ready_.Receive();
    auto got = co_await std::move(receiving);
    if (!got) co_return Fail(lib::runtime::ErrClosed());
    co_return *got;
  }
  asio::awaitable<Result<std::shared_ptr<net::Conn>>> Accept(asio::any_io_executor) override {
    // Connections stay on the worker their handshake ran on.
    auto accepting = Accept();
    auto got = co_await std::move(accepting);
    co_return got;
  }
  net::Address Addr() const override { return inner_->Addr(); }
  Status Close() override {
    // Set before the inner listener closes, so the loop takes the failing accept as the end
    // instead of pausing and retrying.
    closed_ = true;
    cancel_();
    // Closed before the drain so that nothing is queued behind it; connections no caller will
    // fetch are closed here.
    ready_.Close();
    while (auto c = ready_.TryReceive()) (void)(*c)->Close();
    return inner_->Close();
  }

 private:
  void Start() {
    bool expected = false;
    // Only the first caller gets past this, so concurrent Accepts share one loop.
    if (!started_.compare_exchange_strong(expected, true)) return;
    lib::runtime::Spawn(inner_executor(), Loop(shared_from_this()));
  }
  asio::any_io_executor inner_executor() const { return lib::runtime::Runtime::Default().Next(); }

  // Releases a handshake slot once, at the latest when the task ends.
  struct Slot {
    explicit Slot(std::shared_ptr<lib::runtime::Semaphore> s) : sem(std::move(s)) {}
    // The moved-from Slot is left without a semaphore, so its destructor does not release a second
    // time.
    Slot(Slot&& o) noexcept : sem(std::move(o.sem)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::shared_ptr<lib::runtime::Semaphore> sem;
    void Release() {
      if (sem) sem->Release();
      sem.reset();
    }
    ~Slot() { Release(); }
  };

  static asio::awaitable<void> Loop(std::shared_ptr<RealityListener> self) {
    net::AcceptBackoff backoff;
    while (!self->closed_) {
      // Taken before accepting, so at the limit new connections stay with the inner listener.
      auto acquiring = self->slots_->Acquire(1, self->ctx_);
      auto acquired = co_await std::move(acquiring);
      if (!acquired) co_return;
      // Connections spread over the workers; each lives on its own.
      auto accepting = self->inner_->Accept(lib::runtime::Runtime::Default().Next());
      auto raw = co_await std::move(accepting);
      if (!raw) {
        // No Slot owns this permit yet, so it is given back by hand.
        self->slots_->Release();
        if (self->closed_ || Is(raw.error(), lib::runtime::ErrClosed())) co_return;
        auto pausing = lib::runtime::Sleep(backoff.Failed());
        (void)co_await std::move(pausing);
        continue;
      }
      backoff.Succeeded();
      lib::runtime::Spawn((*raw)->Executor(), Handle(self, *raw, Slot{self->slots_}));
    }
  }

  // Owns the slot for the task's whole life, while Serve gets a pointer to release it early. The
  // catch keeps one connection's exception from leaving the task.
  static asio::awaitable<void> Handle(std::shared_ptr<RealityListener> self, std::shared_ptr<net::Conn> raw,
                                      Slot slot) {
    try {
      auto serving = Serve(self, raw, &slot);
      co_await std::move(serving);
    } catch (const std::exception& e) {
      log::Errorln("reality server panic: {}\n{}", e.what(), lib::runtime::StackTrace());
      (void)raw->Close();
    }
  }

  static asio::awaitable<void> Serve(std::shared_ptr<RealityListener> self, std::shared_ptr<net::Conn> raw,
                                     Slot* slot) {
    const Settings& s = *self->settings_;
    (void)raw->SetDeadline(net::DeadlineClock::now() +
                           std::chrono::duration_cast<net::DeadlineClock::duration>(self->opts_.handshake_timeout));
    // The deadline just set covers this read and the TLS handshake together: of 10 s, a hello that
    // takes 7 leaves 3.
    auto reading = ReadFirstFlight(raw);
    auto flight = co_await std::move(reading);
    // A cut-off, late or oversized hello is dropped here, not relayed.
    if (!flight) {
      (void)raw->Close();
      co_return;
    }
    auto auth = flight->hello.empty() ? std::nullopt : Authenticate(s, flight->hello, s.clock ? s.clock() : common::clock::Now());
    if (!auth) {
      (void)raw->SetDeadline(net::kNoDeadline);
      // Relays can last long; holding the slot would let them use up max_handshakes and stop the
      // accept loop.
      slot->Release();
      auto relaying = PassThrough(self->settings_, raw, std::move(flight->wire));
      co_await std::move(relaying);
      co_return;
    }
    auto cfg = std::make_shared<lib::tls::Config>();
    cfg->session_tickets_disabled = true;
    cfg->time = [] { return common::clock::Now(); };
    // The certificate key made by Build is Ed25519, so that scheme has to be offered for signing.
    cfg->extra_signature_schemes = {lib::tls::kSigEd25519};
    lib::tls::Certificate cert;
    // The proof comes from the auth key, which the client derives as well, so it can check the
    // certificate without an authority.
    cert.chain = {lib::tls::RealityCertificate(s.cert_public, lib::tls::RealityProof(*auth, s.cert_public))};
    cert.key = s.cert_key;
    cfg->certificates = {std::move(cert)};
    std::vector<std::byte> replay(flight->wire.size());
    std::memcpy(replay.data(), flight->wire.data(), replay.size());
    auto tls = component::tls::NewUServer(net::NewCachedConn(raw, std::move(replay)), cfg);
    if (!tls) {
      (void)raw->Close();
      co_return;
    }
    auto handshaking = (*tls)->Handshake(self->ctx_);
    Status st = co_await std::move(handshaking);
    // Too late for Dest: the hello is used up and part of our answer may already be sent.
    if (!st) {
      log::Debugln("[REALITY] handshake from {} failed: {}", raw->RemoteAddr().String(), st.error().Message());
      (void)raw->Close();
      co_return;
    }
    (void)raw->SetDeadline(net::kNoDeadline);
    // Released before the send, so a slow Accept caller does not hold up other handshakes.
    slot->Release();
    std::shared_ptr<net::Conn> conn = std::make_shared<RealityConn>(*tls);
    auto sending = self->ready_.Send(conn, self->ctx_);
    auto sent = co_await std::move(sending);
    if (!sent) (void)conn->Close();
  }

  // Everyone else meets Dest: the bytes read so far first, then both ways.
  static asio::awaitable<void> PassThrough(std::shared_ptr<const Settings> s, std::shared_ptr<net::Conn> raw,
                                           Bytes wire) {
    // A Dest that leads back into this listener would pass each client on
    // to itself without end: the connection that comes back is one the
    // engine opened, and it goes no further.
    if (auto st = component::loopback::CheckAccepted(raw->RemoteAddr(), raw->LocalAddr(), s->dest);
        !st) {
      log::Warnln("[REALITY] pass-through to {} refused: {}", s->dest, st.error().Message());
      (void)raw->Close();
      co_return;
    }
    auto dest = listener::inner::HandleTcp(s->tunnel, s->dest, s->proxy, raw->Executor());
    if (!dest) {
      log::Debugln("[REALITY] pass-through to {} failed: {}", s->dest, dest.error().Message());
      (void)raw->Close();
      co_return;
    }
    std::shared_ptr<net::Conn> d = *dest;
    // Finished before either copy starts, so later client bytes cannot overtake the hello.
    auto writing = d->Write(std::as_bytes(std::span<const uint8_t>(wire)));
    auto written = co_await std::move(writing);
    if (!written) {
      (void)raw->Close();
      (void)d->Close();
      co_return;
    }
    bool limited = s->limit_upload.BytesPerSec > 0 || s->limit_download.BytesPerSec > 0;
    if (!limited) {
      auto relaying = net::Relay(raw, d);
      co_await std::move(relaying);
      co_return;
    }
    // Both directions are awaited before closing, so a client that has finished sending still gets
    // the rest of the answer. The bytes in wire do not count towards AfterBytes.
    auto down = lib::runtime::SpawnFuture(raw->Executor(), LimitedCopy(d, raw, s->limit_download));
    auto uploading = LimitedCopy(raw, d, s->limit_upload);
    (void)co_await std::move(uploading);
    auto downloading = down.Get();
    (void)co_await std::move(downloading);
    (void)raw->Close();
    (void)d->Close();
  }

  std::shared_ptr<net::Listener> inner_;
  std::shared_ptr<const Settings> settings_;
  ListenerOptions opts_;
  std::shared_ptr<lib::runtime::Semaphore> slots_;
  lib::runtime::Channel<std::shared_ptr<net::Conn>> ready_;
  Context ctx_;
  lib::runtime::CancelFunc cancel_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<net::Listener> NewRealityListener(std::shared_ptr<net::Listener> inner,
                                                  std::shared_ptr<const Settings> settings, ListenerOptions opts) {
  return std::make_shared<RealityListener>(std::move(inner), std::move(settings), opts);
}

}  // namespace tarvok::listener::tls::reality::detail
